"""The set-up as a newcomer meets it: a step that fails says which one and where its log is, the
project's npm keeps its advice to install another npm to itself, and VONTRA_WERROR takes effect
on a tree configured before.

The set-up's cases lay out a small project in a temporary folder (scripts/bootstrap with the
package lists, the web interface's npm settings and a package of their own) and make one step
reach a server of the test's: an HTTPS one whose certificate is its own, as behind a proxy that
rewrites certificates, or a plain npm registry that says a newer npm is out. The project's own
Node, which the set-up of this checkout installed, runs npm.
"""

from __future__ import annotations

import base64
import hashlib
import http.server
import io
import json
import os
import re
import shutil
import ssl
import subprocess
import tarfile
import threading
import venv
from collections.abc import Iterator
from pathlib import Path

import pytest

import quoted
ROOT = Path(__file__).resolve().parents[2]
NPM = ROOT / ".venv" / "node" / "bin" / "npm"
NEWER_NPM = "99.0.0"


class Registry:
    """A local server in a thread: answers GET requests from `files` (path -> JSON or bytes),
    404 otherwise, and notes every path asked for. With `tls`, it presents a certificate of its
    own that nobody trusts."""

    def __init__(self, folder: Path, tls: bool) -> None:
        self.files: dict[str, object] = {}
        self.asked: list[str] = []
        registry = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self) -> None:  # the server's own name
                registry.asked.append(self.path)
                body = registry.files.get(self.path.split("?")[0])
                if body is None:
                    self.send_error(404)
                    return
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args: object) -> None:
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        if tls:
            key, cert = folder / "key.pem", folder / "cert.pem"
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "2", "-subj", "/CN=registry.npmjs.org"], check=True, capture_output=True)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.url = f"{'https' if tls else 'http'}://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


@pytest.fixture
def untrusted(tmp_path: Path) -> Iterator[Registry]:
    server = Registry(tmp_path, tls=True)
    yield server
    server.close()


@pytest.fixture
def registry(tmp_path: Path) -> Iterator[Registry]:
    server = Registry(tmp_path, tls=False)
    yield server
    server.close()


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def lay_out(root: Path, registry_url: str) -> None:
    """The set-up, empty requirements, and a web interface of one dependency, `probe`, that the
    registry at `registry_url` serves (its tarball made by `probe_tarball`)."""
    (root / "scripts").mkdir(parents=True)
    shutil.copy2(ROOT / "scripts" / "bootstrap", root / "scripts" / "bootstrap")
    (root / "backend" / "native" / "shown" / "python").mkdir(parents=True)
    shutil.copy2(ROOT / "backend" / "native" / "shown" / "python" / "shown.py",
                 root / "backend" / "native" / "shown" / "python" / "shown.py")
    (root / "scripts" / "apt-packages.txt").write_text("coreutils  # installed on every machine\n")
    (root / "backend" / "requirements.txt").write_text("probe==1.0\n")
    ui = root / "ui"
    ui.mkdir()
    for name in (".npmrc", "node-requirements.txt"):
        if (ROOT / "ui" / name).exists():
            shutil.copy2(ROOT / "ui" / name, ui / name)
    (ui / "package.json").write_text(json.dumps({"name": "setup-probe", "version": "1.0.0", "private": True,
                                                 "dependencies": {"probe": "1.0.0"}}))
    (ui / "package-lock.json").write_text(json.dumps({
        "name": "setup-probe", "version": "1.0.0", "lockfileVersion": 3, "requires": True,
        "packages": {"": {"name": "setup-probe", "version": "1.0.0", "dependencies": {"probe": "1.0.0"}},
                     "node_modules/probe": {"version": "1.0.0", "resolved": f"{registry_url}probe/-/probe-1.0.0.tgz",
                                            "integrity": "sha512-" + base64.b64encode(
                                                hashlib.sha512(probe_tarball()).digest()).decode()}}}))


def probe_tarball() -> bytes:
    data = json.dumps({"name": "probe", "version": "1.0.0"}).encode()
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        info = tarfile.TarInfo("package/package.json")
        info.size, info.mtime = len(data), 0
        tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


