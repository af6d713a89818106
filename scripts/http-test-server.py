#!/usr/bin/python3
"""Loopback HTTP server for the tests of the reader library and the file loader.

  http-test-server.py serve --port-file F [--limit S] [--watch-pid P]
      Serves on 127.0.0.1, port chosen by the system, and writes the port to F
      (written whole, then renamed into place). Exits after S seconds (default
      3600), when process P is gone, or on SIGTERM.
  http-test-server.py start --port-file F [--limit S]
      Starts `serve` in the background, watching the process that ran `start`
      (CTest), and returns once F holds the port. Its pid goes to F.pid.
  http-test-server.py stop --port-file F
      Stops the server that `start` left, and removes F and F.pid.

Routes (a query string is ignored unless the route names it; add a unique
one, e.g. ?tag=..., to find your own requests in /log):
  /pieces       200, Content-Length, PIECES_SIZE bytes of Body(n) sent in
                PIECES_COUNT writes with a flush and 30 ms between them.
                ?nolength: the same without Content-Length, ended by closing.
  /chunked      200, Transfer-Encoding: chunked, the chunks CHUNK_SIZES of
                Body(n) (one with an extension), then a trailer line.
                ?cut: closes cleanly in the middle of the second chunk.
  /bad-chunked  200, chunked, but the second size line is not hexadecimal.
  /reset        200, Content-Length RESET_LENGTH, RESET_SENT bytes of Body(n),
                then the connection is reset (SO_LINGER 0, close).
                ?clean: closed cleanly instead, the body still short.
  /stall        200, Content-Length 1000, then nothing until the client
                closes (or 60 s pass).
  /missing      404 with a short text body (any unknown path too).
  /redirect     302, Location: /pieces.
  /gzip         200, Content-Encoding: gzip, Content-Length; the body is
                gzip.compress(GzipText(), mtime=0).
                ?noise: gzip.compress(Noise(NOISE_SIZE), mtime=0) instead, a
                body that does not compress; ?noise&chunked: sent chunked.
  /large?size=N 200, Content-Length, Body(N) in 64 KiB writes (for the
                benchmarks). &nolength: ended by closing; &chunked: chunked,
                a 64 KiB chunk each.
  /gzip-padding?size=N
                200, Content-Encoding: gzip, Content-Length N: a gzip header,
                then empty stored blocks (5 bytes each, decoding to nothing)
                for the rest of the N bytes, a member that never ends.
                &chunked: chunked, about 64 KiB a chunk.
  /modified     200 with Last-Modified: LAST_MODIFIED and Body(MODIFIED_SIZE);
                304 without a body when If-Modified-Since is not before it.
  /long-header?length=N
                200 with a header line "X-Long: " followed by N 'a's, then
                the body "ok".
  /raw?case=C   the bytes RAW[C] as they are, then a close: odd but possible
                responses (no reason phrase, an interim 100, bare LF line
                ends, a folded header, conflicting lengths, ...).
  /log?match=T  text/plain: every request seen before this one whose request
                line contains T (all without ?match), each as its request
                line, its header lines as received (order and duplicates
                kept) and an empty line.

Body(n): byte i is (i * 31 + 7) % 251, for i from 0 to n - 1.
Noise(n): x = 1, then for each byte x = (x * 1103515245 + 12345) % 2**31 and
the byte is (x >> 16) % 256.
GzipText(): the lines "gzip line %05d\n" for 0 to GZIP_LINES - 1, ASCII.
"""

import argparse
import email.utils
import gzip
import http.server
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

PIECES_SIZE = 20000
PIECES_COUNT = 5
CHUNK_SIZES = (1, 4096, 10000, 3)
RESET_LENGTH = 10000
RESET_SENT = 3000
GZIP_LINES = 2000
NOISE_SIZE = 20000
LARGE_PIECE = 65536
LAST_MODIFIED = "Wed, 01 Jan 2025 00:00:00 GMT"
MODIFIED_SIZE = 500
RAW = {
    "noreason": b"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok",
    "interim": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
    "http10": b"HTTP/1.0 200 OK\r\n\r\nuntil close",
    "barelf": b"HTTP/1.1 200 OK\nContent-Length: 2\n\nok",
    "folded": b"HTTP/1.1 200 OK\r\nX-Folded: one\r\n  two\r\nContent-Length: 2\r\n\r\nok",
    "samelength": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok",
    "conflicting": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok",
    "badlength": b"HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nok",
    "negative": b"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nok",
    "chunkedwins": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 100\r\n\r\n"
                   b"2\r\nok\r\n0\r\n\r\n",
    "hugechunk": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\nok",
    "nocontent": b"HTTP/1.1 204 No Content\r\n\r\n",
    "badstatus": b"HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nok",
    "notstatus": b"ICY 200 OK\r\n\r\nok",
    "blankname": b"HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok",
}


