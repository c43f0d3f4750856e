#!/usr/bin/env python3
"""A local binary server for the visor's end-to-end tests and demo.

Serves files below ROOT over plain HTTP on 127.0.0.1:
  GET /<chain>/active           -> the text of ROOT/<chain>/active
  GET /<chain>/<index>/qv-node  -> the bytes of ROOT/<chain>/<index>/qv-node

Switches, as marker files beside a served file (checked at every request):
  <file>.404    answer 404 with a short body (likewise .403 and .410, as object stores answer
                for a file they do not hold)
  <file>.stall  send the headers and half of the body, then stall until the client goes away
  <file>.empty  answer 200 with an empty body
  <file>.302    answer 302 without a body; the marker's text, when any, is the Location
  <file>.trickle  send the body 4096 bytes a second
  <file>.fail   answer 503 while the marker holds a number above 0, counting it down
  <file>.endless  send 4 KiB a second for ever, announcing no length (the body ends only when
                the connection does, so no size check can refuse it up front)
  <file>.silent   read the request, then send nothing until the client goes away
  <file>.pad    send the file followed by zero bytes up to the size the marker holds, in chunks

Every request path is appended to ROOT/requests.log. Once listening, the port is written to
the file given with --port-file. With --fail-every N every Nth request, whatever its path, is
answered 503.

usage: binary_server.py --root ROOT --port-file FILE [--port N] [--fail-every N]
"""
import argparse
import http.server
import os
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    root = "."
    fail_every = 0
    n_requests = 0
    lock = threading.Lock()

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        with open(os.path.join(self.root, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        if self.fail_every > 0:
            with Handler.lock:
                Handler.n_requests += 1
                fail = Handler.n_requests % self.fail_every == 0
            if fail:
                self.send_response(503)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        rel = os.path.normpath(self.path.lstrip("/"))
        path = os.path.join(self.root, rel)
        refusal = next((code for code in (403, 404, 410) if os.path.exists(f"{path}.{code}")),
                       None)
        if refusal is None and (rel.startswith("..") or not os.path.isfile(path)):
            refusal = 404
        if refusal is not None:
            self.send_response(refusal)
            self.send_header("Content-Length", "9")
            self.end_headers()
            self.wfile.write(b"Not Found")
            return
        if os.path.exists(path + ".fail"):
            with open(path + ".fail") as f:
                left = int(f.read().strip() or 0)
            if left > 0:
                with open(path + ".fail", "w") as f:
                    f.write(str(left - 1))
                self.send_response(503)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        if os.path.exists(path + ".302"):
            with open(path + ".302") as f:
                location = f.read().strip()
            self.send_response(302)
            if location:
                self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if os.path.exists(path + ".silent"):
            time.sleep(600)
            return
        if os.path.exists(path + ".endless"):
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            while True:
                self.wfile.write(b"\0" * 4096)
                self.wfile.flush()
                time.sleep(1)
        if os.path.exists(path + ".pad"):
            with open(path + ".pad") as f:
                size = int(f.read().strip())
            with open(path, "rb") as f:
                head = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(max(size, len(head))))
            self.end_headers()
            self.wfile.write(head)
            left = size - len(head)
            chunk = b"\0" * (1 << 20)
            while left > 0:
                self.wfile.write(chunk[:min(left, len(chunk))])
                left -= min(left, len(chunk))
            return
        if os.path.exists(path + ".empty"):
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if os.path.exists(path + ".stall"):
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(300)
            return
        if os.path.exists(path + ".trickle"):
            for i in range(0, len(body), 4096):
                self.wfile.write(body[i:i + 4096])
                self.wfile.flush()
                time.sleep(1)
            return
        self.wfile.write(body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--fail-every", type=int, default=0)
    args = parser.parse_args()
    Handler.root = os.path.abspath(args.root)
    Handler.fail_every = args.fail_every
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
