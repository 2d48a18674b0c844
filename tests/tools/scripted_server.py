#!/usr/bin/env python3
"""A scripted HTTP server on 127.0.0.1 for fault-injection tests (standard library only).

    scripted_server.py [--port N] [--port-file FILE] [--script FILE] [--tls-cert PEM --tls-key PEM]

It listens on 127.0.0.1 (port 0 picks a free one), writes the port to --port-file once it
listens, and answers every request from its script. Every request that is not a control
request is logged. With --tls-cert and --tls-key it speaks HTTPS with that certificate, and a
second, plain HTTP listener (same script and log) takes the control requests: the port file
then holds "HTTPS_PORT CONTROL_PORT".

Script (JSON):
    {"rules": [RULE, ...], "default": RESPONSE}
RULE: what it matches (every given field must match) and what it answers:
    "method": "GET"                 exact method
    "path": "/bucket/key"           exact path (percent-encoding as sent)
    "path_prefix": "/bucket/"       path starts with this
    "query": {"list-type": "2"}     each query parameter present with this value
                                    (a value of null: present with any value)
    "headers": {"x-amz-copy-source": "..."}  each header present with this value
                                    (case-insensitive name; null: present with any value)
    "body_contains": "text"         the request body contains this text
    "response": RESPONSE            answers every matching request
    "responses": [RESPONSE, ...]    answers successive matching requests in order; when used up
                                    the rule no longer matches (unless "repeat_last": true)
The first rule that matches answers. No rule: "default", else 404 "no scripted answer".
RESPONSE:
    "status": 200, "reason": "OK"
    "headers": {"Name": "value"} or [["Name", "value"], ...]
    "body": "text" | "body_base64": "..." | "body_repeat": ["x", count]
                                    | "body_repeat": ["x", count, "head", "tail"] (the pieces
                                    between a head and a tail: a large document in a short script)
    "content_length": N             the Content-Length sent (default: the body's length;
                                    false: none, the connection is closed after the body)
    "delay": seconds                wait before answering
    "body_delay": seconds           wait between the headers and the body
    "cut_after": N                  send only the first N body bytes, then close the connection
    "stall_after": N                send the first N body bytes, then send nothing more until
                                    the client goes away or the server stops
    "drip": [N, seconds]            send the body N bytes at a time, waiting between pieces
                                    (with "body_repeat" and a large count: an endless drip);
                                    it stops as soon as the client goes away, and the request's
                                    log entry then holds "client_gone": true and "body_sent": N;
                                    it holds "drip_from" and "drip_to", the drip's start and
                                    end (seconds of the epoch)
    "endless": true                 send the body again and again until the client goes away or
                                    the server stops (with "content_length": false)
    "header_repeat": [name, piece, count]  one more header whose value is piece * count
    "numbered": true                every "{n}" in "body" becomes the number of this answer of
                                    its rule, or of the default (1, 2, ...): a fresh token on
                                    every page
    "action": "respond" (default) | "close" (close without an answer) |
              "reset" (abort the connection with a TCP reset) |
              "stall" (read the request, never answer) |
              "raw" (send the body's bytes as the whole answer, no status line or
              headers, then close the connection)

Control requests (path prefix /__control/, never logged):
    PUT  /__control/script    body: the script; replaces the script (the log is kept)
    GET  /__control/log       the log: [{"method", "path", "query", "headers": [[n, v]...],
                              "body_base64", "body" (when it is UTF-8 text)}, ...] in arrival
                              order
    GET  /__control/peak      {"peak": N}: the most requests at once between the end of their
                              reading and the start of their answer ("delay" included)
    POST /__control/reset     clears the log, the script and the peak
    POST /__control/shutdown  stops the server
"""

