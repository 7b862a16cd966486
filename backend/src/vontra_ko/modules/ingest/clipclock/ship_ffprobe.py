"""Ships the one ffprobe build that clip timing observations accept, and pins it.

Copies the machine's ffprobe into the build's tool folder (beside it a link to ffmpeg),
writes the build-information file `licenses/ffmpeg/BUILD-INFO.txt` next to the copy and
generates a C++ header with the constants that identify this build: the SHA-256 of the
executable, of the build-information file and of the Debian package the build comes from,
the version texts that `ffprobe -version` must print, and the argument recipe's name.

It refuses (exit status 1, nothing guessed) when ffprobe is not an FFmpeg 5.1 build, when
apt's package index does not list the installed package version, or when the
build-information file would exceed 8192 bytes.

    ship_ffprobe.py --list-libraries FFPROBE       (the library files the copy loads)
    ship_ffprobe.py FFPROBE BIN_DIR HEADER
"""

from __future__ import annotations

import hashlib
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

RECIPE = "full-mov-software-fillin-noparse-no-genpts-edit-ffprobe5-v1"
LIBRARIES = re.compile(r"^(libav(?:device|filter|format|codec|util)|libsw(?:scale|resample)|libpostproc)\.so")
VERSION_LIBRARIES = ("libavformat", "libavcodec", "libavutil")
BUILD_INFO_LIMIT = 8192


def fail(message: str) -> None:
    print(f"ship_ffprobe: {message}", file=sys.stderr)
    sys.exit(1)


def run(argv: list[str]) -> str:
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=60, check=False)
    if done.returncode != 0:
        fail(f"{' '.join(argv)} failed: {done.stderr.decode(errors='replace').strip()}")
    return done.stdout.decode()


def sha256(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def libraries(ffprobe: Path) -> list[tuple[str, Path]]:
    found = []
    for line in run(["ldd", str(ffprobe)]).splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[1] == "=>" and LIBRARIES.match(parts[0]):
            found.append((parts[0], Path(os.path.realpath(parts[2]))))
    if len(found) != 8:
        fail(f"expected the 8 FFmpeg libraries, ldd lists {[n for n, _ in found]}")
    return sorted(found)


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
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_bytes(data)
    os.replace(tmp, path)


def c_text(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main(argv: list[str]) -> None:
    if len(argv) == 3 and argv[1] == "--list-libraries":
        print(";".join(str(p) for _, p in libraries(Path(os.path.realpath(argv[2])))))
        return
    if len(argv) != 4:
        fail(__doc__.strip().splitlines()[-1].strip())
    source = Path(os.path.realpath(argv[1]))
    bin_dir, header = Path(argv[2]), Path(argv[3])

    banner = run([str(source), "-version"])
    first = banner.split("\n", 1)[0]
    m = re.match(r"ffprobe version (5\.1\.\S+) ", first)
    if not m:
        fail(f"not an FFmpeg 5.1 ffprobe: {first!r}")
    runtime_version = m.group(1)
    library_lines = []
    for name in VERSION_LIBRARIES:
        line = next((ln for ln in banner.splitlines() if ln.startswith(name + " ")), None)
        if line is None or " / " not in line:
            fail(f"-version prints no {name} line")
        library_lines.append(line.split(" / ", 1)[0])

    package, version = package_of(source)
    deb_sha = package_sha256(package, version)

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
        f"package: {package} {version}",
        f"package-sha256: {deb_sha}",
        f"ffprobe-sha256: {tool_sha}",
        f"banner: {first}",
        f"argv-recipe: {RECIPE}",
    ]
    libs = libraries(source)
    lines += [f"library: {path} {sha256(path)}" for _, path in libs]
    info = ("\n".join(lines) + "\n").encode()
    if len(info) > BUILD_INFO_LIMIT:
        fail(f"BUILD-INFO.txt would hold {len(info)} bytes, more than {BUILD_INFO_LIMIT}")
    write_if_changed(bin_dir / "licenses" / "ffmpeg" / "BUILD-INFO.txt", info)

    constants = [
        ("TOOL_SHA256", c_text(tool_sha)),
        ("BUILD_INFO_SHA256", c_text(hashlib.sha256(info).hexdigest())),
        ("SOURCE_SHA256", c_text(deb_sha)),
        ("RUNTIME_VERSION", c_text(runtime_version)),
        ("SOURCE_PIN", c_text(f"{package}={version}")),
        ("VERSION_PREFIX", c_text(f"ffprobe version {runtime_version} ")),
        ("ARGV_RECIPE", c_text(RECIPE)),
    ]
    text = ["// Generated by ship_ffprobe.py from the shipped ffprobe build; do not edit.",
            "#pragma once", "", "namespace clipclock::pins {", ""]
    text += [f"inline constexpr const char* {name} = {value};" for name, value in constants]
    text.append("inline constexpr const char* LIBRARY_LINES[] = {"
                + ", ".join(c_text(line) for line in library_lines) + "};")
    text.append("// The library files listed in BUILD-INFO.txt, with their SHA-256.")
    text.append("inline constexpr const char* LIBRARY_FILES[][2] = {"
                + ", ".join(f"{{{c_text(str(p))}, {c_text(sha256(p))}}}" for _, p in libs) + "};")
    text += ["", "}  // namespace clipclock::pins", ""]
    write_if_changed(header, "\n".join(text).encode())


if __name__ == "__main__":
    main(sys.argv)
