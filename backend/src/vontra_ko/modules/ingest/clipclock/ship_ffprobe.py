"""Ships the one ffprobe build that clip timing observations accept, and pins it.

Copies an ffprobe into the build's tool folder (beside it a link to ffmpeg), writes the
build-information file `licenses/ffmpeg/BUILD-INFO.txt` next to the copy and generates a C++
header with the constants that identify this build: the SHA-256 of the executable, of the
build-information file and of the source the build comes from.

The ffprobe shipped is the one `build_ffprobe.py` builds from FFmpeg's release (it starts
in a fraction of the time the system's takes), the one release whose version texts the clip
timing observation accepts; when that build cannot be made (no network, say) the system's own
copy is shipped instead, with a warning: the observation then refuses it for its version. The
source of the own build is its release archive (`SOURCE.txt` beside it, with the licence); of
the system's copy, the Debian package it comes from.

It refuses (exit status 1, nothing guessed) when the own build does not print the release's
version texts, when a system copy is no ffprobe, when apt's package index does not list the
installed package version of a system copy, or when the build-information file would exceed
8192 bytes.

    ship_ffprobe.py --list-libraries FFPROBE       (the library files the system copy loads)
    ship_ffprobe.py FFPROBE BIN_DIR HEADER         (ships that ffprobe)
    ship_ffprobe.py --build CACHE_DIR FFPROBE BIN_DIR HEADER
                                                   (ships the own build, else FFPROBE)
"""

from __future__ import annotations

import hashlib
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import build_ffprobe  # beside this file, which Python puts first on the module path
import shown  # put on the module path by build_ffprobe
from build_ffprobe import sha256, userfile

RECIPE = "full-mov-software-nofillin-noparse-no-genpts-edit-v1"
# What `-version` of the own build prints: its first line's start and the library lines.
RELEASE_PREFIX = f"ffprobe version {build_ffprobe.RELEASE} "
RELEASE_LIBRARIES = ("libavformat    62. 12.102", "libavcodec     62. 28.102", "libavutil      60. 26.102")
LIBRARIES = re.compile(r"^(libav(?:device|filter|format|codec|util)|libsw(?:scale|resample)|libpostproc)\.so")
# The C library's own files, which every program loads; the own build's list leaves them out.
C_LIBRARY = re.compile(r"^(libc|libm|libpthread|libdl|librt|ld-linux[-\w]*)\.so")
BUILD_INFO_LIMIT = 8192


def fail(message: str) -> None:
    print(f"ship_ffprobe: {message}", file=sys.stderr)
    sys.exit(1)


def run(argv: list[str]) -> str:
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=60, check=False)
    if done.returncode != 0:
        fail(f"{shown.name(' '.join(argv))} failed: {shown.name(done.stderr.decode(errors='surrogateescape').strip())}")
    return done.stdout.decode()


def libraries(ffprobe: Path, own_build: bool = False) -> list[tuple[str, Path]]:
    """The shared libraries the executable loads: for the system's copy its 8 FFmpeg
    libraries, for the own build (FFmpeg linked in) every library it loads but the C library."""
    found = []
    for line in run(["ldd", str(ffprobe)]).splitlines():
        parts = line.split()
        if len(parts) < 3 or parts[1] != "=>":
            continue
        if (not C_LIBRARY.match(parts[0])) if own_build else LIBRARIES.match(parts[0]):
            found.append((parts[0], Path(os.path.realpath(parts[2]))))
    if not own_build and len(found) != 8:
        fail(f"expected the 8 FFmpeg libraries, ldd lists {[n for n, _ in found]}")
    return sorted(found)


def own_source(ffprobe: Path) -> dict[str, str] | None:
    """The facts of `SOURCE.txt` beside an own build, or None for a system copy."""
    info = ffprobe.parent / "SOURCE.txt"
    if not info.is_file():
        return None
    facts = dict(line.split(": ", 1) for line in info.read_text().splitlines() if ": " in line)
    for key in ("source", "source-sha256", "tag", "configure"):
        if key not in facts:
            fail(f"{shown.name(info)} has no {key} line")
    return facts


def package_of(ffprobe: Path) -> tuple[str, str]:
    owner = run(["dpkg-query", "-S", str(ffprobe)]).split(":")[0].strip()
    version = run(["dpkg-query", "-W", "-f=${Version}", owner]).strip()
    return owner, version


def package_sha256(name: str, version: str) -> str:
    show = subprocess.run(["apt-cache", "show", f"{name}={version}"], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60, check=False)
    for line in show.stdout.decode().splitlines():
        if line.startswith("SHA256: "):
            return line.split(": ", 1)[1].strip()
    fail(f"apt's package index lists no {name}={version}")
    raise AssertionError