def body(n, start=0):
    return bytes((i * 31 + 7) % 251 for i in range(start, start + n))


def noise(n):
    out = bytearray(n)
    x = 1
    for i in range(n):
        x = (x * 1103515245 + 12345) % 2**31
        out[i] = (x >> 16) % 256
    return bytes(out)


def gzip_text():
    return "".join("gzip line %05d\n" % i for i in range(GZIP_LINES)).encode("ascii")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KLTestServer/1"
    log_lock = threading.Lock()
    seen = []  # one text per request, in arrival order

    def log_message(self, format, *args):
        pass

    def do_HEAD(self):
        self.route(head=True)

    def do_GET(self):
        self.route(head=False)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        self.rfile.read(length)
        self.route(head=False)

    def route(self, head):
        self.close_connection = True
        path, _, query = self.path.partition("?")
        if path != "/log":
            self.record()
        routes = {
            "/pieces": self.pieces, "/chunked": self.chunked, "/bad-chunked": self.bad_chunked,
            "/reset": self.reset, "/stall": self.stall, "/redirect": self.redirect,
            "/gzip": self.gzipped, "/modified": self.modified, "/long-header": self.long_header,
            "/raw": self.raw, "/log": self.log, "/large": self.large, "/gzip-padding": self.gzip_padding,
        }
        routes.get(path, self.missing)(query, head)

    def record(self):
        lines = [self.requestline] + ["%s: %s" % (k, v) for k, v in self.headers.items()]
        with Handler.log_lock:
            Handler.seen.append("\r\n".join(lines) + "\r\n\r\n")

    def head(self, status, headers):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()

    def simple(self, status, data, head, extra=()):
        self.head(status, [("Content-Length", str(len(data)))] + list(extra))
        if not head:
            self.wfile.write(data)

    def pieces(self, query, head):
        data = body(PIECES_SIZE)
        headers = [] if query == "nolength" else [("Content-Length", str(len(data)))]
        self.head(200, headers)
        if head:
            return
        step = -(-len(data) // PIECES_COUNT)
        for at in range(0, len(data), step):
            self.wfile.write(data[at:at + step])
            self.wfile.flush()
            time.sleep(0.03)

    def write_chunk(self, data, extension=""):
        self.wfile.write(b"%x%s\r\n" % (len(data), extension.encode("ascii")) + data + b"\r\n")
        self.wfile.flush()

    def chunked(self, query, head):
        self.head(200, [("Transfer-Encoding", "chunked")])
        if head:
            return
        at = 0
        for index, size in enumerate(CHUNK_SIZES):
            data = body(size, at)
            at += size
            if query == "cut" and index == 1:
                self.wfile.write(b"%x\r\n" % size + data[:size // 2])
                self.wfile.flush()
                return
            self.write_chunk(data, ";piece=%d" % index if index == 2 else "")
            time.sleep(0.01)
        self.wfile.write(b"0\r\nX-Trailer: done\r\n\r\n")

    def bad_chunked(self, query, head):
        self.head(200, [("Transfer-Encoding", "chunked")])
        self.write_chunk(body(100))
        self.wfile.write(b"zz\r\n" + body(100) + b"\r\n0\r\n\r\n")

    def reset(self, query, head):
        self.head(200, [("Content-Length", str(RESET_LENGTH))])
        self.wfile.write(body(RESET_SENT))
        self.wfile.flush()
        time.sleep(0.1)
        if query == "clean":
            return
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # Closing the socket object would wait for rfile and wfile, and the
        # server's own shutdown would send a FIN first: close the descriptor.
        os.close(self.connection.detach())

    def stall(self, query, head):
        self.head(200, [("Content-Length", "1000")])
        self.connection.settimeout(60)
        try:
            while self.connection.recv(4096):
                pass
        except OSError:
            pass

    def missing(self, query, head):
        self.simple(404, b"not here\n", head, [("Content-Type", "text/plain")])

    def redirect(self, query, head):
        self.simple(302, b"", head, [("Location", "/pieces")])

    def gzipped(self, query, head):
        flags = query.split("&")
        data = gzip.compress(noise(NOISE_SIZE) if "noise" in flags else gzip_text(), mtime=0)
        if "noise" in flags and "chunked" in flags:
            self.head(200, [("Transfer-Encoding", "chunked"), ("Content-Encoding", "gzip")])
            if not head:
                for at in range(0, len(data), 4096):
                    self.write_chunk(data[at:at + 4096])
                self.wfile.write(b"0\r\n\r\n")
            return
        self.simple(200, data, head, [("Content-Encoding", "gzip")])

    def large(self, query, head):
        flags = query.split("&")
        size = int(next((f[5:] for f in flags if f.startswith("size=")), "0") or "0")
        chunked = "chunked" in flags
        if chunked:
            headers = [("Transfer-Encoding", "chunked")]
        elif "nolength" in flags:
            headers = []
        else:
            headers = [("Content-Length", str(size))]
        self.head(200, headers)
        if head:
            return
        # Body(n) repeats every 251 bytes: one piece serves every offset.
        period = body(251)
        pattern = period * (LARGE_PIECE // 251 + 2)
        for at in range(0, size, LARGE_PIECE):
            n = min(LARGE_PIECE, size - at)
            start = at % 251
            piece = pattern[start:start + n]
            if chunked:
                self.wfile.write(b"%x\r\n" % n + piece + b"\r\n")
            else:
                self.wfile.write(piece)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def gzip_padding(self, query, head):
        flags = query.split("&")
        size = int(next((f[5:] for f in flags if f.startswith("size=")), "0") or "0")
        chunked = "chunked" in flags
        self.head(200, [("Transfer-Encoding", "chunked") if chunked else ("Content-Length", str(size)),
                        ("Content-Encoding", "gzip")])
        if head:
            return
        # Whole blocks in every write, so that one piece serves them all.
        header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"
        blocks = b"\x00\x00\x00\xff\xff" * (LARGE_PIECE // 5)
        at = 0
        while at < size:
            piece = (header + blocks if at == 0 else blocks)[:size - at]
            at += len(piece)
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n" if chunked else piece)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def modified(self, query, head):
        since = self.headers.get("If-Modified-Since")
        if since:
            try:
                fresh = email.utils.parsedate_to_datetime(since) >= \
                    email.utils.parsedate_to_datetime(LAST_MODIFIED)
            except (TypeError, ValueError):
                fresh = False
            if fresh:
                self.head(304, [("Last-Modified", LAST_MODIFIED)])
                return
        self.simple(200, body(MODIFIED_SIZE), head, [("Last-Modified", LAST_MODIFIED)])

    def long_header(self, query, head):
        length = int(query.partition("length=")[2] or "0")
        self.simple(200, b"ok", head, [("X-Long", "a" * length)])

    def raw(self, query, head):
        self.wfile.write(RAW.get(query.partition("case=")[2], b""))

    def log(self, query, head):
        match = query.partition("match=")[2]
        with Handler.log_lock:
            text = "".join(t for t in Handler.seen if match in t.split("\r\n", 1)[0])
        self.simple(200, text.encode("utf-8", "replace"), head, [("Content-Type", "text/plain")])

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, OSError):
            self.close_connection = True


def write_port_file(path, port):
    with open(path + ".tmp", "w") as f:
        f.write("%d\n" % port)
    os.replace(path + ".tmp", path)


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def serve(args):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    write_port_file(args.port_file, server.server_address[1])
    deadline = time.monotonic() + args.limit
    while time.monotonic() < deadline and (not args.watch_pid or alive(args.watch_pid)):
        time.sleep(0.5)
    os._exit(0)


def start(args):
    stop(args, quiet=True)
    log = open(args.port_file + ".log", "w")
    child = subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), "serve", "--port-file", args.port_file,
         "--limit", str(args.limit), "--watch-pid", str(os.getppid())],
        stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    with open(args.port_file + ".pid", "w") as f:
        f.write("%d\n" % child.pid)
    for _ in range(200):
        if os.path.exists(args.port_file):
            print("http test server on port", open(args.port_file).read().strip())
            return 0
        if child.poll() is not None:
            break
        time.sleep(0.05)
    print("http test server did not start; see", args.port_file + ".log", file=sys.stderr)
    return 1


def ours(pid, port_file):
    """True when pid is still the server that `start` made for port_file."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            words = f.read().split(b"\0")
    except OSError:
        return False
    return os.fsencode(os.path.abspath(__file__)) in words and os.fsencode(port_file) in words


def stop(args, quiet=False):
    try:
        pid = int(open(args.port_file + ".pid").read())
        if not ours(pid, args.port_file):
            raise ProcessLookupError
        os.kill(pid, signal.SIGTERM)
    except (OSError, ValueError):
        if not quiet:
            print("no http test server was running", file=sys.stderr)
    for name in (args.port_file, args.port_file + ".pid"):
        try:
            os.remove(name)
        except OSError:
            pass
    return 0


def main():
    parser = argparse.ArgumentParser(description="Loopback HTTP server for the tests.")
    parser.add_argument("mode", choices=("serve", "start", "stop"))
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--limit", type=float, default=3600)
    parser.add_argument("--watch-pid", type=int, default=0)
    args = parser.parse_args()
    args.port_file = os.path.abspath(args.port_file)
    return {"serve": serve, "start": start, "stop": stop}[args.mode](args) or 0


if __name__ == "__main__":
    sys.exit(main())
