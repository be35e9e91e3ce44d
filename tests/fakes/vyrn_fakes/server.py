"""The HTTP server, the scripting rules, the request log and the control channel.

Services plug in as modules with a ROUTES list (see openai.py). A request is answered by
the first route whose method and path pattern match; a scripted rule, chosen by what the
request holds (never by the order of arrival), can delay the reply or replace parts of it.
"""

import argparse
import base64
import json
import re
import select
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import cohere, openai, upstash
from .common import BadRequest, Reply, Request, json_reply

# Every service module whose routes the server answers, in the order they are tried.
SERVICES = [upstash, openai, cohere]


def _as_list(value):
    if value is None:
        return []
    return value if isinstance(value, list) else [value]


class State:
    """Everything the tests script and read; shared by all request threads."""

    def __init__(self):
        self.cond = threading.Condition()
        self.reset()

    def reset(self):
        with self.cond:
            self.rules = []
            self.log = []
            self.embedding_table = {}
            self.dims = 8
            self.counter = 0
            # Room for services that keep data between requests.
            self.stores = {}
            self.cond.notify_all()

    def next_number(self):
        with self.cond:
            self.counter += 1
            return self.counter

    # ---- rules ----

    def find_rule(self, route, request):
        with self.cond:
            rules = list(self.rules)
        for rule in rules:
            if _rule_matches(rule.get("match", {}), route, request):
                return rule
        return None

    # ---- request log ----

    def log_start(self, request, client_port, route):
        try:
            text = request.body.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        entry = {
            "method": request.method,
            "path": request.path,
            "route": route.name if route else None,
            "headers": request.headers,
            "body": text,
            "body_b64": base64.b64encode(request.body).decode("ascii"),
            "client_port": client_port,
            "started": time.monotonic(),
            "ended": None,
            "status": None,
            "aborted": False,
        }
        with self.cond:
            entry["seq"] = len(self.log)
            self.log.append(entry)
            self.cond.notify_all()
        return entry

    def log_end(self, entry, status=None, aborted=False):
        with self.cond:
            entry["ended"] = time.monotonic()
            entry["status"] = status
            entry["aborted"] = aborted
            self.cond.notify_all()

    def snapshot(self):
        with self.cond:
            return [dict(e) for e in self.log]

    def wait(self, count, what, timeout):
        def reached():
            if what == "started":
                n = len(self.log)
            elif what == "ended":
                n = sum(1 for e in self.log if e["ended"] is not None)
            elif what == "aborted":
                n = sum(1 for e in self.log if e["aborted"])
            else:
                raise ValueError(f"unknown state to wait for: {what}")
            return n >= count

        with self.cond:
            return self.cond.wait_for(reached, timeout)

    # ---- embeddings ----

    def embedding_of(self, text, dims=None):
        with self.cond:
            if text in self.embedding_table:
                return list(self.embedding_table[text])
            dims = dims or self.dims
        return openai.derived_embedding(text, dims)


def _rule_matches(match, route, request):
    if "route" in match and (route is None or match["route"] != route.name):
        return False
    if "method" in match and match["method"] != request.method:
        return False
    if "path" in match and not re.search(match["path"], request.path):
        return False
    for needle in _as_list(match.get("body_contains")):
        if needle.encode("utf-8") not in request.body:
            return False
    if match.get("blank_input") and not openai.has_blank_input(request):
        return False
    needles = _as_list(match.get("text_contains"))
    if needles:
        if route is None:
            return False
        text = route.text_of(request)
        if any(n not in text for n in needles):
            return False
    for name, value in (match.get("headers") or {}).items():
        if request.header(name) != value:
            return False
    return True


