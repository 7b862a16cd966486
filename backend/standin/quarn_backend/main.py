#!/usr/bin/env python3
"""Stand-in for the analysis backend that quarn-ko starts.

It takes the real service's arguments ("--port" <port>) and listens on 127.0.0.1 at that port
as the real service does, answering no route: a request that carries a credential of the run's
key (the variable QUARN_BACKEND_KEY, which quarn-ko sets) gets 404, any other 401, so only the
window of its own run is answered. The key itself never travels: a credential is a nonce and
its keyed digest, "<nonce>.<HMAC-SHA256 of 'quarn-page:<nonce>' under the key>", read from the
"X-Quarn-Auth" header, from the "quarn_auth" query value (for addresses the page hands to
elements and event streams, which cannot send headers) or from a WebSocket subprotocol
"quarn-auth.<credential>" (browsers cannot set headers on WebSocket). Every answer to a
credential proves that this process holds the key: its "X-Quarn-Proof" header is the digest of
"quarn-backend:<nonce>". The challenge "GET /quarn/proof?nonce=<nonce>" is answered to anyone
with that proof and nothing else. Preflights of the window's page are answered without a
credential, as CORS asks; the development server's origin is trusted only when QUARN_DEV_ORIGIN
names it (a development build).

It is steered by environment variables, so tests can make it print, fail or linger:

- QUARN_STANDIN_OUT: bytes written to standard output, with Python escapes (e.g. "ok\\n\\xff").
- QUARN_STANDIN_ERR: bytes written to standard error, likewise.
- QUARN_STANDIN_EXIT: exit code once the writes are done (default: wait for SIGTERM, exit 0).
- QUARN_STANDIN_IGNORE_TERM: "1" ignores SIGTERM (the caller must SIGKILL it).
- QUARN_STANDIN_TOOL: a tool of the tools folder ($QUARN_BIN_DIR), named without a folder, to
  run with "-version" (10 s limit); the first line it prints goes to standard output. A name with
  a folder in it runs nothing.
"""

import argparse
import codecs
import hashlib
import hmac
import http.server
import json
import os
import signal
import subprocess
import sys
import threading
import urllib.parse

KEY_VARIABLE = "QUARN_BACKEND_KEY"
AUTH_HEADER = "X-Quarn-Auth"
AUTH_PARAM = "quarn_auth"
AUTH_PROTOCOL = "quarn-auth."
PROOF_HEADER = "X-Quarn-Proof"
PROOF_PATH = "/quarn/proof"
# The window's page. A development build of the window loads it from its development server
# instead, and names that server's origin in QUARN_DEV_ORIGIN; any other build leaves it empty.
PAGE_ORIGIN = "quarn://localhost"
DEV_ORIGIN_VARIABLE = "QUARN_DEV_ORIGIN"


def page_origins() -> tuple:
    """The origins whose pages may read the answers: the window's, and a development build's server."""
    dev = os.environ.get(DEV_ORIGIN_VARIABLE, "")
    return (PAGE_ORIGIN, dev) if dev else (PAGE_ORIGIN,)


def _bytes(name: str) -> bytes:
    text = os.environ.get(name, "")
    return codecs.escape_decode(text.encode())[0]


def carried_credentials(headers, path: str) -> list:
    """The credentials a request carries: its header, its query value and its WebSocket subprotocols."""
    found = headers.get_all(AUTH_HEADER) or []
    found += urllib.parse.parse_qs(urllib.parse.urlsplit(path).query).get(AUTH_PARAM, [])
    for field in headers.get_all("Sec-WebSocket-Protocol") or []:
        found += [p.strip()[len(AUTH_PROTOCOL):] for p in field.split(",") if p.strip().startswith(AUTH_PROTOCOL)]
    return found


def digest(key: str, text: str) -> str:
    """HMAC-SHA256 of `text` under the key, as lower-case hexadecimal."""
    return hmac.new(key.encode(), text.encode(), hashlib.sha256).hexdigest()


