#!/usr/bin/env python3
"""A small HTTP server on 127.0.0.1 that answers from a table of routes.

Usage: fixture_http_server.py ROUTES_JSON REQUEST_LOG

The routes file is read again on every request, so a test can change the answers
while the server runs. It maps a request path (query string included when the
route names one, else matched without it) to:
  {"status": 200, "headers": {"Name": "value"}, "body": "text" | "body_file": path,
   "chunk_delay": seconds between 64 KiB chunks,
   "auth": {"expect": "Bearer x", <a route of its own>}}
A route with "auth" answers with that inner route unless the request's
Authorization header is exactly "expect".
Unknown paths get 404. Every request is appended to REQUEST_LOG as one JSON line
{"path": ..., "headers": {lower-case name: value}}. The chosen port is printed on
standard output as one line once the server listens.
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROUTES, LOG = sys.argv[1], sys.argv[2]
log_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with log_lock, open(LOG, "a") as log:
            headers = {k.lower(): v for k, v in self.headers.items()}
            log.write(json.dumps({"path": self.path, "headers": headers}) + "\n")
        with open(ROUTES) as f:
            routes = json.load(f)
        route = routes.get(self.path) or routes.get(self.path.split("?", 1)[0])
        if route is None:
            route = {"status": 404, "body": "not found"}
        auth = route.get("auth")
        if auth is not None and self.headers.get("Authorization") != auth.get("expect"):
            route = auth
        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode()
        self.send_response(route.get("status", 200))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        delay = route.get("chunk_delay", 0)
        step = 65536
        try:
            for i in range(0, len(body), step):
                self.wfile.write(body[i:i + step])
                if delay:
                    self.wfile.flush()
                    time.sleep(delay)
        except (BrokenPipeError, ConnectionResetError):
            pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
