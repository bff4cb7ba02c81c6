#!/usr/bin/env python3
"""A small HTTP/1.1 file server on 127.0.0.1 with faults on demand, for the download tests.

usage: faultserver.py <root>

Serves the files below <root> by URL path (percent-decoded). Binds a free port and prints it
as the first line on stdout. Commands come one per line on stdin, each answered by one line:

  fault <path> <kind> <times> [<arg>]   the next <times> GETs of <path> get the fault  -> ok
  count <path>                          GETs of <path> so far                          -> <n>
  closed <path> <seconds>               waits up to <seconds> until a client closed a
                                        stalled connection of <path>; closes so far,
                                        each stalled connection looked at anew first   -> <n>
  release <path> <seconds>              lets a held answer of <path> go on and waits up to
                                        <seconds> until its body is sent               -> ok | late
  clear                                 drop all faults and counts, let held answers go -> ok

Fault kinds:
  status <code>     answer <code> with a short body (3xx with a Location to the same path)
  held-status <code>
                    like status, but the body follows only when the test says "release"
  stall <k>         announce the real length, send k bytes, then send nothing while the
                    client keeps the connection open
  close <k>         announce the real length, send k bytes, then close the connection
  endless           200 announcing 1 TiB, then bytes until the client goes away
  endless-close     200 without a length, then bytes until the client goes away
  nolength          the file without a Content-Length, ended by closing the connection
"""
import os
import select
import socket
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = os.path.abspath(sys.argv[1])
LOCK = threading.Lock()
FAULTS = {}  # path -> [kind, remaining, arg]
COUNTS = {}
CLOSED = {}  # path -> stalled connections the client closed
CLOSED_CHANGED = threading.Condition(LOCK)
STALLED = {}  # path -> stalled connections not yet seen closed
HELD = {}  # path -> [released, body sent] events of a held answer


def held_gates(path):
    with LOCK:
        return HELD.setdefault(path, [threading.Event(), threading.Event()])


def take_fault(path):
    with LOCK:
        COUNTS[path] = COUNTS.get(path, 0) + 1
        fault = FAULTS.get(path)
        if not fault or fault[1] <= 0:
            return None, None
        fault[1] -= 1
        return fault[0], fault[2]


def note_closed(path, sock):
    """Counts a stalled connection of path as closed, once; LOCK is held."""
    if sock in STALLED.get(path, ()):
        STALLED[path].discard(sock)
        CLOSED[path] = CLOSED.get(path, 0) + 1
        CLOSED_CHANGED.notify_all()


def look_for_closes(path):
    """Counts the stalled connections of path that the client has closed by now; LOCK is held.
    A handler counts its close only once its thread runs again, which on a busy machine can be
    after the test asks: a close made before the test asks is counted here all the same."""
    for sock in list(STALLED.get(path, ())):
        try:
            data = sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
        except (BlockingIOError, InterruptedError):
            continue
        except OSError:
            data = b""
        if not data:
            note_closed(path, sock)


def wait_for_client_close(sock, seconds=300):
    """True when the client closed the connection, False when it still held it open."""
    sock.setblocking(False)
    waited = 0.0
    while waited < seconds:
        ready, _, _ = select.select([sock], [], [], 0.5)
        waited += 0.5
        if ready:
            try:
                if not sock.recv(65536):
                    return True
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                return True
    return False


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        kind, arg = take_fault(path)
        local = os.path.join(ROOT, urllib.parse.unquote(path).lstrip("/"))
        if kind in ("status", "held-status"):
            code = int(arg)
            body = b"fault\n"
            self.send_response(code)
            if 300 <= code < 400:
                self.send_header("Location", self.path)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if kind == "held-status":
                self.wfile.flush()
                released, sent = held_gates(path)
                released.wait(300)
                try:
                    self.wfile.write(body)
                    self.wfile.flush()
                finally:
                    sent.set()
                return
            self.wfile.write(body)
            return
        if kind in ("endless", "endless-close"):
            self.send_response(200)
            if kind == "endless":
                self.send_header("Content-Length", str(1 << 40))
            else:
                self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            chunk = b"x" * 65536
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:
                return
        if not os.path.isfile(local):
            self.send_error(404)
            return
        size = os.path.getsize(local)
        with open(local, "rb") as f:
            self.send_response(200)
            if kind == "nolength":
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(size))
            self.end_headers()
            if kind in ("stall", "close"):
                if kind == "stall":
                    # Known before the client can have any of the body: a close it makes after
                    # seeing some is counted whenever the test asks.
                    with LOCK:
                        STALLED.setdefault(path, set()).add(self.connection)
                self.wfile.write(f.read(int(arg)))
                self.wfile.flush()
                if kind == "stall":
                    closed = wait_for_client_close(self.connection)
                    with LOCK:
                        if closed:
                            note_closed(path, self.connection)
                        STALLED.get(path, set()).discard(self.connection)
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return
            self.wfile.flush()
            try:
                self.connection.sendfile(f)
            except OSError:
                self.close_connection = True


def commands():
    for line in sys.stdin:
        words = line.split()
        reply = "error"
        if words[:1] == ["fault"] and len(words) >= 4:
            with LOCK:
                FAULTS[words[1]] = [words[2], int(words[3]), words[4] if len(words) > 4 else None]
            reply = "ok"
        elif words[:1] == ["count"] and len(words) == 2:
            with LOCK:
                reply = str(COUNTS.get(words[1], 0))
        elif words[:1] == ["closed"] and len(words) == 3:
            with LOCK:
                look_for_closes(words[1])
                CLOSED_CHANGED.wait_for(lambda: CLOSED.get(words[1], 0) > 0, float(words[2]))
                reply = str(CLOSED.get(words[1], 0))
        elif words[:1] == ["release"] and len(words) == 3:
            released, sent = held_gates(words[1])
            released.set()
            reply = "ok" if sent.wait(float(words[2])) else "late"
            with LOCK:
                HELD.pop(words[1], None)
        elif words == ["clear"]:
            with LOCK:
                for released, _ in HELD.values():
                    released.set()
                HELD.clear()
                STALLED.clear()
                FAULTS.clear()
                COUNTS.clear()
                CLOSED.clear()
            reply = "ok"
        print(reply, flush=True)
    os._exit(0)  # the test closed our stdin: it is done with us


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        pass  # clients that drop a connection are what the faults are about


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
threading.Thread(target=commands, daemon=True).start()
server.serve_forever()
