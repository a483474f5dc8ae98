#!/usr/bin/env python3
"""A stand-in for the Anthropic Messages API, enough for Claude Code in print
mode (`claude -p ... --output-format stream-json`) to finish one short task,
and a name server for the host it runs on.

Usage: stand_in_model_api.py --address IP --port N --cert CERT --key KEY
                             --name NAME --log PATH [--dns-port N]

POST /v1/messages is answered as the model would, with server-sent events when
the request asks for a stream and one JSON message otherwise:
  - a request with tools whose last user message carries no tool result gets
    one tool use: the "Bash" tool, a command that shows the agent's user, writes
    hello.txt and reads it back;
  - a request whose last user message carries a tool result gets the final text,
    which repeats the last characters of the API key it was sent, so that the
    record shows the key redacted;
  - any other request (a title, a summary, a quota probe) gets a short text.
POST /v1/messages/count_tokens gets a token count; every other path gets a 404
in the API's error shape. Each request is logged as one JSON line to --log.

With --dns-port, UDP on the same address answers A queries for NAME with the
address, and every other query with NXDOMAIN.
"""
import argparse
import json
import socket
import ssl
import struct
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log_lock = threading.Lock()
args = None


def log(entry):
    entry["time"] = time.time()
    with log_lock, open(args.log, "a") as f:
        f.write(json.dumps(entry) + "\n")


def last_user_has_tool_result(messages):
    for message in reversed(messages):
        if message.get("role") != "user":
            continue
        content = message.get("content")
        return isinstance(content, list) and any(
            isinstance(block, dict) and block.get("type") == "tool_result" for block in content)
    return False


def tool_names(request):
    return [tool.get("name") for tool in request.get("tools") or [] if isinstance(tool, dict)]


def reply_blocks(request, api_key):
    """The content blocks of the answer and its stop reason."""
    messages = request.get("messages") or []
    if last_user_has_tool_result(messages):
        tail = api_key[-6:] if api_key else "none"
        return [{"type": "text", "text": f"Done: hello.txt is written. (I was called with the key {api_key}, "
                 f"ending in {tail}.)"}], "end_turn"
    if "Bash" in tool_names(request):
        command = "id && echo 'written by the stand-in model' > hello.txt && cat hello.txt"
        return [{"type": "text", "text": "I will write hello.txt."},
                {"type": "tool_use", "id": "toolu_" + uuid.uuid4().hex[:24], "name": "Bash",
                 "input": {"command": command, "description": "Write hello.txt"}}], "tool_use"
    return [{"type": "text", "text": "Stand-in reply."}], "end_turn"