@pytest.fixture(scope="module")
def python_venv(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A .venv with pip and no other package, made once and copied into each project (its
    interpreter is a link to the base one, and `python -m pip` runs wherever the copy is)."""
    folder = tmp_path_factory.mktemp("venv") / ".venv"
    venv.create(folder, with_pip=True)
    return folder


def prepare(root: Path, done: str, template: Path) -> None:
    """The steps before the one that is to fail, as the set-up leaves them: "venv" (the .venv
    made), "python" (its Python packages installed, none being needed) or "node" (the project's
    Node installed: this checkout's npm, on this checkout's Node)."""
    if done == "venv":
        shutil.copytree(template, root / ".venv", symlinks=True)
    elif done == "python":
        (root / ".venv" / ".requirements.sha256").write_text(sha256(root / "backend" / "requirements.txt") + "\n")
    else:
        (root / ".venv" / "node" / "bin").mkdir(parents=True)
        (root / ".venv" / "node" / "bin" / "npm").symlink_to(NPM)
        (root / ".venv" / ".node-requirements.sha256").write_text(sha256(root / "ui" / "node-requirements.txt") + "\n")


def fake_tools(folder: Path, script: dict[str, str]) -> Path:
    folder.mkdir()
    for name, text in script.items():
        (folder / name).write_text("#!/bin/sh\n" + text)
        (folder / name).chmod(0o755)
    return folder


def environment(tmp_path: Path, path: list[Path] = ()) -> dict[str, str]:
    """A newcomer's environment: a home of its own (no npm or pip settings), nothing that says
    CI, npm's cache empty, no retries of a failed download."""
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    return {"PATH": os.pathsep.join([*map(str, path), os.environ["PATH"]]), "HOME": str(home), "LANG": "C.UTF-8",
            "npm_config_cache": str(tmp_path / "npm-cache"), "npm_config_fetch_retries": "0",
            "PIP_RETRIES": "0", "PIP_NO_CACHE_DIR": "1"}


def bootstrap(root: Path, env: dict[str, str]) -> subprocess.CompletedProcess[str]:
    return subprocess.run([root / "scripts" / "bootstrap"], cwd=root, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600, check=False)


# Each step of the set-up that reaches the network, made to fail: the step's name in the report,
# the steps done before it, and what its log says of the cause.
STEPS = {
    "Debian packages": ("installing the Debian packages (apt-get)", (), "Certificate verification failed"),
    "Python packages": ("installing the Python packages (pip)", ("venv",), "CERTIFICATE_VERIFY_FAILED"),
    "Node": ("installing Node (pip)", ("venv", "python"), "CERTIFICATE_VERIFY_FAILED"),
    "web interface's packages": ("installing the web interface's packages (npm ci)", ("venv", "python", "node"),
                                 "SELF_SIGNED_CERT"),
}


@pytest.mark.parametrize("step", STEPS)
def test_a_failed_step_is_named_with_its_log(step: str, tmp_path: Path, untrusted: Registry,
                                             python_venv: Path) -> None:
    name, done, cause = STEPS[step]
    root = tmp_path / "project"
    lay_out(root, untrusted.url)
    for before in done:
        prepare(root, before, python_venv)
    path = []
    if step == "Debian packages":
        # The machine misses its package, and its mirror is reached through such a proxy.
        path.append(fake_tools(tmp_path / "apt", {
            "dpkg-query": "exit 1\n",
            "sudo": 'exec "$@"\n',
            "apt-get": 'echo "E: Failed to fetch https://deb.debian.org/debian/dists/bookworm/InRelease  '
                       'Certificate verification failed: The certificate is NOT trusted." >&2\nexit 100\n'}))
    env = environment(tmp_path, path)
    env.update(PIP_INDEX_URL=untrusted.url + "simple/", npm_config_registry=untrusted.url)

    run = bootstrap(root, env)
    assert run.returncode != 0, run.stdout
    report = re.search(rf"^bootstrap: {re.escape(name)} failed \(status (\d+)\); its log: (.+)$", run.stdout, re.M)
    assert report, run.stdout
    assert int(report.group(1)) == run.returncode
    log = Path(report.group(2))
    assert log.is_relative_to(root / "build") and cause in log.read_text(errors="replace"), log


def test_a_failed_steps_log_is_shown_escaped(tmp_path: Path) -> None:
    """From a checkout whose folder's name holds a control character, the log of a failed step is
    named as every message of the house shows a path: escaped, between double quotes."""
    root = tmp_path / "pro\x1b[2Jject"
    lay_out(root, "https://127.0.0.1:9/")
    apt = fake_tools(tmp_path / "apt", {"dpkg-query": "exit 1\n", "sudo": 'exec "$@"\n', "apt-get": "exit 100\n"})
    run = bootstrap(root, environment(tmp_path, [apt]))
    assert run.returncode == 100, run.stdout
    assert f'its log: "{tmp_path}/pro\\u{{1b}}[2Jject/build/bootstrap/apt.log"\n' in run.stdout, run.stdout
    assert "\x1b" not in run.stdout


def test_the_set_up_keeps_npms_advice_to_itself(tmp_path: Path, registry: Registry, python_venv: Path) -> None:
    # The registry says a newer npm is out: npm's own check for one asks it for its "npm"
    # package, and npm would then advise installing that one globally.
    registry.files["/npm"] = {"name": "npm", "dist-tags": {"latest": NEWER_NPM}, "versions": {NEWER_NPM: {
        "name": "npm", "version": NEWER_NPM, "dist": {"tarball": f"{registry.url}npm/-/npm-{NEWER_NPM}.tgz"}}}}
    registry.files["/probe/-/probe-1.0.0.tgz"] = probe_tarball()
    root = tmp_path / "project"
    lay_out(root, registry.url)
    for before in ("venv", "python", "node"):
        prepare(root, before, python_venv)
    env = environment(tmp_path)
    env["npm_config_registry"] = registry.url

    run = bootstrap(root, env)
    assert run.returncode == 0, run.stdout
    assert (root / "ui" / "node_modules" / "probe" / "package.json").is_file()
    assert "/npm" not in registry.asked and "npm install -g" not in run.stdout, run.stdout


WERROR_PROJECT = """cmake_minimum_required(VERSION 3.25)
project(werror NONE)
include({module})
get_directory_property(options COMPILE_OPTIONS)
message(STATUS "compile options: [${{options}}]")
"""


def test_werror_follows_the_environment_on_a_configured_tree(tmp_path: Path) -> None:
    source = tmp_path / "source"
    source.mkdir()
    (source / "CMakeLists.txt").write_text(WERROR_PROJECT.format(module=quoted.cmake(ROOT / "cmake" / "Werror.cmake")))
    base = {k: v for k, v in os.environ.items() if k != "VONTRA_WERROR"}
    # One tree configured again and again, as scripts/configure does: (the environment's value,
    # or None for unset; the extra arguments; whether warnings are errors after it).
    steps = [(None, [], False), ("1", [], True), (None, [], True), ("0", [], False), ("", [], False),
             (None, ["-DVONTRA_WERROR=ON"], True), ("0", [], False)]
    # Its value read as CMake reads a boolean, in any case.
    for value in ("OFF", "false", "No", "n", "ignore", "NOTFOUND", "x-NOTFOUND"):
        steps += [("ON", [], True), (value, [], False)]
    steps += [("yes", [], True), ("off", [], False), ("2", [], True)]
    for value, args, werror in steps:
        env = dict(base) if value is None else {**base, "VONTRA_WERROR": value}
        done = subprocess.run(["cmake", "-S", source, "-B", tmp_path / "build", *args], env=env,
                              capture_output=True, text=True, timeout=120, check=True)
        expected = "[-Werror]" if werror else "[]"
        assert f"compile options: {expected}" in done.stdout, (value, args, done.stdout)
