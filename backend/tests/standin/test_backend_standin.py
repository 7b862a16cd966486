"""The backend stand-in that quarn-ko starts answers only requests carrying a credential of its
run's key, proves in every answer that it holds the key, and never asks for the key itself."""

import hashlib
import hmac
import http.client
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

MAIN = Path(__file__).resolve().parents[3] / "backend" / "standin" / "quarn_backend" / "main.py"
KEY = "9f" * 32


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _start(port: int, env: dict) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, str(MAIN), "--port", str(port)], env={**os.environ, **env},
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def _listening(port: int, proc: subprocess.Popen) -> None:
    """Waits until the stand-in takes connections on the port (or has ended)."""
    deadline = time.monotonic() + 60
    while proc.poll() is None and time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
            return
        except OSError:
            time.sleep(0.02)
    raise AssertionError(f"the stand-in does not listen on {port}")


@pytest.fixture
def backend(tmp_path):
    # A tool that shows whether the key reached the processes the backend starts.
    tool = tmp_path / "showkey"
    tool.write_text('#!/bin/sh\necho "key=[$QUARN_BACKEND_KEY]"\n')
    tool.chmod(0o755)
    port = _free_port()
    proc = _start(port, {"QUARN_BACKEND_KEY": KEY, "QUARN_BIN_DIR": str(tmp_path), "QUARN_STANDIN_TOOL": "showkey"})
    try:
        _listening(port, proc)
        yield port, proc
    finally:
        proc.terminate()
        proc.communicate(timeout=30)


def _ask(port: int, method: str, path: str, headers: dict, body: bytes | None = None) -> http.client.HTTPResponse:
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    r.read()
    c.close()
    return r


UPGRADE = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
           "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
NONCE = "0123456789abcdef" * 2


def _mac(text: str, key: str = KEY) -> str:
    return hmac.new(key.encode(), text.encode(), hashlib.sha256).hexdigest()


AUTH = f"{NONCE}.{_mac('quarn-page:' + NONCE)}"
PROOF = _mac("quarn-backend:" + NONCE)


@pytest.mark.parametrize("what, method, path, headers, status", [
    ("no credential", "GET", "/api/projects", {}, 401),
    ("a route nobody answers, no credential", "GET", "/nowhere", {}, 401),
    ("the key itself, as the page once sent it", "GET", "/api/projects", {"X-Quarn-Key": KEY, "X-Quarn-Auth": KEY}, 401),
    ("a credential of another key", "GET", "/api/projects",
     {"X-Quarn-Auth": f"{NONCE}.{_mac('quarn-page:' + NONCE, '0' * 64)}"}, 401),
    ("the backend's proof given as a credential", "GET", "/api/projects", {"X-Quarn-Auth": f"{NONCE}.{PROOF}"}, 401),
    ("a credential in its header", "GET", "/api/projects", {"X-Quarn-Auth": AUTH}, 404),
    ("a credential as the address's query value", "GET", f"/api/jobs/events?quarn_auth={AUTH}", {}, 404),
    ("a body without a credential", "POST", "/api/projects", {"Content-Type": "application/json"}, 401),
    ("a WebSocket without a credential", "GET", "/ws", {**UPGRADE, "Sec-WebSocket-Protocol": "quarn"}, 401),
    ("a WebSocket with a credential as subprotocol", "GET", "/ws",
     {**UPGRADE, "Sec-WebSocket-Protocol": f"quarn, quarn-auth.{AUTH}"}, 404),
])
def test_only_requests_with_a_credential_of_the_runs_key_are_answered(backend, what, method, path, headers, status):
    port, _ = backend
    body = b'{"name": "planted"}' if method == "POST" else None
    r = _ask(port, method, path, {"Origin": "quarn://localhost", **headers}, body)
    assert r.status == status, what
    assert r.getheader("Access-Control-Allow-Origin") == "quarn://localhost"
    # An answer to a credential proves that the backend holds the key; a refusal proves nothing.
    assert r.getheader("X-Quarn-Proof") == (PROOF if status == 404 else None), what


def test_the_challenge_is_answered_with_the_proof_alone(backend):
    port, _ = backend
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", f"/quarn/proof?nonce={NONCE}", headers={"Origin": "quarn://localhost"})
    r = c.getresponse()
    assert (r.status, r.read()) == (200, f'{{"proof": "{PROOF}"}}'.encode())
    c.close()
    assert _ask(port, "GET", "/quarn/proof", {}).status == 400


def test_the_windows_preflight_is_answered_and_the_key_stays_with_the_backend(backend):
    port, proc = backend
    r = _ask(port, "OPTIONS", "/api/projects", {"Origin": "quarn://localhost", "Access-Control-Request-Method": "GET",
                                                "Access-Control-Request-Headers": "x-quarn-auth"})
    assert r.status == 204
    assert r.getheader("Access-Control-Allow-Origin") == "quarn://localhost"
    assert "X-Quarn-Auth" in r.getheader("Access-Control-Allow-Headers")
    assert _ask(port, "OPTIONS", "/api/projects", {"Origin": "http://evil.example"}).getheader(
        "Access-Control-Allow-Origin") is None
    # The tool runs once the stand-in listens: its line is awaited, not raced by the end.
    assert proc.stdout.readline() == b"key=[]\n"


def test_a_taken_port_ends_the_backend_with_its_reason(backend):
    port, _ = backend
    late = _start(port, {"QUARN_BACKEND_KEY": KEY})
    out, err = late.communicate(timeout=60)
    assert late.returncode == 1
    assert f"quarn-backend: cannot listen on 127.0.0.1:{port}: Address already in use".encode() in err


@pytest.mark.parametrize("dev_origin, trusted", [
    (None, False),
    ("", False),
    ("http://127.0.0.1:5173", True),
])
def test_the_development_origin_is_trusted_only_when_the_window_names_it(tmp_path, dev_origin, trusted):
    env = {"QUARN_BACKEND_KEY": KEY}
    if dev_origin is not None:
        env["QUARN_DEV_ORIGIN"] = dev_origin
    base = {k: v for k, v in os.environ.items() if k != "QUARN_DEV_ORIGIN"}
    port = _free_port()
    proc = subprocess.Popen([sys.executable, str(MAIN), "--port", str(port)], env={**base, **env},
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        _listening(port, proc)
        r = _ask(port, "OPTIONS", "/api/projects", {"Origin": "http://127.0.0.1:5173",
                                                    "Access-Control-Request-Method": "GET"})
        assert (r.getheader("Access-Control-Allow-Origin") == "http://127.0.0.1:5173") == trusted
        assert _ask(port, "GET", "/api/projects", {"Origin": "quarn://localhost"}).getheader(
            "Access-Control-Allow-Origin") == "quarn://localhost"
    finally:
        proc.terminate()
        proc.communicate(timeout=30)