def _find_route(method, path):
    for service in SERVICES:
        for route in service.ROUTES:
            if route.method == method and route.pattern.search(path):
                return route
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive
    disable_nagle_algorithm = True  # headers and body leave at once
    server_version = "vyrn-fake/1"
    sys_version = ""

    def log_message(self, format, *args):  # quiet: the request log is the record
        pass

    def do_POST(self):
        self._dispatch()

    def do_GET(self):
        self._dispatch()

    def do_PUT(self):
        self._dispatch()

    def do_DELETE(self):
        self._dispatch()

    def _read_body(self):
        if (self.headers.get("Transfer-Encoding") or "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _client_gone_within(self, seconds):
        """Sleeps up to `seconds`; True as soon as the client closes its connection."""
        deadline = time.monotonic() + seconds
        sock = self.connection
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            step = min(left, 0.02)
            if isinstance(sock, ssl.SSLSocket):
                time.sleep(step)
                continue
            readable, _, _ = select.select([sock], [], [], step)
            if readable:
                try:
                    if sock.recv(1, socket.MSG_PEEK) == b"":
                        return True
                except OSError:
                    return True
                time.sleep(step)

    def _dispatch(self):
        state = self.server.state
        request = Request(self.command, self.path, [[k, v] for k, v in self.headers.items()],
                          self._read_body())
        route = _find_route(self.command, self.path)
        entry = state.log_start(request, self.client_address[1], route)
        rule = state.find_rule(route, request)
        spec = (rule or {}).get("reply", {})

        delay = spec.get("delay_ms", 0) / 1000.0
        if delay and self._client_gone_within(delay):
            self.close_connection = True
            state.log_end(entry, aborted=True)
            return

        try:
            reply = _build_reply(state, route, request, spec)
        except BadRequest as error:
            reply = json_reply({"error": {"message": str(error)}}, 400)
        except Exception as error:  # a fault of the stand-in itself: show it loudly
            print(f"fake service error: {error!r}", file=sys.stderr, flush=True)
            reply = Reply(500, f"fake service error: {error!r}".encode(), "text/plain")

        if spec.get("close"):
            self.close_connection = True
            state.log_end(entry, aborted=True)
            return
        # Logged before the reply leaves: a client holding its reply finds it in the log.
        state.log_end(entry, status=reply.status)
        try:
            self.send_response(reply.status)
            for name, value in reply.headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(reply.body)))
            self.end_headers()
            self.wfile.write(reply.body)
            self.wfile.flush()
        except OSError:
            self.close_connection = True
            state.log_end(entry, aborted=True)


def _echo_headers(request, form):
    """What some gateways answer a request they refuse with: its headers repeated, as
    "Name: value" lines ("text") or inside a JSON error object (true or "json")."""
    if form == "text":
        lines = "".join(f"{name}: {value}\n" for name, value in request.headers)
        return Reply(401, ("request refused; headers received:\n" + lines).encode("utf-8"),
                     "text/plain")
    return json_reply({"error": {"message": "request refused",
                                 "headers": dict(request.headers)}}, 401)


def _build_reply(state, route, request, spec):
    if "body_b64" in spec:
        reply = Reply(200, base64.b64decode(spec["body_b64"]), "text/plain")
    elif "body" in spec:
        reply = Reply(200, spec["body"].encode("utf-8"), "text/plain")
    elif "json" in spec:
        reply = json_reply(spec["json"])
    elif spec.get("echo_headers"):
        reply = _echo_headers(request, spec["echo_headers"])
    elif route is None:
        reply = json_reply({"error": {"message": f"no route for {request.method} {request.path}"}},
                           404)
    else:
        reply = route.handler(state, request, spec)
    if "status" in spec:
        reply.status = int(spec["status"])
    if "content_type" in spec:
        content_type = spec["content_type"]  # null: no Content-Type header at all
        reply.headers = [h for h in reply.headers if h[0].lower() != "content-type"]
        if content_type:
            reply.headers.insert(0, ["Content-Type", content_type])
    for name, value in (spec.get("headers") or {}).items():
        reply.headers.append([name, value])
    return reply


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # The standard library's queue of 5 drops further simultaneous connections at the
    # TCP level; the clients under test set no time-out and would wait for good.
    request_queue_size = 1024

    def __init__(self, state, tls_context=None):
        self.state = state
        self.tls_context = tls_context
        super().__init__(("127.0.0.1", 0), Handler)

    def finish_request(self, request, client_address):
        if self.tls_context is None:
            return super().finish_request(request, client_address)
        try:
            tls = self.tls_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return  # the client refused the handshake (a test of certificate checks)
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            tls.close()


def _command(state, command):
    name = command.get("cmd")
    if name == "reset":
        state.reset()
        return {"ok": True}
    if name == "script":
        rules = command.get("rules", [])
        with state.cond:
            state.rules = list(rules)
        return {"ok": True}
    if name == "embeddings":
        with state.cond:
            state.embedding_table.update(command.get("table", {}))
            if "dims" in command:
                state.dims = int(command["dims"])
        return {"ok": True}
    if name == "requests":
        return {"ok": True, "requests": state.snapshot()}
    if name == "wait":
        reached = state.wait(int(command.get("count", 1)), command.get("state", "started"),
                             command.get("timeout_ms", 10000) / 1000.0)
        return {"ok": reached, "requests": state.snapshot()}
    for service in SERVICES:
        handler = getattr(service, "COMMANDS", {}).get(name)
        if handler:
            return handler(state, command)
    return {"ok": False, "error": f"unknown command: {name}"}


def main(argv):
    parser = argparse.ArgumentParser(description="scripted stand-ins for cloud APIs")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args(argv)

    tls_context = None
    if args.tls_cert:
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(args.tls_cert, args.tls_key)

    state = State()
    server = Server(state, tls_context)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    print(json.dumps({"port": server.server_address[1]}), flush=True)

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            answer = _command(state, json.loads(line))
        except Exception as error:  # a malformed command must not stop the server
            answer = {"ok": False, "error": repr(error)}
        print(json.dumps(answer), flush=True)

    server.shutdown()
    server.server_close()
    return 0
