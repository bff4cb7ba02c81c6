#!/usr/bin/env python3
"""A small HTTP server for the version-query tests.

It listens on 127.0.0.1 on a free port, prints the port on its first output line and answers
every GET the same way, as the options say (--hold-until FILE: only once FILE exists). It also serves as an HTTP proxy: a request line that
carries an absolute URL is answered like any other, so the updater's built-in version-server
address can be reached through it. Every request line is appended to the --log file.

GET /.settled is answered only once every connection accepted before its own has had its request
line logged, or ended without one; it is not logged itself. A test that asks it after its clients
have ended then reads every request they made, however late the server got to them.
"""
import argparse
import http.server
import os
import socketserver
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--body-file")
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--location")
    parser.add_argument("--hang", action="store_true")
    parser.add_argument("--hold-until")
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    body = b""
    if args.body_file:
        with open(args.body_file, "rb") as f:
            body = f.read()
    log_lock = threading.Lock()
    # The connections accepted so far, numbered in the order of their acceptance, until each has
    # logged its request line or ended without one.
    unsettled = set()
    settled_changed = threading.Condition()
    numbers = {}
    accepted = [0]

    def settle(number):
        with settled_changed:
            unsettled.discard(number)
            settled_changed.notify_all()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def setup(self):
            with settled_changed:
                self.number = numbers.pop(self.request)
            super().setup()

        def finish(self):
            try:
                super().finish()
            finally:
                settle(self.number)

        def answer(self, status, content, headers=()):
            """One whole answer, after which the connection closes."""
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(content)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(content)
            self.wfile.flush()
            self.close_connection = True

        def answer_settled(self):
            with settled_changed:
                settled_changed.wait_for(lambda: all(n >= self.number for n in unsettled))
            self.answer(200, b"settled")

        def do_GET(self):
            if self.path == "/.settled":
                self.answer_settled()
                return
            with log_lock, open(args.log, "a") as log:
                log.write("%s %s\n" % (self.command, self.path))
            settle(self.number)
            if args.hang:
                time.sleep(3600)
                return
            if args.delay:
                time.sleep(args.delay)
            # The test lets the answer go when it is ready for it.
            while args.hold_until and not os.path.exists(args.hold_until):
                time.sleep(0.05)
            headers = [("Location", args.location)] if args.location else []
            self.answer(args.status, body, headers + [("Content-Type", "application/octet-stream")])

        def log_message(self, *unused):
            pass

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

        def process_request(self, request, client_address):
            # Here, on the thread that accepts: the numbers follow the order of acceptance.
            with settled_changed:
                accepted[0] += 1
                numbers[request] = accepted[0]
                unsettled.add(accepted[0])
            super().process_request(request, client_address)

    # End with the test that started us, even when it crashed without stopping us.
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()

    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
