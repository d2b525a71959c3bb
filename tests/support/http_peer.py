#!/usr/bin/env python3
"""A scripted HTTP/1.1 server for the tests, on 127.0.0.1 and a port the system picks: the
control plane of the HTTP client and enrollment tests, and the release host of the update tests.

Usage: http_peer.py SCRIPT.json

The script is a JSON object:
  "tls":    {"cert": PATH, "key": PATH}   serve HTTPS with this certificate (optional)
  "routes": {PATH: REPLY, ...}            the reply for a request path (query included)
  "routes_file": PATH                     a JSON file of such routes, read anew for every
                                          request (a test rewrites it while the server runs);
                                          used instead of "routes" when given
  "default": REPLY                        the reply for every other path

A REPLY is an object:
  "status"   number (200)
  "headers"  [[name, value], ...]         sent as given
  "body"     text (UTF-8), or "body_b64" base64, or "fill": [byte, count], or "file": a file
             whose bytes are the body, or "repeat": [text, count], the text that many times
             (count -1: without end, until the client stops reading; no Content-Length)
  "length"   "exact" (default: Content-Length of the body), "none" (no Content-Length, body
             ends with the connection), "chunked", or a number announced regardless of the body
  "trailers" [[name, value], ...]         with "chunked": trailer lines after the last chunk
  "stall"    true: send the head (and any body) and then send nothing more, keeping the
             connection open until the client leaves
  "hold"     true: send no reply at all, keeping the connection open until the client leaves
  "header_flood" true: after the status line, header lines without end (up to 256 MiB)
  "flood"    true: after the head, send "x" bytes (up to 256 MiB) until the client leaves

Prints "listening 1: PORT" once ready, then "request N: " + JSON {"method", "target",
"version", "headers": [[n, v]...], "body_b64"} for the Nth request, and "closed N: " when a
stalled or flooded reply was left by its client. A CONNECT (the server used as a proxy) is
recorded like any request, its target being "host:port", and answered from the routes when one
names that target, otherwise refused with 502.
"""

import base64
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import urllib.parse

with open(sys.argv[1], encoding="utf-8") as f:
    SCRIPT = json.load(f)

OUT = threading.Lock()
COUNTS = {}


def emit(kind, payload=""):
    """Writes "KIND N: PAYLOAD", N counting the lines of that kind from 1."""
    with OUT:
        COUNTS[kind] = COUNTS.get(kind, 0) + 1
        sys.stdout.write("%s %d: %s\n" % (kind, COUNTS[kind], payload))
        sys.stdout.flush()


def route_for(target):
    """The route for a request target; None when there is none."""
    if "routes_file" in SCRIPT:
        with open(SCRIPT["routes_file"], encoding="utf-8") as f:
            routes = json.load(f)
    else:
        routes = SCRIPT.get("routes", {})
    if target in routes:
        return routes[target]
    # A proxied request names the absolute URL: match on its path too.
    if "://" in target:
        parts = urllib.parse.urlsplit(target)
        path = (parts.path or "/") + ("?" + parts.query if parts.query else "")
        if path in routes:
            return routes[path]
    return None


def reply_for(target):
    route = route_for(target)
    if route is not None:
        return route
    return SCRIPT.get("default", {"status": 404, "body": "no route"})


def body_of(reply):
    """The body's bytes; None for a body without end."""
    if "body_b64" in reply:
        return base64.b64decode(reply["body_b64"])
    if "fill" in reply:
        byte, count = reply["fill"]
        return bytes([byte]) * count
    if "file" in reply:
        with open(reply["file"], "rb") as f:
            return f.read()
    if "repeat" in reply:
        text, count = reply["repeat"]
        return text.encode("utf-8") * count if count >= 0 else None
    return reply.get("body", "").encode("utf-8")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        emit("request", json.dumps({
            "method": self.command,
            "target": self.path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_b64": base64.b64encode(body).decode("ascii"),
        }))

    def do_CONNECT(self):
        self.record()
        route = route_for(self.path)
        self.answer(route if route is not None else {"status": 502})

    def handle_one(self):
        self.record()
        self.answer(reply_for(self.path))

    def answer(self, reply):
        if reply.get("hold"):
            # No answer at all: wait for the client to leave.
            try:
                self.connection.settimeout(60)
                while self.connection.recv(65536):
                    pass
            except OSError:
                pass
            emit("closed")
            self.close_connection = True
            return
        data = body_of(reply)
        self.send_response_only(reply.get("status", 200))
        for name, value in reply.get("headers", []):
            self.send_header(name, value)
        if reply.get("header_flood"):
            try:
                line = b"X-Flood: " + b"y" * 1000 + b"\r\n"
                self.flush_headers()
                for _ in range(262144):
                    self.wfile.write(line)
            except OSError:
                pass
            emit("closed")
            self.close_connection = True
            return
        mode = reply.get("length", "exact")
        if reply.get("flood") or data is None:
            mode = "none"
        if mode == "exact":
            self.send_header("Content-Length", str(len(data)))
        elif mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        elif isinstance(mode, int):
            self.send_header("Content-Length", str(mode))
        if mode == "none":
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        try:
            if mode == "chunked":
                for i in range(0, len(data), 4096):
                    part = data[i:i + 4096]
                    self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
                self.wfile.write(b"0\r\n")
                for name, value in reply.get("trailers", []):
                    self.wfile.write(("%s: %s\r\n" % (name, value)).encode("utf-8"))
                self.wfile.write(b"\r\n")
            elif data is None:
                text = reply["repeat"][0].encode("utf-8")
                chunk = text * max(1, 65536 // max(1, len(text)))
                while True:
                    self.wfile.write(chunk)
            else:
                self.wfile.write(data)
            self.wfile.flush()
            if reply.get("flood"):
                chunk = b"x" * 65536
                for _ in range(4096):
                    self.wfile.write(chunk)
                self.wfile.flush()
            if reply.get("stall"):
                self.connection.settimeout(60)
                while self.connection.recv(65536):
                    pass
                emit("closed")
                self.close_connection = True
        except (BrokenPipeError, ConnectionResetError, socket.timeout, ssl.SSLError, OSError):
            emit("closed")
            self.close_connection = True

    do_GET = handle_one
    do_POST = handle_one
    do_PUT = handle_one
    do_HEAD = handle_one


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    tls = SCRIPT.get("tls")
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(tls["cert"], tls["key"])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    # The test kills the peer when it is done; one it forgot ends by itself.
    threading.Timer(300, lambda: os._exit(0)).start()
    emit("listening", str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main()
