import os

import pytest

from vontra_ko.modules.corvane.stopwatch import ocr


def test_cache_folder_and_atomic_write(tmp_path):
    folder = ocr.cache_folder(tmp_path / "project")
    assert folder == tmp_path / "project" / ".cache" / "stopwatch" and folder.is_dir()
    target = folder / "fine-x.json"
    ocr._atomic_write(target, b"old")
    ocr._atomic_write(target, b"new")
    assert target.read_bytes() == b"new"
    # A failed write leaves the former file and no temporary file behind.
    with pytest.raises(TypeError):
        ocr._atomic_write(target, "not bytes")
    assert target.read_bytes() == b"new" and os.listdir(folder) == ["fine-x.json"]
