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


# Paths as a caller may give them, each accepted or refused by where it leads: ".." and links
# lead out of the root or back into it, and a root given through a link holds what its folder
# holds.
@pytest.mark.parametrize("given, inside", [
    ("root/../../../../../../../../etc/passwd", False),
    ("root/..", False),
    ("root/out/secret", False),
    ("root/sub/../../outside/secret", False),
    ("root/sub/../m.json", True),
    ("root/back/m.json", True),
    ("root/m.json", True),
    ("root", True),
])
def test_state_paths_are_checked_where_they_lead(tmp_path, given, inside):
    from vontra_ko.modules.ingest import paths
    (tmp_path / "root" / "sub").mkdir(parents=True)
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "secret").write_bytes(b"not the state's")
    (tmp_path / "root" / "m.json").write_bytes(b"{}")
    (tmp_path / "root" / "out").symlink_to(tmp_path / "outside")
    (tmp_path / "root" / "back").symlink_to(tmp_path / "root")
    (tmp_path / "via").symlink_to(tmp_path / "root")
    path = tmp_path / given
    for roots in ((tmp_path / "root",), (tmp_path / "via",)):
        if inside:
            assert paths.checked_path(path, roots).resolve() == path.resolve()
        else:
            with pytest.raises(ValueError, match="outside the state roots"):
                paths.checked_path(path, roots)
            with pytest.raises(ValueError):
                paths.read_state(path, roots)


def test_project_cache_folders(tmp_path):
    from vontra_ko.project import cache
    assert cache.cache_dirs_for_read(tmp_path, "probe") == [tmp_path / "cache" / "probe"]
    cache.set_read_dirs(tmp_path, [tmp_path / "a", tmp_path / "b"])
    try:
        assert cache.cache_dirs_for_read(tmp_path, "probe") == [tmp_path / "a", tmp_path / "b"]
    finally:
        cache.clear()
