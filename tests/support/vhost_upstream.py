#!/usr/bin/env python3
"""A plain-HTTP server of several sites on one address, for the egress proxy
tests, that reads requests as leniently as real servers do and records which
site each one reached.

Usage: vhost_upstream.py [--rfc3986] ADDRESS LOG [PORT]

Like real servers it skips blank lines and blanks before a request line, takes
methods of any length and letter case, reads the scheme of an absolute target
in any case (and lets its host pick the site over the Host header), ignores
Upgrade, reads Content-Length and chunked bodies, and serves pipelined requests
on a kept-alive connection until the client ends it. The site is the host of an
absolute target, else the first Host header's, lower-cased, its port dropped.
Lenient by default, it takes an authority's host as what precedes its last
colon; with --rfc3986 it reads each authority as that RFC does (and as Go's
net/url does): userinfo up to the last "@" dropped, then a bracketed IPv6
literal or a name up to the first colon, then the port.

Each request gets 200 with the body "site <site> <path>\n"; before the answer
goes out the line "<site> <METHOD> <path> <body length>" is appended to LOG.
The port (PORT, else one the system picks) is printed on standard output as
one line once it listens.
"""
import re
import socketserver
import sys
import threading

log_lock = threading.Lock()
ABSOLUTE = re.compile(rb"^[A-Za-z][A-Za-z0-9+.-]*://([^/?#]*)(.*)$")


RFC3986 = sys.argv[1] == "--rfc3986"
if RFC3986:
    del sys.argv[1]


def site_of(authority):
    host = authority.decode("latin-1").lower()
    if RFC3986:
        host = host.rpartition("@")[2]
    if host.startswith("["):
        return host[: host.find("]") + 1]
    if RFC3986:
        return host.partition(":")[0]
    return host.rsplit(":", 1)[0] if ":" in host else host


class Handler(socketserver.StreamRequestHandler):
    def read_body(self, headers):
        if b"chunked" in headers.get(b"transfer-encoding", b"").lower():
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline().strip():
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(headers.get(b"content-length", b"0").strip() or b"0"))

    def handle(self):
        try:
            while self.serve_one():
                pass
        except (OSError, ValueError):
            pass

    def serve_one(self):
        line = b""
        while not line.strip():
            line = self.rfile.readline()
            if not line:
                return False
        parts = line.split()
        if len(parts) < 2:
            return False
        method, target = parts[0].upper(), parts[1]
        headers = {}
        while True:
            header = self.rfile.readline()
            if not header.strip():
                break
            name, _, value = header.partition(b":")
            headers.setdefault(name.strip().lower(), value.strip())
        absolute = ABSOLUTE.match(target)
        if absolute:
            site, path = site_of(absolute.group(1)), absolute.group(2) or b"/"
        else:
            site, path = site_of(headers.get(b"host", b"")), target
        body = self.read_body(headers)
        path = path.decode("latin-1")
        with log_lock, open(sys.argv[2], "a") as log:
            log.write(f"{site} {method.decode('latin-1')} {path} {len(body)}\n")
        reply = f"site {site} {path}\n".encode()
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(reply) + reply)
        self.wfile.flush()
        return True


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server((sys.argv[1], int(sys.argv[3]) if len(sys.argv) > 3 else 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
