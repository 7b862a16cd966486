"""Every message of the house's Python (the stand-in service modules, the scripts, the build's own
scripts) shows a file name, a variable of the environment and what another program printed as the
programs show them: escaped, between double quotes, when they could drive the terminal, break the
line or read as another name. One table: each row makes a member fail on a hostile name and gives
the message it raises or prints, with the texts that must show in it."""
import importlib
import os
import sys
from pathlib import Path

import pytest

from vontra_ko import exec as tools
from vontra_ko import shown, userfile
from vontra_ko.modules.corvane import cache
from vontra_ko.modules.corvane import module as corvane_module
from vontra_ko.modules.corvane.stopwatch import ocr
from vontra_ko.modules.ingest import audio_input, paths as state_paths, wav_metadata
from vontra_ko.platform import paths as platform_paths

SOURCE = Path(os.environ.get("VONTRA_SOURCE_DIR", Path(__file__).resolve().parents[3]))

# Names that clear the terminal, split the message, open a C1 control sequence, are no UTF-8
# (the byte as os.fsdecode keeps it), and read as another name.
HOSTILE = ["e\x1b[2J", "n\nl", "c\x9b31m", "b\udcff", "r\u202evaw.exe"]
RAW = ("\x1b", "\n", "\x9b", "\udcff", "\u202e")


def script(relative):
    """A script of the house, imported from its own folder."""
    folder = str(SOURCE / relative.parent)
    if folder not in sys.path:
        sys.path.insert(0, folder)
    return importlib.import_module(relative.stem)


def raised(kind, call):
    with pytest.raises(kind) as caught:
        call()
    return str(caught.value)


def fails_saying(text):
    """A command that writes `text` (a str, as the file system's bytes) on standard error and
    fails."""
    return [sys.executable, "-c", "import os, sys; os.write(2, os.fsencode(sys.argv[1])); sys.exit(3)", text]


ROWS = {}
# Rows whose message quotes lines of a log, which stay lines.
LINES = {"build-ffprobe:a-step-that-fails"}


def row(name):
    def register(fn):
        ROWS[name] = fn
        return fn
    return register


# Each row: (d, h, monkeypatch, capsys) -> (the message, the texts it must show).

# Members that read a file named `h` + the ending: what they raise, and the file's content
# (None: no file there).
ON_A_FILE = {
    "corvane:the-duration-of-a-missing-clip": (RuntimeError, corvane_module._probe_duration_seconds, ".mp4", None),
    "wav-metadata:a-file-that-is-no-wav": (wav_metadata.WavMetadataError, wav_metadata.read_wav_facts, ".wav",
                                           b"not a wave file"),
    "audio-input:a-source-that-is-gone": (audio_input.AudioInputUnknown, audio_input.source_generation_record, ".wav",
                                          None),
    "audio-input:a-file-ffprobe-cannot-read": (audio_input.AudioInputUnknown, audio_input.resolve_audio_input_checked,
                                               ".wav", b"not media"),
    "cache:the-envelope-of-a-missing-clip": (audio_input.AudioInputUnknown, cache.placement_envelope_identity, ".wav",
                                             None),
    "ocr:a-picture-tesseract-cannot-read": (ocr.RecognitionError, ocr.recognise, ".png", b"not a picture"),
}

for _name, (_kind, _read, _ending, _content) in ON_A_FILE.items():
    def _on_a_file(d, h, monkeypatch, capsys, kind=_kind, read=_read, ending=_ending, content=_content):
        if read is ocr.recognise and not ocr.shutil.which("tesseract"):
            pytest.skip("tesseract not installed")
        path = str(d / (h + ending))
        if content is not None:
            with open(path, "wb") as f:
                f.write(content)
        return raised(kind, lambda: read(path)), [shown.name(path)]
    row(_name)(_on_a_file)


@row("exec:a-tools-folder-without-the-tool")
def _(d, h, monkeypatch, capsys):
    folder = str(d / h)
    monkeypatch.setenv("QUARN_BIN_DIR", folder)
    return raised(tools.ToolNotFoundError, tools.get_ffprobe_path), [shown.name(folder)]


@row("platform:a-cache-folder-others-can-write")
def _(d, h, monkeypatch, capsys):
    folder = d / h
    folder.mkdir()
    folder.chmod(0o777)
    return raised(platform_paths.ForeignCacheDir, lambda: platform_paths.own_cache_dir(folder)), \
        [shown.name(str(folder))]


@row("state-paths:a-relative-path")
def _(d, h, monkeypatch, capsys):
    return raised(ValueError, lambda: state_paths.checked_path(h, [d])), [shown.name(h)]


@row("state-paths:a-path-outside-the-roots")
def _(d, h, monkeypatch, capsys):
    path = d / "elsewhere" / h
    return raised(ValueError, lambda: state_paths.checked_path(path, [d / "root"])), [shown.name(str(path))]


@row("userfile:an-output-in-a-file-taken-for-its-folder")
def _(d, h, monkeypatch, capsys):
    folder = d / h
    folder.write_bytes(b"a file")
    return raised(OSError, lambda: userfile.write(folder / "o.wav", b"")), [shown.name(str(folder))]


@row("run-chain:a-tool-that-fails")
def _(d, h, monkeypatch, capsys):
    run_chain = script(Path("scripts/run_chain.py"))
    return raised(RuntimeError, lambda: run_chain._run(*fails_saying(h))), [shown.name(h)]


@row("build-ffprobe:a-step-that-fails")
def _(d, h, monkeypatch, capsys):
    """The failure quotes the end of the step's log line by line, each line shown."""
    build = script(Path("backend/src/vontra_ko/modules/ingest/clipclock/build_ffprobe.py"))
    log = d / (h + ".log")
    said = raised(build.BuildFailed, lambda: build._run(fails_saying(h), d, log, dict(os.environ)))
    return said, [shown.name(str(log))] + [shown.name(line) for line in h.split("\n")]


@row("ship-ffprobe:a-tool-that-fails")
def _(d, h, monkeypatch, capsys):
    ship = script(Path("backend/src/vontra_ko/modules/ingest/clipclock/ship_ffprobe.py"))
    with pytest.raises(SystemExit):
        ship.run(fails_saying(h))
    return capsys.readouterr().err.removesuffix("\n"), [shown.name(h)]


@pytest.mark.parametrize("name", ROWS)
def test_every_python_message_shows_a_hostile_name_escaped(name, tmp_path, monkeypatch, capsys):
    for k, h in enumerate(HOSTILE):
        d = tmp_path / str(k)
        d.mkdir()
        said, texts = ROWS[name](d, h, monkeypatch, capsys)
        for text in texts:
            assert text in said, (h, text, said)
        # a message of several lines (a log's last lines) keeps them; no other raw byte shows
        assert not any(c in said for c in RAW if c != "\n" or name not in LINES), (h, said)
