"""The test command from a checkout whose path holds a space, an apostrophe and letters beyond
ASCII ("My Projects/Bob's Müsik vontra"), as a user's clone may be named (odd_checkout.py).

The project's interpreter lives in the checkout (.venv), and the backend's suites that make
programs of their own (a fake ffmpeg or ffprobe that runs Python) start it by that path: a `#!`
line holding it is cut by the kernel at the first space. They run here from such a checkout,
with their temporary folders in such a path too. The set-up's own suites (this folder) always
run from such a checkout: CTest starts them through odd_checkout.py.
"""

from __future__ import annotations

import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
from pathlib import Path

import pytest

import quoted
from odd_checkout import CHECKOUT_NAME, ROOT, make_checkout, run_pytest

TESTS = ROOT / "backend" / "tests"


@pytest.fixture(scope="module")
def checkout(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return make_checkout(tmp_path_factory.mktemp("clone"))


def pytest_run(checkout: Path, files: list[Path], cwd: Path, tmp_path: Path) -> None:
    """Runs pytest over `files` on the checkout's interpreter, its temporary folders in a path
    like the checkout's."""
    done = run_pytest(checkout, files, cwd, tmp_path)
    assert done.returncode == 0, done.stdout.decode(errors="replace")


def program_making_tests() -> list[Path]:
    """The backend's test files that write a program (a `#!` line, or the shared fake tools)."""
    found = []
    for path in sorted(TESTS.rglob("test_*.py")):
        text = path.read_text()
        if "#!" in text or "python_tool(" in text or "quoted." in text:
            found.append(path)
    return found


def test_suites_that_make_programs_pass_on_an_interpreter_in_the_checkout(checkout: Path, tmp_path: Path) -> None:
    files = program_making_tests()
    assert TESTS / "audio" / "mix" / "throngmaker" / "test_throngmaker.py" in files
    pytest_run(checkout, files, TESTS, tmp_path)


# ---------------------------------------------------------------------------------------------
# The build and the stand-in server from a path with the characters a shell or Ninja reads as
# its own: an apostrophe, a backquote and a "$" (a folder named after "$HOME").

ODD_NAME = Path("My Projects") / "Bob's `odd` $HOME Müsik vontra"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_the_stand_in_server_starts_from_such_a_path(tmp_path: Path) -> None:
    """The README's command starts the server and it listens, its file's URL percent-encoded."""
    ui = tmp_path / CHECKOUT_NAME / "ui"
    shutil.copytree(ROOT / "ui" / "test" / "standin", ui / "test" / "standin",
                    ignore=shutil.ignore_patterns("node_modules"))
    (ui / "node_modules").symlink_to(ROOT / "ui" / "node_modules")
    port = free_port()
    server = subprocess.Popen([ROOT / ".venv" / "node" / "bin" / "node", "test/standin/server.mjs", "--port", str(port)],
                              cwd=ui, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        # Its first line, once it listens; an end without one is the fault.
        ready = select.select([server.stdout], [], [], 120)[0]
        line = server.stdout.readline() if ready else b""
        assert line == f"stand-in backend on http://127.0.0.1:{port}\n".encode(), line
        with socket.create_connection(("127.0.0.1", port), timeout=30):
            pass
    finally:
        server.kill()
        server.wait()


@pytest.fixture
def odd_project(tmp_path: Path) -> Path:
    """A small CMake project at such a path that uses the build's own modules: a library linked
    with a version script, a program whose source includes a header, both compiled with the house
    rules' header included first."""
    root = tmp_path / ODD_NAME
    (root / "scripts").mkdir(parents=True)
    shutil.copytree(ROOT / "cmake", root / "cmake", ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy2(ROOT / "scripts" / "relative_depfile.py", root / "scripts" / "relative_depfile.py")
    (root / "backend").symlink_to(ROOT / "backend")
    (root / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.25)\n"
        "project(probe LANGUAGES CXX)\n"
        "set(CMAKE_CXX_STANDARD 20)\n"
        f"set(Python_EXECUTABLE {quoted.cmake(sys.executable)})\n"
        "include(cmake/Werror.cmake)\n"
        "include(cmake/Depfiles.cmake)\n"
        "include(cmake/VersionScript.cmake)\n"
        "include(cmake/House.cmake)\n"
        "add_library(shown_part SHARED part.cpp)\n"
        "vontra_version_script(shown_part PRIVATE ${CMAKE_SOURCE_DIR}/part.map)\n"
        "add_executable(probe main.cpp)\n"
        "target_link_libraries(probe PRIVATE shown_part)\n")
    (root / "part.map").write_text("{ global: part; local: *; };\n")
    (root / "part.h").write_text('extern "C" int part();\n')
    (root / "part.cpp").write_text('#include "part.h"\nextern "C" int part() { return 7; }\nextern "C" int hidden() { return 8; }\n')
    (root / "main.cpp").write_text('#include "part.h"\nint main() { return part() == 7 ? 0 : 1; }\n')
    return root


def cmake(root: Path, *args: str, env: dict | None = None) -> str:
    done = subprocess.run(["cmake", *args], cwd=root, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=600, check=False)
    out = done.stdout.decode(errors="replace")
    assert done.returncode == 0, out
    return out


def test_the_build_works_from_such_a_path(odd_project: Path) -> None:
    """The version script and the house rules' header are found whatever the path holds, a
    repeated build compiles nothing,
    and VONTRA_WERROR reads its off-values in any case."""
    env = dict(os.environ, VONTRA_WERROR="notfound")
    cmake(odd_project, "-G", "Ninja", "-S", ".", "-B", "build", env=env)
    assert "VONTRA_WERROR:BOOL=OFF" in (odd_project / "build" / "CMakeCache.txt").read_text()
    cmake(odd_project, "--build", "build")
    assert subprocess.run([odd_project / "build" / "probe"], timeout=60, check=False).returncode == 0
    # The library exports only what its script names.
    symbols = subprocess.run(["nm", "-D", "--defined-only", odd_project / "build" / "libshown_part.so"],
                             capture_output=True, text=True, timeout=60, check=True).stdout
    assert " T part\n" in symbols and "hidden" not in symbols, symbols
    assert "ninja: no work to do." in cmake(odd_project, "--build", "build", "--", "-d", "explain")
    for value, werror in (("Off", "OFF"), ("x-NotFound", "OFF"), ("on", "ON")):
        cmake(odd_project, "-S", ".", "-B", "build", env=dict(os.environ, VONTRA_WERROR=value))
        assert f"VONTRA_WERROR:BOOL={werror}" in (odd_project / "build" / "CMakeCache.txt").read_text(), value


def test_every_compile_of_the_project_runs_through_the_launcher_from_such_a_path(tmp_path: Path) -> None:
    """The whole project configured from a checkout whose path holds an apostrophe: each of its
    compile rules, the first target's (nanobind's runtime) among them, rewrites its dependency
    file (a rule without it compiles its unit again at every build)."""
    source = tmp_path / ODD_NAME
    source.parent.mkdir(parents=True)
    source.symlink_to(ROOT, target_is_directory=True)
    build = tmp_path / "build"
    cmake(tmp_path, "-G", "Ninja", "-S", str(source), "-B", str(build), "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
          f"-DPython_EXECUTABLE={ROOT / '.venv' / 'bin' / 'python'}")
    rules = (build / "CMakeFiles" / "rules.ninja").read_text()
    compiles = re.findall(r"^rule (C(?:XX)?_COMPILER__\S+)\n(?:  .*\n)*?  command = (.*)$", rules, re.M)
    assert len(compiles) > 100, len(compiles)
    assert [name for name, command in compiles if "relative_depfile.py" not in command] == []


# (dependency file as the compiler, or ccache before the launcher, wrote it; as Ninja gets it), for
# a checkout at /w/My Projects/Bob's Müsik vontra built in its build/release.
_CHECKOUT = "/w/My\\ Projects/Bob's\\ Müsik\\ vontra"
DEPFILES = [
    # absolute names: the checkout's relative to the build folder, the build folder's own inside it
    (f"o.o: {_CHECKOUT}/src/a.cpp {_CHECKOUT}/build/release/gen/v.h \\\n /usr/include/stdio.h\n",
     "o.o: ../../src/a.cpp gen/v.h \\\n /usr/include/stdio.h\n"),
    # ccache with a base folder above the checkout makes them relative through the checkout's name
    ("o.o: ../../../../My\\ Projects/Bob's\\ Müsik\\ vontra/src/a.h ../../src/b.h\n",
     "o.o: ../../src/a.h ../../src/b.h\n"),
    # a name with a space, a hash and a dollar of its own keeps them escaped
    (f"o.o: {_CHECKOUT}/src/x\\ y\\#$$z.h\n", "o.o: ../../src/x\\ y\\#$$z.h\n"),
    # names outside the checkout, and a neighbour whose name begins like it, stay as written
    ("o.o: /w/My\\ Projects/Bob's\\ Müsik\\ vontra2/a.h ../../../../elsewhere/b.h\n",
     "o.o: /w/My\\ Projects/Bob's\\ Müsik\\ vontra2/a.h ../../../../elsewhere/b.h\n"),
]


@pytest.mark.parametrize("written,read", DEPFILES)
def test_dependency_files_name_the_checkouts_files_relative_to_the_build(written: str, read: str) -> None:
    """What Ninja reads holds none of the checkout's own characters, however the name came."""
    sys.path.insert(0, str(ROOT / "scripts"))
    import relative_depfile

    root = "/w/My Projects/Bob's Müsik vontra".encode()
    assert relative_depfile.relative(written.encode(), root, root + b"/build/release") == read.encode()


def test_a_hang_up_while_the_suites_start_stops_them(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """A hang-up that comes while the runner starts the suites, once their process began and
    before the runner kept its handle, still stops them: the runner ends with the signal's status
    only after they ended."""
    import odd_checkout

    started: list[subprocess.Popen] = []
    real_popen = subprocess.Popen

    def popen_then_hang_up(*args, **kwargs):
        child = real_popen(*args, **kwargs)
        started.append(child)
        os.kill(os.getpid(), signal.SIGHUP)
        return child

    checkout = tmp_path / "checkout"
    (checkout / "scripts" / "tests").mkdir(parents=True)
    monkeypatch.setattr(odd_checkout, "make_checkout", lambda base: checkout)
    monkeypatch.setattr(odd_checkout, "pytest_command",
                        lambda *_: [sys.executable, "-c", "import time; time.sleep(600)"])
    monkeypatch.setattr(odd_checkout.subprocess, "Popen", popen_then_hang_up)
    handlers = {signum: signal.getsignal(signum) for signum in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM)}
    try:
        status = odd_checkout.main(["test_lint.py"])
        assert status == 128 + signal.SIGHUP
        assert len(started) == 1 and started[0].poll() is not None, "the suites were left running"
    finally:
        for child in started:
            child.kill()
            child.wait()
        for signum, handler in handlers.items():
            signal.signal(signum, handler)


def test_a_hang_up_stops_the_suites_and_removes_their_checkout(tmp_path: Path) -> None:
    """odd_checkout.py hung up while its suites run: they stop, its checkout is removed and it
    ends with the signal's status."""
    runner = Path(__file__).with_name("odd_checkout.py")
    env = dict(os.environ, TMPDIR=str(tmp_path))
    run = subprocess.Popen([sys.executable, runner, "test_node_setup.py"], cwd=runner.parent, env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # the suites have begun once their temporary folder is there
        while not list(tmp_path.glob("odd-checkout-*/scratch")):
            assert run.poll() is None, "the runner ended before its suites began"
            select.select([], [], [], 0.05)
        run.send_signal(signal.SIGHUP)
        assert run.wait(timeout=300) == 128 + signal.SIGHUP
    finally:
        run.kill()
        run.wait()
    assert list(tmp_path.iterdir()) == []
    mark = f"--basetemp={tmp_path}".encode()
    left = []
    for cmdline in Path("/proc").glob("[0-9]*/cmdline"):
        try:
            if mark in cmdline.read_bytes():
                left.append(cmdline.parent.name)
        except OSError:
            pass  # a process that ended meanwhile
    assert left == [], f"suites left running: {left}"
