"""The state-folder and project cache stand-ins of the clip timing observation."""

import os

import pytest


def test_state_paths_stage_and_publish_once(tmp_path):
    from vontra_ko.modules.ingest import paths
    roots = (tmp_path,)
    with pytest.raises(ValueError):
        paths.checked_path("relative", roots)
    with pytest.raises(ValueError):
        paths.checked_path("/elsewhere/x", roots)
    target = tmp_path / "m.json"
    with paths.staged_output(target, roots) as (fd, tmp, publish):
        os.write(fd, b"{}")
        publish()
    assert paths.read_state(target, roots) == b"{}" and os.listdir(tmp_path) == ["m.json"]
    with pytest.raises(FileExistsError):
        with paths.staged_output(target, roots) as (fd, tmp, publish):
            publish()
    assert os.listdir(tmp_path) == ["m.json"]
    with paths.open_state(target, roots) as f:
        assert f.read() == b"{}"
    paths.fsync_directory(tmp_path)


def test_project_cache_folders(tmp_path):
    from vontra_ko.project import cache
    assert cache.cache_dirs_for_read(tmp_path, "probe") == [tmp_path / "cache" / "probe"]
    cache.set_read_dirs(tmp_path, [tmp_path / "a", tmp_path / "b"])
    try:
        assert cache.cache_dirs_for_read(tmp_path, "probe") == [tmp_path / "a", tmp_path / "b"]
    finally:
        cache.clear()
