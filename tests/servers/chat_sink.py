#!/usr/bin/env python3
"""HTTPS chat sink: a stand-in for the chat service that qv-visor posts its alerts to.

It listens on 127.0.0.1 only and answers every request with 200 and the body {"ok":true}
(or the text given with --body), after an optional delay. With --body it also serves as a
stand-in for the public-address echo service. Each request is appended to the record file as one JSON line, as soon
as its body has been read (before the delay):

    {"method": "POST", "path": "/api/chat.postMessage",
     "headers": [["Host", "127.0.0.1:4711"], ...], "body": "<request body as text>"}

Headers are kept as a list of [name, value] pairs in arrival order, so duplicates and the
exact spelling of names stay visible.

Usage:

    chat_sink.py --cert CERT.pem --key KEY.pem --record REQUESTS.jsonl
                 [--port 0] [--port-file PORT] [--delay SECONDS] [--body TEXT]
                 [--slow-every N] [--body-bytes N]

Once listening it prints the port on a line of its own and, with --port-file, writes it to
that file (written to a temporary name and renamed, so a reader never sees a partial file).
It runs until it is killed (SIGTERM or SIGINT end it cleanly).
"""

import argparse
import json
import os
import signal
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def parse_args(argv):
    p = argparse.ArgumentParser(description="HTTPS sink that records chat requests.")
    p.add_argument("--cert", required=True, help="server certificate chain (PEM)")
    p.add_argument("--key", required=True, help="private key of the certificate (PEM)")
    p.add_argument("--record", required=True, help="file that receives one JSON line per request")
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: any free)")
    p.add_argument("--port-file", help="file to write the listening port to")
    p.add_argument("--delay", type=float, default=0.0, help="seconds to wait before answering")
    p.add_argument("--body", default='{"ok":true}', help="answer body (default: {\"ok\":true})")
    p.add_argument("--status", type=int, default=200, help="answer status (default: 200)")
    p.add_argument("--body-bytes", type=int, default=0,
                   help="answer a body of this many bytes instead (more than a command line holds)")
    p.add_argument("--slow-every", type=int, default=0,
                   help="with --delay, only every Nth request waits (default: every request)")
    return p.parse_args(argv)


class Sink(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, record, delay, body, status=200):
        super().__init__(addr, Handler)
        self.status = status
        self.record = record
        self.delay = delay
        self.body = body.encode("utf-8")
        self.lock = threading.Lock()
        self.slow_every = 0
        self.n_requests = 0

    def handle_error(self, request, client_address):
        # A client that rejects the certificate or hangs up is expected in tests: one line.
        err = sys.exc_info()[1]
        print(f"chat_sink: {client_address[0]}:{client_address[1]}: {err!r}", file=sys.stderr)

    def slow_now(self):
        if self.slow_every <= 0:
            return True
        with self.lock:
            self.n_requests += 1
            return self.n_requests % self.slow_every == 0

    def append(self, entry):
        line = json.dumps(entry, ensure_ascii=False) + "\n"
        with self.lock:
            with open(self.record, "a", encoding="utf-8") as f:
                f.write(line)
                f.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 60

    def setup(self):
        # The handshake runs here, on the request's own thread, so a client that never
        # finishes it cannot hold up the accept loop.
        self.request.settimeout(self.timeout)
        self.request.do_handshake()
        super().setup()

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        self.server.append({
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
        })
        if self.server.delay > 0 and self.server.slow_now():
            time.sleep(self.server.delay)
        answer = self.server.body
        self.send_response(self.server.status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(answer)
        self.close_connection = True

    do_POST = handle_any
    do_GET = handle_any
    do_PUT = handle_any

    def log_message(self, fmt, *args):
        # Requests are in the record file; keep the test output quiet.
        pass


def main(argv):
    args = parse_args(argv)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)

    server = Sink(("127.0.0.1", args.port), args.record, args.delay, args.body, args.status)
    server.slow_every = args.slow_every
    if args.body_bytes > 0:
        server.body = b"x" * args.body_bytes
    server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                    do_handshake_on_connect=False)
    port = server.server_address[1]

    def stop(_signum, _frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w", encoding="ascii") as f:
            f.write(f"{port}\n")
        os.replace(tmp, args.port_file)
    print(port, flush=True)

    server.serve_forever()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