def write_if_changed(path: Path, data: bytes) -> None:
    if path.exists() and path.read_bytes() == data:
        return
    path.parent.mkdir(parents=True, exist_ok=True)
    userfile.write(path, data)


def c_text(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def chosen_ffprobe(cache: Path, system: Path) -> Path:
    """The own build, else (with a warning) the system's copy."""
    try:
        return build_ffprobe.build(cache)
    except build_ffprobe.BuildFailed as e:
        print(f"ship_ffprobe: warning: shipping the system's ffprobe, which starts slowly and which the clip "
              f"timing observation refuses (not FFmpeg {build_ffprobe.RELEASE}): {e}", file=sys.stderr)
        return system


def main(argv: list[str]) -> None:
    if len(argv) == 3 and argv[1] == "--list-libraries":
        print(";".join(str(p) for _, p in libraries(Path(os.path.realpath(argv[2])))))
        return
    if len(argv) == 6 and argv[1] == "--build":
        argv = [argv[0], str(chosen_ffprobe(Path(argv[2]), Path(argv[3]))), *argv[4:]]
    if len(argv) != 4:
        fail("usage: " + "; ".join(ln.strip() for ln in __doc__.strip().splitlines()[-4:]))
    source = Path(os.path.realpath(argv[1]))
    bin_dir, header = Path(argv[2]), Path(argv[3])
    own = own_source(source)

    banner = run([str(source), "-version"])
    first = banner.split("\n", 1)[0]
    if not first.startswith("ffprobe version "):
        fail(f"not an ffprobe: {shown.quoted(first)}")
    if own is not None and (not banner.startswith(RELEASE_PREFIX)
                            or not all(line in banner for line in RELEASE_LIBRARIES)):
        fail(f"the own build does not print FFmpeg {build_ffprobe.RELEASE}'s version texts: "
             f"{shown.quoted(banner)}")

    if own is None:
        package, version = package_of(source)
        source_sha = package_sha256(package, version)
        source_lines = [f"package: {package} {version}", f"package-sha256: {source_sha}"]
    else:
        source_sha = own["source-sha256"]
        source_lines = [f"source: {own['source']}", f"source-sha256: {source_sha}",
                        f"configure: {own['configure']}"]

    # The copy, not a link: the build-information file must lie beside the real file.
    copy = bin_dir / "ffprobe"
    write_if_changed(copy, source.read_bytes())
    copy.chmod(0o755)
    ffmpeg = shutil.which("ffmpeg")
    link = bin_dir / "ffmpeg"
    if ffmpeg and not link.is_symlink():
        link.unlink(missing_ok=True)
        link.symlink_to(os.path.realpath(ffmpeg))
    tool_sha = sha256(copy)

    lines = [
        *source_lines,
        f"ffprobe-sha256: {tool_sha}",
        f"banner: {first}",
        f"argv-recipe: {RECIPE}",
    ]
    libs = libraries(source, own_build=own is not None)
    lines += [f"library: {path} {sha256(path)}" for _, path in libs]
    info = ("\n".join(lines) + "\n").encode()
    if len(info) > BUILD_INFO_LIMIT:
        fail(f"BUILD-INFO.txt would hold {len(info)} bytes, more than {BUILD_INFO_LIMIT}")
    write_if_changed(bin_dir / "licenses" / "ffmpeg" / "BUILD-INFO.txt", info)
    licence = bin_dir / "licenses" / "ffmpeg" / "COPYING.LGPLv2.1"
    if own is not None:
        write_if_changed(licence, (source.parent / "COPYING.LGPLv2.1").read_bytes())
    else:
        licence.unlink(missing_ok=True)

    constants = [
        ("TOOL_SHA256", c_text(tool_sha)),
        ("BUILD_INFO_SHA256", c_text(hashlib.sha256(info).hexdigest())),
        ("SOURCE_SHA256", c_text(source_sha)),
    ]
    text = ["// Generated by ship_ffprobe.py from the shipped ffprobe build; do not edit.",
            "#pragma once", "", "namespace clipclock::pins {", ""]
    text += [f"inline constexpr const char* {name} = {value};" for name, value in constants]
    text.append("// The library files listed in BUILD-INFO.txt, with their SHA-256.")
    text.append("inline constexpr const char* LIBRARY_FILES[][2] = {"
                + ", ".join(f"{{{c_text(str(p))}, {c_text(sha256(p))}}}" for _, p in libs) + "};")
    text += ["", "}  // namespace clipclock::pins", ""]
    write_if_changed(header, "\n".join(text).encode())


if __name__ == "__main__":
    main(sys.argv)