def proven_nonce(key: str, credentials: list) -> str | None:
    """The nonce of the first credential made with the key (compared in constant time), or None."""
    for c in credentials:
        nonce, _, mac = c.partition(".")
        if key and nonce and hmac.compare_digest(mac.encode(), digest(key, f"quarn-page:{nonce}").encode()):
            return nonce
    return None


def make_handler(key: str):
    """The request handler of a backend whose run has this key ("" answers nobody)."""
    origins = page_origins()

    class Handler(http.server.BaseHTTPRequestHandler):
        server_version = "quarn-backend"

        def log_message(self, format, *args):  # the base class's name
            pass

        def _cors(self) -> None:
            origin = self.headers.get("Origin")
            if origin in origins:
                self.send_header("Access-Control-Allow-Origin", origin)
                self.send_header("Access-Control-Expose-Headers", PROOF_HEADER)
                self.send_header("Vary", "Origin")

        def _discard_body(self) -> None:
            try:
                left = int(self.headers.get("Content-Length") or 0)
            except ValueError:
                left = 0
            while left > 0:
                chunk = self.rfile.read(min(left, 1 << 16))
                if not chunk:
                    break
                left -= len(chunk)

        def do_OPTIONS(self) -> None:  # the base class's naming
            self.send_response(204)
            self._cors()
            self.send_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE")
            self.send_header("Access-Control-Allow-Headers", f"Content-Type, {AUTH_HEADER}")
            self.send_header("Access-Control-Max-Age", "600")
            self.send_header("Content-Length", "0")
            self.end_headers()

        def _send(self, status: int, value: dict, proof: str | None = None) -> None:
            body = json.dumps(value).encode()
            self.send_response(status)
            self._cors()
            if proof is not None:
                self.send_header(PROOF_HEADER, proof)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def _answer(self) -> None:
            self._discard_body()
            url = urllib.parse.urlsplit(self.path)
            if self.command == "GET" and url.path == PROOF_PATH:
                nonce = urllib.parse.parse_qs(url.query).get("nonce", [""])[0]
                if key and nonce:
                    self._send(200, {"proof": digest(key, f"quarn-backend:{nonce}")})
                else:
                    self._send(400, {"detail": "The challenge names no nonce"})
                return
            nonce = proven_nonce(key, carried_credentials(self.headers, self.path))
            if nonce is None:
                self._send(401, {"detail": "The request does not carry this run's credential"})
            else:
                self._send(404, {"detail": "Not Found"}, digest(key, f"quarn-backend:{nonce}"))

        do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _answer

    return Handler


def serve(port: int, key: str) -> http.server.ThreadingHTTPServer:
    """Listens on 127.0.0.1:port and answers there from a thread of its own."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), make_handler(key))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    # The key stays with this process: the tools it starts do not inherit it.
    key = os.environ.pop(KEY_VARIABLE, "")
    try:
        serve(args.port, key)
    except OSError as e:
        sys.stderr.write(f"quarn-backend: cannot listen on 127.0.0.1:{args.port}: {e.strerror}\n")
        return 1
    if os.environ.get("QUARN_STANDIN_IGNORE_TERM") == "1":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    sys.stdout.buffer.write(_bytes("QUARN_STANDIN_OUT"))
    sys.stdout.buffer.flush()
    sys.stderr.buffer.write(_bytes("QUARN_STANDIN_ERR"))
    sys.stderr.buffer.flush()
    tool = os.environ.get("QUARN_STANDIN_TOOL")
    if tool and "/" not in tool:
        path = os.path.join(os.environ.get("QUARN_BIN_DIR", ""), tool)
        done = subprocess.run([path, "-version"], capture_output=True, timeout=10, check=False)
        first = done.stdout.splitlines()[0] if done.stdout else b"(no output)"
        sys.stdout.buffer.write(first[:200] + b"\n")
        sys.stdout.buffer.flush()
    code = os.environ.get("QUARN_STANDIN_EXIT")
    if code is not None:
        return int(code)
    while True:
        signal.pause()


if __name__ == "__main__":
    sys.exit(main())
