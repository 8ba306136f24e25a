#!/usr/bin/env python3
"""A loopback HTTP server for tests: serves a directory, logs every request,
and answers a few hostile paths under /_hostile/.

Usage: testhttpd.py --root DIR --log FILE [--port N]

Binds 127.0.0.1 (port 0: a free one) and prints "READY <port>" on stdout once
it accepts connections. The log gets one line per request as it arrives:
"<method> <request target>".

Hostile paths:
  /_hostile/status/<code>        that status with a short body, no Location
  /_hostile/redirect?to=<url>    302 to <url> (any scheme)
  /_hostile/chain/<n>/<path>     n redirects, then 302 to /<path>
  /_hostile/loop                 302 to itself, for ever
  /_hostile/stall                headers and part of the body, then silence
  /_hostile/truncated            announces more body than it sends, then closes
  /_hostile/endless              a body without Content-Length that never ends
  /_hostile/announce/<n>         announces a body of n bytes and sends it
  /_hostile/garbage              bytes that are not HTTP, then closes
  /_hostile/slow/<rate>/<path>   the file at /<path>, sent at <rate> bytes a second
"""

import argparse
import functools
import http.server
import os
import sys
import threading
import time
import urllib.parse


class Handler(http.server.SimpleHTTPRequestHandler):
    log_file = None
    log_lock = threading.Lock()

    def log_message(self, format, *args):
        pass

    def record(self):
        with Handler.log_lock:
            Handler.log_file.write(f"{self.command} {self.path}\n")
            Handler.log_file.flush()

    def do_HEAD(self):
        self.record()
        super().do_HEAD()

    def do_GET(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        if not url.path.startswith("/_hostile/"):
            return super().do_GET()
        parts = url.path.split("/")[2:]
        name = parts[0] if parts else ""
        handler = getattr(self, "hostile_" + name, None)
        if handler is None:
            return self.send_error(404)
        try:
            handler(parts[1:], urllib.parse.parse_qs(url.query))
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def hostile_status(self, args, query):
        body = b"not the resource\n"
        self.send_response(int(args[0]))
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def hostile_redirect(self, args, query):
        self.redirect(query["to"][0])

    def hostile_chain(self, args, query):
        hops = int(args[0])
        rest = "/".join(args[1:])
        self.redirect(f"/_hostile/chain/{hops - 1}/{rest}" if hops > 1 else "/" + rest)

    def hostile_loop(self, args, query):
        self.redirect("/_hostile/loop")

    def hostile_stall(self, args, query):
        self.send_response(200)
        self.send_header("Content-Length", "100000")
        self.end_headers()
        self.wfile.write(b"\0" * 100)
        self.wfile.flush()
        time.sleep(3600)

    def hostile_truncated(self, args, query):
        self.send_response(200)
        self.send_header("Content-Length", "100000")
        self.end_headers()
        self.wfile.write(b"\0" * 1000)

    def hostile_endless(self, args, query):
        self.send_response(200)
        self.end_headers()
        chunk = b"\x55" * 65536
        while True:
            self.wfile.write(chunk)

    def hostile_announce(self, args, query):
        size = int(args[0])
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        chunk = b"\xaa" * 65536
        while size > 0:
            self.wfile.write(chunk[:size])
            size -= len(chunk)

    def hostile_garbage(self, args, query):
        self.wfile.write(bytes(range(256)) * 64)

    def hostile_slow(self, args, query):
        rate = int(args[0])
        try:
            with open(self.translate_path("/" + "/".join(args[1:])), "rb") as served:
                body = served.read()
        except OSError:
            return self.send_error(404)
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        step = max(1, rate // 10)
        for start in range(0, len(body), step):
            self.wfile.write(body[start:start + step])
            self.wfile.flush()
            time.sleep(0.1)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that hang up early are what the hostile paths are for.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    Handler.log_file = open(args.log, "a", encoding="utf-8")
    handler = functools.partial(Handler, directory=os.path.abspath(args.root))
    server = Server(("127.0.0.1", args.port), handler)
    print(f"READY {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
