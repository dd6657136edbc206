#!/usr/bin/env python3
"""A local statistics collector for trying skerrow's POST path and for its tests.

    python3 scripts/collector.py [--host 127.0.0.1] [--port 3000] [--path /api/v1/collect]
                                 [--status 200] [--tls CERT KEY] [--record FILE]
                                 [--script STEP]... [--close-after-head COUNT]

Prints every body it receives (with the Authorization header shown as "user:***", never the
secret) and answers with --status. Each --script STEP scripts one answer, in order of arrival;
once the steps are used up, --status answers again. A STEP is one of:

    STATUS                      e.g. 503, 500, 201
    STATUS:retry-after=VALUE    VALUE sent verbatim (0, 7200, "Wed, 21 Oct 2026 07:28:00 GMT")
    STATUS:body=TEXT            TEXT with \\n, \\r, \\t escapes
    STATUS:location=URL         a redirect (301, 302, 303, 307, 308...) to URL, sent verbatim
    sleep=SECONDS               answer --status that late (a client time-out)
    garbage                     a reply that is not HTTP
    close                       a truncated reply, then the connection is closed
    redirect-loop               307 to the same path plus ?loop, answered so forever
    redirect:URL                307 to URL
    big-body=BYTES              --status with a body of BYTES bytes
    big-location=BYTES          307 to a URL of BYTES bytes on this collector (an oversized header)

--record FILE appends one JSON object per line: {"event": "connection", ...} for every accepted
connection, {"event": "handshake", ...} for every completed TLS handshake, {"event": "head", ...}
as soon as a request's head (method, path, headers) has arrived (a HEAD request is answered 200
and recorded only so), and {"event": "request", ...}
once its body has been read, with the connection number, method, path, headers, body (UTF-8 text)
and body_base64 (the exact bytes; fewer than Content-Length when the client stopped sending). The first line on standard output names
the address, so that --port 0 can be used to get a free port.
"""

import argparse
import base64
import http.server
import json
import re
import ssl
import sys
import threading
import time

BIG_BODY_CHUNK = 1 << 16
STEP = re.compile(r"garbage|close|redirect-loop|redirect:.+|sleep=[0-9.]+|big-body=[0-9]+|big-location=[0-9]+"
                  r"|[1-9][0-9][0-9](:retry-after=.*|:body=.*|:location=.*)?", re.DOTALL)


