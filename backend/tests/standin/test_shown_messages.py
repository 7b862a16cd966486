"""Every message of the house's Python (the stand-in service modules, the scripts, the build's own
scripts) shows a file name, a variable of the environment and what another program printed as the
programs show them: escaped, between double quotes, when they could drive the terminal, break the
line or read as another name. One table: each row makes a member fail on a hostile name and gives
the message it raises or prints, with the texts that must show in it."""
import pytest

from vontra_ko import exec as tools
from vontra_ko import shown
from vontra_ko.modules.corvane import module as corvane_module
from vontra_ko.modules.ingest import wav_metadata
from vontra_ko.platform import paths as platform_paths

# Names that clear the terminal, split the message, open a C1 control sequence, are no UTF-8
# (the byte as os.fsdecode keeps it), and read as another name.
HOSTILE = ["e\x1b[2J", "n\nl", "c\x9b31m", "b\udcff", "r\u202evaw.exe"]
RAW = ("\x1b", "\n", "\x9b", "\udcff", "\u202e")


def raised(kind, call):
    with pytest.raises(kind) as caught:
        call()
    return str(caught.value)


ROWS = {}


def row(name):
    def register(fn):
        ROWS[name] = fn
        return fn
    return register


# Each row: (d, h, monkeypatch, capsys) -> (the message, the texts it must show).

@row("exec:a-tools-folder-without-the-tool")
def _(d, h, monkeypatch, capsys):
    folder = str(d / h)
    monkeypatch.setenv("QUARN_BIN_DIR", folder)
    return raised(tools.ToolNotFoundError, tools.get_ffprobe_path), [shown.name(folder)]


@row("corvane:the-duration-of-a-missing-clip")
def _(d, h, monkeypatch, capsys):
    path = str(d / (h + ".mp4"))
    return raised(RuntimeError, lambda: corvane_module._probe_duration_seconds(path)), [shown.name(path)]


@row("wav-metadata:a-file-that-is-no-wav")
def _(d, h, monkeypatch, capsys):
    path = d / (h + ".wav")
    path.write_bytes(b"not a wave file")
    return raised(wav_metadata.WavMetadataError, lambda: wav_metadata.read_wav_facts(str(path))), \
        [shown.name(str(path))]


@row("platform:a-cache-folder-others-can-write")
def _(d, h, monkeypatch, capsys):
    folder = d / h
    folder.mkdir()
    folder.chmod(0o777)
    return raised(platform_paths.ForeignCacheDir, lambda: platform_paths.own_cache_dir(folder)), \
        [shown.name(str(folder))]


@pytest.mark.parametrize("name", ROWS)
def test_every_python_message_shows_a_hostile_name_escaped(name, tmp_path, monkeypatch, capsys):
    for k, h in enumerate(HOSTILE):
        d = tmp_path / str(k)
        d.mkdir()
        said, texts = ROWS[name](d, h, monkeypatch, capsys)
        for text in texts:
            assert text in said, (h, text, said)
        assert not any(c in said for c in RAW), (h, said)