import argparse
import base64
import json
import os
import select
import socket
import ssl
import struct
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONTROL = "/__control/"


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.rules = []
        self.default = None
        self.used = {}  # rule index -> answers given
        self.log = []
        self.in_flight = 0
        self.peak = 0
        self.stopping = threading.Event()

    def load(self, script):
        if isinstance(script, list):
            script = {"rules": script}
        if not isinstance(script, dict):
            raise ValueError("the script must be an object or a list of rules")
        rules = script.get("rules", [])
        if not isinstance(rules, list):
            raise ValueError("rules must be a list")
        with self.lock:
            self.rules = rules
            self.default = script.get("default")
            self.used = {}

    def reset(self):
        with self.lock:
            self.rules = []
            self.default = None
            self.used = {}
            self.log = []
            self.peak = 0

    def leave(self):
        with self.lock:
            self.in_flight -= 1

    def pick(self, req):
        # Counts the request in flight until leave(), called before its answer starts: a request
        # is counted only while its client is certainly still waiting for it.
        with self.lock:
            req.entry = req.log_entry()
            self.log.append(req.entry)
            self.in_flight += 1
            self.peak = max(self.peak, self.in_flight)
            for i, rule in enumerate(self.rules):
                if not matches(rule, req):
                    continue
                if "responses" in rule:
                    seq = rule["responses"]
                    n = self.used.get(i, 0)
                    if n >= len(seq):
                        if rule.get("repeat_last") and seq:
                            return seq[-1]
                        continue
                    self.used[i] = n + 1
                    return numbered(seq[n], n + 1)
                self.used[i] = self.used.get(i, 0) + 1
                return numbered(rule.get("response", {}), self.used[i])
            if self.default is not None:
                self.used["default"] = self.used.get("default", 0) + 1
                return numbered(self.default, self.used["default"])
        return {"status": 404, "body": "no scripted answer"}


def numbered(resp, n):
    if not resp.get("numbered") or not isinstance(resp.get("body"), str):
        return resp
    return dict(resp, body=resp["body"].replace("{n}", str(n)))


def matches(rule, req):
    if "method" in rule and rule["method"] != req.command:
        return False
    if "path" in rule and rule["path"] != req.req_path:
        return False
    if "path_prefix" in rule and not req.req_path.startswith(rule["path_prefix"]):
        return False
    if "query" in rule:
        params = {}
        for k, v in urllib.parse.parse_qsl(req.req_query, keep_blank_values=True):
            params.setdefault(k, v)
        for k, v in rule["query"].items():
            if k not in params or (v is not None and params[k] != v):
                return False
    if "headers" in rule:
        for k, v in rule["headers"].items():
            got = req.headers.get(k)
            if got is None or (v is not None and got != v):
                return False
    if "body_contains" in rule:
        if rule["body_contains"].encode("utf-8") not in req.req_body:
            return False
    return True


