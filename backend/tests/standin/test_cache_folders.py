"""The caches' folders without a project: the user's own cache folder, and never one that
another user owns or can write."""

import os
import pwd
import subprocess
import sys

import pytest

from vontra_ko.platform import paths


def test_the_users_own_cache_folder(tmp_path, monkeypatch):
    home, xdg = tmp_path / "home", tmp_path / "xdg"
    monkeypatch.setenv("HOME", str(home))
    for value, want in [(str(xdg), xdg / "vontra"), ("relative/x", home / ".cache" / "vontra"),
                        ("", home / ".cache" / "vontra"), (None, home / ".cache" / "vontra")]:
        if value is None:
            monkeypatch.delenv("XDG_CACHE_HOME", raising=False)
        else:
            monkeypatch.setenv("XDG_CACHE_HOME", value)
        assert paths.user_cache_dir() == want, value
    # The analysis cache's folder without a project, as a new process finds it.
    env = {k: v for k, v in os.environ.items() if k != "VONTRA_CACHE_DIR"}
    env["XDG_CACHE_HOME"] = str(xdg)
    root = subprocess.run([sys.executable, "-c", "from vontra_ko.modules.corvane import cache; print(cache.DEFAULT_ROOT)"],
                          env=env, capture_output=True, text=True, check=True, timeout=60).stdout.strip()
    assert root == str(xdg / "vontra" / "analysis")
    assert not xdg.exists()                          # named, not made


def give_away(folder):
    nobody = pwd.getpwnam("nobody")
    os.chown(folder, nobody.pw_uid, nobody.pw_gid)


FOREIGN = {
    "owned by another user": give_away,
    "writable by its group": lambda folder: folder.chmod(0o770),
    "writable by others": lambda folder: folder.chmod(0o1777),
    "a file": lambda folder: (folder.rmdir(), folder.write_bytes(b"")),
}


@pytest.mark.parametrize("foreign", FOREIGN)
def test_a_folder_that_is_not_the_users_own_is_refused(tmp_path, monkeypatch, foreign):
    if foreign == "owned by another user" and os.geteuid() != 0:
        pytest.skip("giving a folder away takes root")
    folder = tmp_path / "made" / "cache"
    assert paths.own_cache_dir(folder) == folder and folder.stat().st_mode & 0o777 == 0o700
    FOREIGN[foreign](folder)
    for check in (lambda: paths.own_cache_dir(folder), lambda: paths.own_cache_dir(folder, create=False)):
        with pytest.raises(paths.ForeignCacheDir, match=f"another user owns it or can write to it.*: {folder}$"):
            check()
    monkeypatch.setenv("VONTRA_CORVANE_CACHE_DIR", str(folder))
    with pytest.raises(paths.ForeignCacheDir):
        paths.corvane_cache_dir()


def test_the_engines_cache_folder_is_made_for_the_user_alone(tmp_path, monkeypatch):
    monkeypatch.delenv("VONTRA_CORVANE_CACHE_DIR", raising=False)
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        paths.own_cache_dir(tmp_path / "vontra", create=False)
    old = os.umask(0o002)   # a umask that lets the group write what it makes
    try:
        folder = paths.corvane_cache_dir()
        assert folder == tmp_path / "vontra" / "corvane" and paths.corvane_cache_dir() == folder
    finally:
        os.umask(old)
    assert folder.stat().st_mode & 0o777 == 0o700


def test_nothing_is_made_behind_another_users_link_or_folder(tmp_path):
    """A cache folder reached through another user's link in a shared folder, or below another
    user's folder, is refused, and nothing is made there."""
    if os.geteuid() != 0:
        pytest.skip("another user's link and folder take root")
    nobody = pwd.getpwnam("nobody")
    tmp_path.chmod(0o755)
    shared, private, theirs = tmp_path / "shared", tmp_path / "private", tmp_path / "theirs"
    shared.mkdir()
    shared.chmod(0o1777)
    private.mkdir(mode=0o700)
    (shared / "cache").symlink_to(private)
    os.chown(shared / "cache", nobody.pw_uid, nobody.pw_gid, follow_symlinks=False)
    theirs.mkdir()
    os.chown(theirs, nobody.pw_uid, nobody.pw_gid)
    for folder in (shared / "cache" / "vontra" / "analysis", theirs / "vontra" / "analysis"):
        with pytest.raises(paths.ForeignCacheDir, match="or to a folder on its way \\(Permission denied"):
            paths.own_cache_dir(folder)
    assert list(private.iterdir()) == [] and list(theirs.iterdir()) == []


def test_an_entry_is_the_caches_own(tmp_path):
    """What stands at an entry's name is the cache's to replace: a link there is neither read as
    the entry nor written through (the file it names stays as it was); a FIFO is neither waited
    on nor written into."""
    import numpy as np

    from vontra_ko.modules.corvane import cache, config
    from vontra_ko.modules.ingest.audio_input import source_generation_record

    clip, project = tmp_path / "clip.wav", tmp_path / "project"
    clip.write_bytes(b"RIFF")
    made, other = (cache.ClipArtifacts(clip, np.full(4, x, dtype=np.float32), config.FS_COARSE_HZ,
                                       source_generation_record(clip)) for x in (1, 2))
    cache.write_clip_artifacts(other, project)
    (entry,) = (project / "cache" / "clip_artifacts").iterdir()
    theirs = tmp_path / "theirs.npz"
    kept = entry.read_bytes()  # an entry as the cache would hold it, of other values
    theirs.write_bytes(kept)
    for plant in (lambda: entry.symlink_to(theirs), lambda: os.mkfifo(entry)):
        entry.unlink()
        plant()
        assert cache.read_clip_artifacts(clip, project) is None
        cache.write_clip_artifacts(made, project)
        assert entry.is_file() and not entry.is_symlink()
        np.testing.assert_array_equal(cache.read_clip_artifacts(clip, project).waveform_coarse, made.waveform_coarse)
    assert theirs.read_bytes() == kept and sorted(tmp_path.iterdir()) == [clip, project, theirs]