def message_object(request, blocks, stop_reason):
    return {"id": "msg_" + uuid.uuid4().hex[:24], "type": "message", "role": "assistant",
            "model": request.get("model", "stand-in"), "content": blocks, "stop_reason": stop_reason,
            "stop_sequence": None, "usage": {"input_tokens": 42, "output_tokens": 17,
                                             "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0}}


def sse_events(message):
    """The message as the stream of events the API sends for it."""
    head = dict(message, content=[], stop_reason=None, usage=dict(message["usage"], output_tokens=1))
    events = [("message_start", {"type": "message_start", "message": head})]
    for index, block in enumerate(message["content"]):
        if block["type"] == "text":
            events.append(("content_block_start", {"type": "content_block_start", "index": index,
                                                   "content_block": {"type": "text", "text": ""}}))
            events.append(("content_block_delta", {"type": "content_block_delta", "index": index,
                                                   "delta": {"type": "text_delta", "text": block["text"]}}))
        else:
            events.append(("content_block_start", {"type": "content_block_start", "index": index,
                                                   "content_block": dict(block, input={})}))
            events.append(("content_block_delta", {"type": "content_block_delta", "index": index,
                                                   "delta": {"type": "input_json_delta",
                                                             "partial_json": json.dumps(block["input"])}}))
        events.append(("content_block_stop", {"type": "content_block_stop", "index": index}))
    events.append(("message_delta", {"type": "message_delta",
                                     "delta": {"stop_reason": message["stop_reason"], "stop_sequence": None},
                                     "usage": {"output_tokens": message["usage"]["output_tokens"]}}))
    events.append(("message_stop", {"type": "message_stop"}))
    return "".join(f"event: {name}\ndata: {json.dumps(data)}\n\n" for name, data in events).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *values):  # the JSON log says it all
        pass

    def send(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("request-id", "req_" + uuid.uuid4().hex[:24])
        self.end_headers()
        self.wfile.write(body)

    def error(self, status, kind, message):
        self.send(status, json.dumps({"type": "error", "error": {"type": kind, "message": message}}).encode())

    def read_json(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            value = json.loads(raw or b"{}")
            return value if isinstance(value, dict) else None
        except ValueError:
            return None

    def do_POST(self):
        path = self.path.split("?", 1)[0]
        request = self.read_json()
        entry = {"method": "POST", "path": self.path, "user_agent": self.headers.get("User-Agent", "")}
        if request is None:
            log(entry | {"status": 400})
            return self.error(400, "invalid_request_error", "the body is not a JSON object")
        if path == "/v1/messages/count_tokens":
            log(entry | {"status": 200})
            return self.send(200, json.dumps({"input_tokens": 42}).encode())
        if path != "/v1/messages":
            log(entry | {"status": 404})
            return self.error(404, "not_found_error", f"no route for POST {path}")
        api_key = self.headers.get("x-api-key") or ""
        if not api_key and self.headers.get("Authorization", "").startswith("Bearer "):
            api_key = self.headers["Authorization"][len("Bearer "):]
        if not api_key:
            log(entry | {"status": 401})
            return self.error(401, "authentication_error", "no API key")
        blocks, stop_reason = reply_blocks(request, api_key)
        message = message_object(request, blocks, stop_reason)
        stream = bool(request.get("stream"))
        log(entry | {"status": 200, "model": request.get("model"), "stream": stream, "tools": len(tool_names(request)),
                     "reply": [b["type"] for b in blocks]})
        if stream:
            self.send(200, sse_events(message), "text/event-stream")
        else:
            self.send(200, json.dumps(message).encode())

    def other(self, method):
        log({"method": method, "path": self.path, "status": 404, "user_agent": self.headers.get("User-Agent", "")})
        if method == "HEAD":
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.error(404, "not_found_error", f"no route for {method} {self.path.split('?', 1)[0]}")

    def do_GET(self):
        self.other("GET")

    def do_HEAD(self):
        self.other("HEAD")

    def do_PUT(self):
        self.other("PUT")

    def do_DELETE(self):
        self.other("DELETE")


def dns_reply(query, name, address):
    """The answer to one query datagram, or None for one that is not a query."""
    if len(query) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", query[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    labels, at = [], 12
    while at < len(query) and query[at] != 0:
        length = query[at]
        if length & 0xC0 or at + 1 + length > len(query):
            return None
        labels.append(query[at + 1:at + 1 + length].decode("latin-1").lower())
        at += 1 + length
    if at + 5 > len(query):
        return None
    qtype = struct.unpack("!H", query[at + 1:at + 3])[0]
    question = query[12:at + 5]
    found = ".".join(labels) == name
    answers = b""
    if found and qtype == 1:
        answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(address)
    rcode = 0 if found else 3
    header = struct.pack("!HHHHHH", ident, 0x8180 | rcode, 1, 1 if answers else 0, 0, 0)
    return header + question + answers


def serve_dns(address, port, name):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, port))
    while True:
        query, peer = sock.recvfrom(4096)
        reply = dns_reply(query, name, address)
        if reply:
            sock.sendto(reply, peer)


def main():
    global args
    parser = argparse.ArgumentParser()
    for option in ("--address", "--cert", "--key", "--name", "--log"):
        parser.add_argument(option, required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--dns-port", type=int)
    args = parser.parse_args()
    if args.dns_port:
        threading.Thread(target=serve_dns, args=(args.address, args.dns_port, args.name.lower()), daemon=True).start()
    server = ThreadingHTTPServer((args.address, args.port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("listening", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
