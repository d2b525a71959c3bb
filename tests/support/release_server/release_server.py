#!/usr/bin/env python3
"""A release host for the self-update tests: serves a manifest and artifacts as each test says.

Usage: release_server.py ROUTES [--tls CERT KEY]

Listens on 127.0.0.1 (a free port), prints "port N" on standard output once it accepts
connections, and answers GET requests from ROUTES, a JSON object of path to route that is read
anew for every request (tests rewrite it while the server runs). Every request is announced on
standard output as "request N GET /path" (N counting from 1) before it is answered.

A route:
  "status":  the status code (default 200)
  "body":    the body text, or
  "file":    a file whose bytes are the body, or
  "repeat":  [text, count] the text that many times; count -1 repeats it without end
  "length":  the Content-Length sent: "auto" (default, the body's), an integer (sent as is,
             whatever the body), or null (none: the body ends when the connection closes)
  "hold":    true: read the request and never answer (until the client goes away)
An unknown path is a 404. A CONNECT (the server used as a proxy) is announced as
"request N CONNECT host:port" and refused with 502.
"""
import json
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    routes_path = ""
    count = 0
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def do_CONNECT(self):
        # Seen only when a client is sent here as its proxy: the target is announced and refused.
        with Handler.lock:
            Handler.count += 1
            print("request %d CONNECT %s" % (Handler.count, self.path), flush=True)
        self.send_response(502)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        with Handler.lock:
            Handler.count += 1
            print("request %d GET %s" % (Handler.count, self.path), flush=True)
        with open(self.routes_path) as f:
            routes = json.load(f)
        route = routes.get(self.path)
        if route is None:
            route = {"status": 404, "body": "not found"}
        if route.get("hold"):
            # Wait until the client closes its end.
            self.connection.settimeout(None)
            while self.connection.recv(1024):
                pass
            return
        body_text = route.get("body")
        chunks = None
        if "file" in route:
            with open(route["file"], "rb") as f:
                body = f.read()
        elif "repeat" in route:
            text, count = route["repeat"]
            if count >= 0:
                body = text.encode() * count
            else:
                body = None
                chunks = text.encode() * max(1, 65536 // max(1, len(text)))
        else:
            body = (body_text or "").encode()
        self.send_response(route.get("status", 200))
        length = route.get("length", "auto")
        if length == "auto":
            if body is not None:
                self.send_header("Content-Length", str(len(body)))
            else:
                length = None
        elif length is not None:
            self.send_header("Content-Length", str(length))
        if length is None:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        try:
            if body is not None:
                self.wfile.write(body)
            else:
                # Without end: only a client that stops reading ends this.
                while True:
                    self.wfile.write(chunks)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True


def main():
    args = sys.argv[1:]
    Handler.routes_path = args[0]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(args) >= 4 and args[1] == "--tls":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args[2], args[3])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
