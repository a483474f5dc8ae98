#!/usr/bin/env python3
"""An upstream for the egress proxy tests: a threaded HTTP server on ADDRESS.

Usage: egress_upstream.py ADDRESS [CERT KEY]

With CERT and KEY it speaks HTTPS. Every GET is answered with 200 and the body
"hello from upstream <path>\n". A GET of "/together/<n>/..." is answered only
once n requests of that same path are waiting (clients that must be running at
the same time). A POST is answered with 200 and its own body (read to the end
of input when it gives no length). The chosen port is printed on standard
output as one line once the server listens.
"""
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


barriers = {}
barriers_lock = threading.Lock()


def wait_for_company(path):
    parts = path.split("/")
    if len(parts) < 3 or parts[1] != "together" or not parts[2].isdigit():
        return
    with barriers_lock:
        barrier = barriers.setdefault(path, threading.Barrier(int(parts[2])))
    barrier.wait(timeout=60)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        wait_for_company(self.path)
        body = f"hello from upstream {self.path}\n".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        # Without a length the body ends where the client stops sending.
        length = self.headers["Content-Length"]
        body = self.rfile.read(int(length)) if length else self.rfile.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer((sys.argv[1], 0), Handler)
server.daemon_threads = True
if len(sys.argv) == 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
