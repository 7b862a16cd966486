"""Builds the ffprobe that the build ships: FFmpeg's own release, configured for probing only.

The system's ffprobe loads some 200 shared libraries at every start (the dynamic loader is
most of a short probe's time). This build keeps what a probe uses, FFmpeg's own demuxers,
parsers, bitstream filters and decoders, links FFmpeg's libraries into the executable and
loads only zlib, bzip2, xz and dav1d besides the C library; it leaves out the encoders, muxers,
filters, devices, network protocols, hardware decoding and every other external library.

The source is the release archive from Debian's archive, checked against its pinned SHA-256
before anything in it runs. The result is kept in a cache folder under a key made of the
archive's digest and the configuration, so every build configuration shares one build.

    build_ffprobe.py CACHE_DIR      (prints the built ffprobe's path; exit status 1 with a
                                      reason when the source cannot be had or does not build)

Beside the executable lies `SOURCE.txt`: the archive's name and SHA-256, the release's tag and
the configuration.
"""

from __future__ import annotations

import hashlib
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import urllib.request
from pathlib import Path

# The one way to write a file and the one way to show a name in a message, whose Python faces lie
# beside their C++ libraries.
sys.path.insert(0, str(Path(__file__).resolve().parents[5] / "native" / "userfile" / "python"))
sys.path.insert(0, str(Path(__file__).resolve().parents[5] / "native" / "shown" / "python"))
import shown
import userfile

RELEASE = "8.1.2"
ARCHIVE = f"ffmpeg_{RELEASE}.orig.tar.xz"
ARCHIVE_SHA256 = "464beb5e7bf0c311e68b45ae2f04e9cc2af88851abb4082231742a74d97b524c"
MIRRORS = (
    "http://deb.debian.org/debian/pool/main/f/ffmpeg/",
    "http://deb.debian.org/debian-security/pool/updates/main/f/ffmpeg/",
)
# The same hardening as the system's build (it reads untrusted files): stack protector, fortified
# calls, a position-independent executable with read-only relocations. No debugging information:
# the executable shipped is stripped of it anyway, and writing it cost about a tenth of the build.
# The C code is optimised at -O2, not FFmpeg's default -O3: a probe decodes a handful of frames,
# whose hot loops are FFmpeg's hand-written assembly either way, and -O3 made the build a ninth
# longer.
# The build is reproducible: the same bytes from the same source wherever the checkout is. The
# executable holds its configure line and the prefix, so the prefix is a fixed one (FFmpeg's
# default; nothing is installed), never a folder of the build; the build runs in the source's
# own folder, so the compiler sees relative file names only.
CONFIGURE = (
    "--prefix=/usr/local", "--toolchain=hardened", "--optflags=-O2", "--disable-debug", "--disable-autodetect", "--disable-programs",
    "--enable-ffprobe",
    "--disable-doc", "--disable-avdevice", "--disable-avfilter", "--disable-swscale",
    "--disable-network", "--disable-encoders", "--disable-muxers", "--disable-hwaccels",
    "--disable-filters", "--disable-devices", "--enable-static", "--disable-shared",
    "--enable-zlib", "--enable-bzlib", "--enable-lzma", "--enable-libdav1d", "--enable-pthreads",
    "--enable-iconv",
)
# The compiler and linker settings of the surrounding build never reach FFmpeg's.
_FOREIGN_ENV = ("CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "ASAN_OPTIONS", "TSAN_OPTIONS",
                "UBSAN_OPTIONS", "MAKEFLAGS", "MFLAGS")


class BuildFailed(Exception):
    """The source could not be had, did not match its pin, or did not build."""


def cache_key() -> str:
    """The cache folder's name for this release and configuration."""
    digest = hashlib.sha256("\n".join((ARCHIVE_SHA256, *CONFIGURE)).encode()).hexdigest()
    return f"ffprobe-{RELEASE}-{digest[:16]}"


def sha256(path: Path) -> str:
    """The file's SHA-256 as lowercase hexadecimal text."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


class _Mismatch(Exception):
    """A download that is not the pinned archive."""


def fetch_archive(cache: Path) -> Path:
    """The source archive in the cache folder, downloaded when missing; its digest checked."""
    archive = cache / ARCHIVE
    if archive.exists() and sha256(archive) == ARCHIVE_SHA256:
        return archive
    reasons = []
    for mirror in MIRRORS:
        try:
            with urllib.request.urlopen(mirror + ARCHIVE, timeout=60) as answer, userfile.Output(archive) as out:
                shutil.copyfileobj(answer, out.file, 1 << 20)
                out.file.flush()
                got = sha256(Path(out.child_path))
                if got != ARCHIVE_SHA256:
                    raise _Mismatch(f"SHA-256 {got}, expected {ARCHIVE_SHA256}")
        except (OSError, _Mismatch) as e:
            reasons.append(f"{mirror}: {e}")
            continue
        return archive
    raise BuildFailed(f"cannot fetch {ARCHIVE}: " + "; ".join(reasons))


def _run(argv: list[str], cwd: Path, log: Path, env: dict[str, str]) -> None:
    with open(log, "ab") as out:
        done = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                              stderr=subprocess.STDOUT, check=False)
    if done.returncode != 0:
        # The log's last lines stay lines, each shown as messages show a text from outside.
        lines = log.read_bytes()[-4000:].decode(errors="surrogateescape").rstrip("\n").split("\n")
        tail = "\n".join(shown.name(line) if line else "" for line in lines)
        raise BuildFailed(f"{shown.name(' '.join(argv[:2]))} failed (status {done.returncode}); the end of "
                          f"{shown.name(log)}:\n{tail}")


def build(cache: Path) -> Path:
    """The built ffprobe in the cache folder, built first when it is not there yet."""
    cache.mkdir(parents=True, exist_ok=True)
    with userfile.locked_folder(cache):
        done = cache / cache_key()
        if (done / "ffprobe").is_file():
            return done / "ffprobe"
        archive = fetch_archive(cache)
        work = Path(tempfile.mkdtemp(prefix="ffprobe-build-", dir=cache))
        try:
            with tarfile.open(archive) as tar:
                if hasattr(tarfile, "data_filter"):
                    tar.extractall(work, filter="data")
                else:  # the archive is the pinned one: its content is known
                    tar.extractall(work)
            source = work / f"ffmpeg-{RELEASE}"
            env = {k: v for k, v in os.environ.items() if k not in _FOREIGN_ENV}
            log = work / "build.log"
            _run(["./configure", *CONFIGURE], source, log, env)
            # As many jobs as processors this build may use (its CPU affinity, not the machine's count).
            _run(["make", f"-j{len(os.sched_getaffinity(0)) or 2}", "ffprobe"], source, log, env)
            staged = work / "out"
            staged.mkdir()
            # Into the folder the build made for itself (mkdtemp), published whole below.
            shutil.copy2(source / "ffprobe", staged / "ffprobe")  # noqa: TID251  (into the build's own folder)
            shutil.copy2(source / "COPYING.LGPLv2.1", staged / "COPYING.LGPLv2.1")  # noqa: TID251  (the same)
            (staged / "SOURCE.txt").write_text(
                f"source: {ARCHIVE}\nsource-sha256: {ARCHIVE_SHA256}\ntag: n{RELEASE}\n"
                f"configure: {' '.join(CONFIGURE)}\n")
            userfile.rename_exclusive(staged, done)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return done / "ffprobe"


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print("usage: build_ffprobe.py CACHE_DIR", file=sys.stderr)
        return 2
    try:
        print(build(Path(argv[1])))
    except BuildFailed as e:
        print(f"build_ffprobe: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