class Collector(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, options):
        super().__init__(address, Handler)
        self.options = options
        self.lock = threading.Lock()
        self.steps = list(options.script or [])
        self.connections = 0
        self.tls = None
        if options.tls:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(options.tls[0], options.tls[1])

    def next_step(self):
        with self.lock:
            return self.steps.pop(0) if self.steps else str(self.options.status)

    def take_close_after_head(self):
        with self.lock:
            if self.options.close_after_head > 0:
                self.options.close_after_head -= 1
                return True
            return False

    def new_connection(self):
        with self.lock:
            self.connections += 1
            return self.connections

    def record(self, entry):
        if self.options.record:
            with self.lock, open(self.options.record, "a", encoding="utf-8") as out:
                out.write(json.dumps(entry) + "\n")

    def handle_error(self, request, client_address):
        # A failed handshake or a client that went away is part of the tests, not a crash.
        print(f"connection from {client_address[0]}:{client_address[1]} ended: {sys.exc_info()[1]}",
              flush=True)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive: every answer carries a Content-Length

    def setup(self):
        self.connection_number = self.server.new_connection()
        self.server.record({"event": "connection", "connection": self.connection_number})
        if self.server.tls is not None:
            # In this connection's thread: a slow or failing handshake never blocks accepting.
            self.request = self.server.tls.wrap_socket(self.request, server_side=True)
            self.server.record({"event": "handshake", "connection": self.connection_number})
        super().setup()

    def log_message(self, format, *args):
        pass  # the request itself is printed below

    def do_POST(self):
        head = {
            "connection": self.connection_number,
            "method": self.command,
            "path": self.path,
            "headers": [[name, value] for name, value in self.headers.items()],
        }
        # Recorded before the body is waited for: a client may send the head and stop there.
        self.server.record({"event": "head", **head})
        length = int(self.headers.get("Content-Length") or 0)
        try:
            body = self.rfile.read(length)
        except OSError:  # the client went away mid-body (for TLS, without a close_notify)
            body = b""
            self.close_connection = True
        self.show(body)
        self.server.record({
            "event": "request",
            **head,
            "body": body.decode("utf-8", errors="replace"),
            "body_base64": base64.b64encode(body).decode("ascii"),
        })
        if len(body) < length:
            self.close_connection = True
            return
        path, _, query = self.path.partition("?")
        if query == "loop":  # a redirect loop started by a step goes on without using up steps
            self.answer(307, headers=[("Location", self.path)])
            return
        if path != self.server.options.path:
            self.answer(404, body=b"no collector at this path\n")
            return
        self.play(self.server.next_step())

    do_GET = do_PUT = do_POST

    def do_HEAD(self):
        # A client may check the connection with a HEAD before it sends its POST on it: answered at
        # once and kept alive, without using up a script step.
        self.server.record({
            "event": "head",
            "connection": self.connection_number,
            "method": self.command,
            "path": self.path,
            "headers": [[name, value] for name, value in self.headers.items()],
        })
        print(f"HEAD {self.path}", flush=True)
        self.answer(200)
        if self.server.take_close_after_head():
            self.close_connection = True  # without a word: the client finds the connection gone

    def show(self, body):
        who = ""
        auth = self.headers.get("Authorization")
        if auth:
            scheme, _, credentials = auth.partition(" ")
            user = "?"
            if scheme.lower() == "basic":
                try:
                    decoded = base64.b64decode(credentials).decode("utf-8")
                    if ":" in decoded:
                        user = decoded.partition(":")[0]
                except ValueError:
                    pass
            who = f" auth {scheme} {user}:***"
        print(f"{self.command} {self.path}{who} ({len(body)} bytes)", flush=True)
        print(body.decode("utf-8", errors="replace"), flush=True)

    def play(self, step):
        kind, _, option = step.partition(":")
        name, _, value = option.partition("=")
        default = self.server.options.status
        if kind == "garbage":
            self.wfile.write(b"this is not an HTTP response\r\n\r\n")
            self.close_connection = True
        elif kind == "close":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial")
            self.close_connection = True
        elif kind == "redirect-loop":
            self.answer(307, headers=[("Location", self.path + "?loop")])
        elif kind == "redirect":
            self.answer(307, headers=[("Location", option)])
        elif kind.startswith("sleep="):
            time.sleep(float(kind.partition("=")[2]))
            self.answer(default)
        elif kind.startswith("big-location="):
            host, port = self.server.server_address[:2]
            url = f"http://{host}:{port}{self.server.options.path}?"
            self.answer(307, headers=[("Location", url + "a" * max(0, int(kind.partition("=")[2]) - len(url)))])
        elif kind.startswith("big-body="):
            self.answer(default, big=int(kind.partition("=")[2]))
        elif name == "location":
            self.answer(int(kind), headers=[("Location", value)])
        elif name == "retry-after":
            self.answer(int(kind), headers=[("Retry-After", value)])
        elif name == "body":
            text = value.replace("\\n", "\n").replace("\\r", "\r").replace("\\t", "\t")
            self.answer(int(kind), body=text.encode("utf-8"))
        else:
            self.answer(int(kind))

    def answer(self, status, headers=(), body=b"", big=None):
        # send_response_only: no Server or Date lines to get in the way of the tests.
        self.send_response_only(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body) if big is None else big))
        self.end_headers()
        if big is None:
            self.wfile.write(body)
            return
        chunk = b"x" * BIG_BODY_CHUNK
        for offset in range(0, big, BIG_BODY_CHUNK):
            self.wfile.write(chunk[: min(BIG_BODY_CHUNK, big - offset)])


def main():
    parser = argparse.ArgumentParser(description="A local collector for skerrow's statistics POSTs.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=3000, help="0 picks a free port")
    parser.add_argument("--path", default="/api/v1/collect")
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--record", metavar="FILE")
    parser.add_argument("--script", action="append", metavar="STEP")
    parser.add_argument("--close-after-head", type=int, default=0, metavar="COUNT",
                        help="close the connection after answering each of the first COUNT HEAD requests")
    options = parser.parse_args()
    for step in options.script or []:
        if not STEP.fullmatch(step):
            parser.error(f"not a script step: {step!r}")

    server = Collector((options.host, options.port), options)
    scheme = "https" if options.tls else "http"
    host, port = server.server_address[:2]
    print(f"collector listening on {scheme}://{host}:{port}{options.path}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