def response_body(resp):
    if "body_base64" in resp:
        return base64.b64decode(resp["body_base64"])
    if "body_repeat" in resp:
        piece, count, *ends = resp["body_repeat"]
        head, tail = (ends + ["", ""])[:2]
        return head.encode("utf-8") + piece.encode("utf-8") * int(count) + tail.encode("utf-8")
    body = resp.get("body", "")
    return body.encode("utf-8") if isinstance(body, str) else bytes(body)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes: without this, each answer waits for the
    # client's delayed acknowledgement (40 ms on loopback).
    disable_nagle_algorithm = True
    server_version = "scripted"
    sys_version = ""

    def log_message(self, fmt, *args):  # quiet
        pass

    def version_string(self):
        return "scripted"

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = bytearray()
            while True:
                line = self.rfile.readline()
                if not line:
                    break
                size = int(line.split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                data += self.rfile.read(size)
                self.rfile.readline()
            return bytes(data)
        n = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(n) if n > 0 else b""

    def log_entry(self):
        entry = {
            "method": self.command,
            "path": self.req_path,
            "query": self.req_query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_base64": base64.b64encode(self.req_body).decode("ascii"),
        }
        # The body as text only when it is UTF-8: a binary body decoded with replacement
        # characters grew about sixfold in the log's JSON, which every read of the log carries.
        try:
            entry["body"] = self.req_body.decode("utf-8")
        except UnicodeDecodeError:
            pass
        return entry

    def handle_one(self):
        path, _, query = self.path.partition("?")
        self.req_path, self.req_query = path, query
        self.req_body = self.read_body()
        if path.startswith(CONTROL):
            return self.control(path[len(CONTROL):])
        state = self.server.state
        resp = state.pick(self)
        try:
            delay = float(resp.get("delay", 0))
            stopped = delay > 0 and state.stopping.wait(delay)
        finally:
            state.leave()
        if stopped:
            self.close_connection = True
            return
        self.play(resp)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = handle_one

    def send_plain(self, status, body, ctype="application/json"):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def control(self, what):
        state = self.server.state
        if what == "script" and self.command in ("PUT", "POST"):
            try:
                state.load(json.loads(self.req_body.decode("utf-8")))
            except (ValueError, UnicodeDecodeError) as e:
                return self.send_plain(400, json.dumps({"error": str(e)}))
            return self.send_plain(200, "{}")
        if what == "log" and self.command == "GET":
            with state.lock:
                text = json.dumps(state.log)
            return self.send_plain(200, text)
        if what == "peak" and self.command == "GET":
            with state.lock:
                text = json.dumps({"peak": state.peak})
            return self.send_plain(200, text)
        if what == "reset" and self.command == "POST":
            state.reset()
            return self.send_plain(200, "{}")
        if what == "shutdown" and self.command == "POST":
            self.close_connection = True
            self.send_plain(200, "{}")
            self.wfile.flush()
            state.stopping.set()
            main_server = getattr(self.server, "main", self.server)
            threading.Thread(target=main_server.shutdown, daemon=True).start()
            return None
        return self.send_plain(404, json.dumps({"error": "unknown control request"}))

    def client_gone(self, seconds):
        # Waits up to `seconds` (less when the server stops); True when the client closed the
        # connection meanwhile. A client sends nothing while its answer comes: anything readable
        # is its end.
        deadline = time.monotonic() + seconds
        while not self.server.state.stopping.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            readable, _, _ = select.select([self.connection], [], [], min(left, 0.2))
            if readable:
                return True
        return False

    def wait_stopped(self):
        # Until the client goes away or the server stops.
        conn = self.connection
        while not self.server.state.stopping.is_set():
            try:
                conn.settimeout(0.2)
                if conn.recv(65536) == b"":
                    break
            except socket.timeout:
                continue
            except OSError:
                break
        self.close_connection = True

    def play(self, resp):
        state = self.server.state
        action = resp.get("action", "respond")
        if action == "close":
            self.close_connection = True
            return
        if action == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            return
        if action == "stall":
            self.wait_stopped()
            return
        if action == "raw":
            self.wfile.write(response_body(resp))
            self.wfile.flush()
            self.close_connection = True
            return
        body = response_body(resp)
        status = int(resp.get("status", 200))
        if "reason" in resp:
            self.send_response_only(status, resp["reason"])
            self.send_header("Server", self.version_string())
            self.send_header("Date", self.date_time_string())
        else:
            self.send_response(status)
        headers = resp.get("headers", {})
        items = headers.items() if isinstance(headers, dict) else headers
        names = set()
        for k, v in items:
            names.add(k.lower())
            self.send_header(k, str(v))
        if "header_repeat" in resp:
            name, piece, count = resp["header_repeat"]
            names.add(name.lower())
            self.send_header(name, str(piece) * int(count))
        length = resp.get("content_length", len(body))
        if length is False:
            self.close_connection = True
        elif "content-length" not in names and "transfer-encoding" not in names:
            self.send_header("Content-Length", str(int(length)))
        self.end_headers()
        self.wfile.flush()
        body_delay = float(resp.get("body_delay", 0))
        if body_delay > 0 and state.stopping.wait(body_delay):
            self.close_connection = True
            return
        if self.command == "HEAD":
            body = b""
        if "cut_after" in resp:
            self.wfile.write(body[: int(resp["cut_after"])])
            self.wfile.flush()
            self.close_connection = True
            return
        if "drip" in resp:
            size, pause = int(resp["drip"][0]), float(resp["drip"][1])
            sent, gone = 0, False
            with state.lock:
                self.entry["drip_from"] = time.time()
            try:
                for i in range(0, len(body), max(1, size)):
                    self.wfile.write(body[i:i + max(1, size)])
                    self.wfile.flush()
                    sent += len(body[i:i + max(1, size)])
                    gone = self.client_gone(pause)
                    if gone or state.stopping.is_set():
                        break
            except OSError:
                gone = True
            with state.lock:
                self.entry["drip_to"] = time.time()
                if gone:
                    self.entry.update(client_gone=True, body_sent=sent)
            self.close_connection = True
            return
        if resp.get("endless"):
            try:
                while body and not state.stopping.is_set():
                    self.wfile.write(body)
                    self.wfile.flush()
            except OSError:
                pass
            self.close_connection = True
            return
        if "stall_after" in resp:
            self.wfile.write(body[: int(resp["stall_after"])])
            self.wfile.flush()
            self.wait_stopped()
            return
        self.wfile.write(body)
        self.wfile.flush()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--script")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    args = ap.parse_args()

    server = Server(("127.0.0.1", args.port), Handler)
    server.state = State()
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            server.state.load(json.load(f))
    port = server.server_address[1]
    ports = f"{port}"
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        control = Server(("127.0.0.1", 0), Handler)
        control.state = server.state
        control.main = server
        threading.Thread(target=control.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
        ports += f" {control.server_address[1]}"
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{ports}\n")
        os.replace(tmp, args.port_file)
    else:
        print(ports, flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    finally:
        server.state.stopping.set()
        server.server_close()


if __name__ == "__main__":
    main()
