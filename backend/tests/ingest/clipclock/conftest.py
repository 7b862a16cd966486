"""Fixtures of the clip timing tests: the ffmpeg corpus, made once per run, and the shipped
ffprobe copy as the service layer's tool folder."""

import os
from pathlib import Path

import pytest

import corpus

os.environ["QUARN_BIN_DIR"] = str(Path(os.environ["VONTRA_BUILD_DIR"]) / "bin")


@pytest.fixture(scope="session")
def clips(tmp_path_factory):
    return corpus.make(tmp_path_factory.mktemp("corpus"))
