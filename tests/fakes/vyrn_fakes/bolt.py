"""A graph server that is busy: it speaks just enough Bolt 5.4 for a client to log in and
create its schema, and then answers every other statement with a transient FAILURE (the
kind a client sends again after a wait) until `--busy-for` seconds have passed since the
first such statement; after that it answers them with no rows.

    python -m vyrn_fakes.bolt [--busy-for SECONDS]

Binds 127.0.0.1 on a free port and writes {"port": N} as its first stdout line; ends
when its stdin closes. Standard library only, in a process of its own (a synchronous
engine call keeps the interpreter lock while it waits)."""

import argparse
import json
import socket
import struct
import sys
import threading
import time

HELLO, GOODBYE, RESET, RUN, PULL, LOGON = 0x01, 0x02, 0x0F, 0x10, 0x3F, 0x6A
SUCCESS, IGNORED, FAILURE = 0x70, 0x7E, 0x7F


def _string(text):
    data = text.encode()
    if len(data) < 16:
        return bytes([0x80 | len(data)]) + data
    return b"\xd1" + struct.pack(">H", len(data)) + data


def _map(entries):
    out = bytes([0xA0 | len(entries)])
    for key, value in entries.items():
        out += _string(key) + value
    return out


def _message(tag, *fields):
    body = bytes([0xB0 | len(fields), tag]) + b"".join(fields)
    return struct.pack(">H", len(body)) + body + b"\x00\x00"


OK = _message(SUCCESS, _map({}))
NO_FIELDS = _message(SUCCESS, _map({"fields": b"\x90"}))
BUSY = _message(FAILURE, _map({
    "code": _string("Neo.TransientError.Transaction.DeadlockDetected"),
    "message": _string("busy: try again")}))


class Busy:
    def __init__(self, seconds):
        self.seconds = seconds
        self.first = None
        self.lock = threading.Lock()

    def now(self):
        with self.lock:
            if self.first is None:
                self.first = time.monotonic()
            return time.monotonic() - self.first < self.seconds


def _read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def _messages(conn):
    while True:
        body = b""
        while True:
            (size,) = struct.unpack(">H", _read_exact(conn, 2))
            if size == 0:
                break
            body += _read_exact(conn, size)
        if body:
            yield body


def serve(conn, busy):
    with conn:
        try:
            _read_exact(conn, 20)  # magic and four proposals
            conn.sendall(b"\x00\x00\x04\x05")
            failed = False
            for body in _messages(conn):
                tag = body[1]
                if tag == GOODBYE:
                    return
                if tag == RESET:
                    failed = False
                    conn.sendall(OK)
                elif failed:
                    conn.sendall(_message(IGNORED))
                elif tag == RUN:
                    if b"CONSTRAINT" not in body and b"INDEX" not in body and busy.now():
                        failed = True
                        conn.sendall(BUSY)
                    else:
                        conn.sendall(NO_FIELDS)
                else:  # HELLO, LOGON, PULL, BEGIN, COMMIT, ROLLBACK
                    conn.sendall(OK)
        except (ConnectionError, OSError):
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--busy-for", type=float, default=3600.0)
    args = parser.parse_args()
    busy = Busy(args.busy_for)
    server = socket.create_server(("127.0.0.1", 0))
    print(json.dumps({"port": server.getsockname()[1]}), flush=True)

    def accept():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=serve, args=(conn, busy), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
