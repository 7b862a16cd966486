"""Fixtures of the picture geometry tests: the ffmpeg corpus, made once per run, and a
proof helper that takes fresh leases of the file and of ffprobe."""

import pytest

import geometry_media as media
from vontra_ko.xml import framebox as fb


@pytest.fixture(scope="session")
def mov_files(tmp_path_factory):
    return media.make_mov_corpus(tmp_path_factory.mktemp("mov"))


@pytest.fixture(scope="session")
def tool():
    return fb.capture_lease(media.FFPROBE)


@pytest.fixture
def prove(tool):
    def run(path, report=None):
        report = media.probe(path) if report is None else report
        return fb.prove_framebox(path, report, expected_lease=fb.capture_lease(path), probe_tool=tool)
    return run


@pytest.fixture(scope="session")
def mxf_files(tmp_path_factory):
    return media.make_mxf_corpus(tmp_path_factory.mktemp("mxf"))
