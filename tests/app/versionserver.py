#!/usr/bin/env python3
"""A small HTTP server for the version-query tests.

It listens on 127.0.0.1 on a free port, prints the port on its first output line and answers
every GET the same way, as the options say (--hold-until FILE: only once FILE exists). It also serves as an HTTP proxy: a request line that
carries an absolute URL is answered like any other, so the updater's built-in version-server
address can be reached through it. Every request line is appended to the --log file.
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

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            with log_lock, open(args.log, "a") as log:
                log.write("%s %s\n" % (self.command, self.path))
            if args.hang:
                time.sleep(3600)
                return
            if args.delay:
                time.sleep(args.delay)
            # The test lets the answer go when it is ready for it.
            while args.hold_until and not os.path.exists(args.hold_until):
                time.sleep(0.05)
            self.send_response(args.status)
            if args.location:
                self.send_header("Location", args.location)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True

        def log_message(self, *unused):
            pass

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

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
