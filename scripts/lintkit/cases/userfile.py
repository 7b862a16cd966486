"""Ways to write a file by itself, and code beside them that writes nothing or writes through
the writer."""

import io
import json
import os
import shutil
import tarfile
import tempfile
import zipfile
from pathlib import Path
from shutil import copyfile as cp  # finds: userfile
from xml.etree import ElementTree as ET

import numpy as np
import soundfile
import soundfile as sf

from vontra_ko import userfile
from vontra_ko.modules.ingest.audio_input import _probe_input


def ways_around(out: str, a, b, mode: str, data, tree_root):
    Path(out).open("wb").write(b"x")  # finds: userfile
    cp(a, b)
    shutil.copy2(a, b)  # finds: userfile
    os.replace(a, b)  # finds: userfile
    os.rename(a, b)  # finds: userfile
    target = out + ".wav"
    sf.write(target, data, 48000)  # finds: userfile
    soundfile.write(out, data, 48000)  # finds: userfile
    np.save(target, data)  # finds: userfile
    with open(out, mode) as f:  # finds: userfile
        f.write("x")
    flags = os.O_WRONLY | os.O_CREAT
    os.close(os.open(out, flags))  # finds: userfile
    fd = os.open(out, os.O_RDWR)  # finds: userfile
    os.close(fd)
    io.open(out, "a").close()  # finds: userfile
    Path(out).with_suffix(".json").write_text("{}")  # finds: userfile
    Path(out).write_bytes(b"")  # finds: userfile
    zipfile.ZipFile(out, "w").close()  # finds: userfile
    with tarfile.open(out, mode="w:gz") as tar:  # finds: userfile
        tar.add(a)
    with tarfile.open(a) as packed:
        packed.extractall(out)  # finds: userfile
    zipfile.ZipFile(a).extract("clip.wav", out)  # finds: userfile
    shutil.make_archive(out, "zip", a)  # finds: userfile
    ET.ElementTree(tree_root).write(out)  # finds: userfile
    doc = ET.parse(a)
    doc.write(out)  # finds: userfile
    data.tofile(out)  # finds: userfile
    Path(a).rename(b)  # finds: userfile
    json.dump({}, open(out, "w"))  # finds: userfile
    spare = tempfile.mktemp(suffix=".wav")  # finds: userfile
    sf.write(spare, data, 48000)  # finds: userfile
    kind = "r"
    kind += "+"
    open(out, kind).close()  # finds: userfile
    opening = os.O_RDONLY if a else os.O_RDWR
    os.close(os.open(out, opening))  # finds: userfile
    p = Path(out)
    p.replace(b)  # finds: userfile
    Path.write_text(p, "x")  # finds: userfile


def children(run, ffmpeg: str, src: str, out: str):
    run([ffmpeg, "-y", "-i", _probe_input(src), out])  # finds: userfile
    run(["sox", _probe_input(src), out])  # finds: userfile
    run(["cp", "--", src, out])  # finds: userfile
    run(["ffmpeg", "-nostdin", "-i", _probe_input(src), "-c", "copy", out])  # finds: userfile


def legitimate(path: str, data, record, ffmpeg: str, run):
    with open(path) as f:
        f.read()
    with open(path, "rb") as f:
        f.read()
    reading = "rb"
    with open(path, reading) as f:
        f.read()
    quietly = os.O_RDONLY | os.O_CLOEXEC
    os.close(os.open(path, quietly))
    Path(path).open().read()
    Path(path).read_text()
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    os.close(fd)
    with open(os.devnull, "w") as sink:
        sink.write("x")
    with tempfile.NamedTemporaryFile() as private:
        private.write(b"x")
    record.rename("new name")
    "text".replace("a", "b")
    zipfile.ZipFile(path).close()
    with userfile.Output(path) as out:
        out.file.write(b"x")
        np.save(out.file, data)
        sf.write(out.file, data, 48000, format="WAV")
        run([ffmpeg, "-y", "-i", _probe_input(path), out.child_path])
        json.dump({}, out.file)
    with userfile.Output(path) as out:
        data.tofile(out.file)
    work = tempfile.mkdtemp()
    Path(work, "log.txt").write_text("x")
    with open(os.path.join(work, "a"), "w") as f:
        f.write("x")
    with tarfile.open(path) as packed:
        packed.extractall(work)
    buffer = io.BytesIO()
    np.save(buffer, data)
    with tarfile.open(fileobj=buffer, mode="w") as packed:
        packed.add(path)
    zipfile.ZipFile(buffer, "w").close()
    run([ffmpeg, "-i", _probe_input(path), "-f", "null", "-"])
    userfile.write(path, b"x")
    if ffmpeg in ("cp", "mv", "ln"):
        run([ffmpeg, "-version"])


def bound_in_a_cycle(data, a, b):
    a = b
    b = a
    np.save(a, data)  # finds: userfile


