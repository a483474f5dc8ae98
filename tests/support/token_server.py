#!/usr/bin/env python3
"""A registry token service for tests, on 127.0.0.1.

Usage: token_server.py KEY_PEM CERT_PEM ISSUER REQUEST_LOG

Answers GET /token?scope=repository:<name>:<actions>&service=<svc> with
{"token": <JWT>}, an RS256 token signed with KEY_PEM (through the openssl
command) that carries CERT_PEM in its "x5c" header, so a registry configured with
that certificate as its root bundle accepts it. Every request's raw path is
appended to REQUEST_LOG, one per line. The chosen port is printed on standard
output once the server listens.
"""
import base64
import json
import subprocess
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

KEY, CERT, ISSUER, LOG = sys.argv[1:5]


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def cert_der_b64():
    pem = open(CERT).read()
    body = pem.split("-----BEGIN CERTIFICATE-----")[1].split("-----END CERTIFICATE-----")[0]
    return "".join(body.split())


def make_token(service, scopes):
    access = []
    for scope in scopes:
        parts = scope.split(":")
        if len(parts) >= 3:
            access.append({"type": parts[0], "name": ":".join(parts[1:-1]),
                           "actions": parts[-1].split(",")})
    now = int(time.time())
    header = {"alg": "RS256", "typ": "JWT", "x5c": [cert_der_b64()]}
    claims = {"iss": ISSUER, "sub": "test", "aud": service, "exp": now + 600,
              "nbf": now - 60, "iat": now, "jti": str(now), "access": access}
    signing_input = (b64url(json.dumps(header).encode()) + "." +
                     b64url(json.dumps(claims).encode())).encode()
    sig = subprocess.run(["openssl", "dgst", "-sha256", "-sign", KEY], input=signing_input,
                         capture_output=True, check=True).stdout
    return signing_input.decode() + "." + b64url(sig)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(LOG, "a") as log:
            log.write(self.path + "\n")
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        token = make_token(query.get("service", [""])[0], query.get("scope", []))
        body = json.dumps({"token": token}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
