"""The fuzz targets' replay programs over their seeds, written with ffmpeg for this run."""

import os
import subprocess
from pathlib import Path

import pytest

import seeds

BUILD = Path(os.environ.get("VONTRA_BUILD_DIR", "build/release"))


@pytest.fixture(scope="module")
def folders(tmp_path_factory):
    return seeds.write(tmp_path_factory.mktemp("seeds"))


@pytest.mark.parametrize("target", ["mov_geometry", "mxf_geometry", "mxf_metadata"])
def test_replay(folders, target):
    program = BUILD / "backend" / f"framebox_{target}_fuzz_replay"
    out = subprocess.run([str(program), str(folders[target])], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert f"{len(list(folders[target].iterdir()))} inputs replayed" in out.stdout