def other_writers(project_dir: Path, url: str, element, run, src: str, out: str):
    import builtins
    import functools
    import logging
    import urllib.request

    logging.FileHandler(f"{project_dir}/run.log")  # finds: userfile
    urllib.request.urlretrieve(url, project_dir / "model.bin")  # finds: userfile
    element.getroottree().write(str(project_dir / "doc.xml"))  # finds: userfile
    builtins.open(out, "w").close()  # finds: userfile
    save = functools.partial(open, mode="w")  # finds: userfile
    save(out).close()
    tempfile.NamedTemporaryFile(dir=project_dir, delete=False)  # finds: userfile
    FFMPEG_BASE = ("ffmpeg", "-nostdin", "-hide_banner")
    run([*FFMPEG_BASE, "-i", _probe_input(src), out])  # finds: userfile
    run(["tar", "-czf", out, src])  # finds: userfile
    run(["curl", "-sSfL", "-o", out, url])  # finds: userfile
    run(["nice", "-n", "10", "ffmpeg", "-i", _probe_input(src), out])  # finds: userfile
    run(["sudo", "cp", src, out])  # finds: userfile
    logging.basicConfig(filename=str(project_dir / "run.log"))  # finds: userfile
    opener = open
    opener(out, "w").close()  # finds: userfile
    run(["tar", "-xzf", src, "-C", project_dir])  # finds: userfile
    run(["unzip", "-o", src, "-d", project_dir])  # finds: userfile
    run(["tee", "-a", out], input=b"x")  # finds: userfile


def other_legitimate(clip, project_dir: Path, url: str, run, src: str):
    import functools
    import locale
    import logging

    clip.rename("Take 2")  # a clip object's own name
    locale.setlocale(locale.LC_ALL, None)  # asks which locale is set
    logging.StreamHandler()
    read = functools.partial(open, mode="rb")
    read(src).close()
    with tempfile.NamedTemporaryFile(dir=project_dir) as scratch:  # removed when closed
        scratch.write(b"x")
    run(["tar", "-tzf", src])
    run(["tar", "-xzf", src, "-C", tempfile.mkdtemp()])
    run(["curl", "-sSfL", url])
    run(["nice", "-n", "10", "ffprobe", "-i", _probe_input(src)])
    run(["unzip", "-l", src])
    run(["tee", os.devnull], input=b"x")


# A cache's entry read or written as a user's file: through a link at its name, or a FIFO waited on.

def _cache_entry(key: str) -> Path:
    from vontra_ko.platform import paths
    return paths.own_cache_dir(paths.user_cache_dir() / "analysis") / f"{key}.npy"


def cache_ways_around(key: str, data: bytes, project_path):
    from vontra_ko.platform import paths
    from vontra_ko.project.cache import cache_dir_for_path

    entry = _cache_entry(key)
    userfile.write(entry, data)  # finds: userfile
    with userfile.Output(_cache_entry(key), folders=True) as out:  # finds: userfile
        out.file.write(data)
    np.load(entry)  # finds: userfile
    np.load(_cache_entry(key), allow_pickle=False)  # finds: userfile
    entry.read_bytes()  # finds: userfile
    with open(entry, "rb") as f:  # finds: userfile
        f.read()
    folder = paths.corvane_cache_dir() / "audition"
    (folder / "cut.wav").read_bytes()  # finds: userfile
    json.loads((cache_dir_for_path(project_path, "fine") / "fit.json").read_text())  # finds: userfile
    userfile.write(entry, data, own=False)  # finds: userfile


def cache_legitimate(key: str, data: bytes, src: str):
    from vontra_ko.platform import paths

    entry = _cache_entry(key)
    userfile.write(entry, data, own=True)
    with userfile.Output(_cache_entry(key), folders=True, own=True) as out:
        out.file.write(data)
    stored = userfile.read_own(entry)
    if stored is not None:
        np.load(io.BytesIO(stored), allow_pickle=False)
    print(paths.user_cache_dir())  # names the folder, reads nothing
    np.load(src)  # a user's file
    Path(src).read_bytes()


def wrapped_and_in_place(run, src: str, out: str, url: str):
    run(["timeout", "-k", "5", "60", "cp", src, out])  # finds: userfile
    run(["taskset", "-c", "0", "cp", src, out])  # finds: userfile
    run(["flock", "-w", "5", "/run/lock/render", "cp", src, out])  # finds: userfile
    run(["watch", "-n", "1", "cp", src, out])  # finds: userfile
    run(["sed", "-i", "s/a/b/", out])  # finds: userfile
    run(["sed", "--in-place", "-e", "s/a/b/", out])  # finds: userfile
    run(["truncate", "-s", "0", out])  # finds: userfile
    work = tempfile.mkdtemp()
    run(["flock", "/run/lock/render", "ffprobe", "-v", "error", _probe_input(src)])
    run(["sed", "-n", "1p", src])
    run(["sed", "-i", "s/a/b/", os.path.join(work, "list")])
    run(["truncate", "-s", "0", os.path.join(work, "list")])
    # each file a tool writes, not only its first
    run(["sed", "-i", "s/a/b/", os.path.join(work, "list"), out])  # finds: userfile
    run(["truncate", "-s", "0", os.path.join(work, "list"), out])  # finds: userfile
    run(["tee", os.devnull, out], input=b"x")  # finds: userfile
    run(["curl", "-o", os.path.join(work, "a"), url, "-o", out, url])  # finds: userfile
    run(["tee", os.devnull, os.path.join(work, "log")], input=b"x")
    run(["curl", "-o", os.path.join(work, "a"), url, "-o", os.path.join(work, "b"), url])


def inside_an_sh_script(run, src: str, out: str):
    run(["sh", "-c", 'cp "$1" "$2"', "sh", src, out])  # finds: userfile
    run(["bash", "-ec", 'ffmpeg -nostdin -i "$1" -f wav - > "$2"', "bash", _probe_input(src), out])  # finds: userfile
    run(["sh", "-c", 'cp "$1" "$2"', "sh", src, os.path.join(tempfile.mkdtemp(), "copy")])
    run(["sh", "-c", 'w=$(mktemp -d) && cp "$1" "$w/copy" && echo done > /dev/null', "sh", src])
