"""An installed _vyrn and Python's sqlite3 on one history file in one process.

A PyAsyncMemoryEngine adds memories (raw adds, IN_FLIGHT at a time, embeddings from the
stand-ins of tests/fakes) for SECONDS while another thread of the same process opens the
history file with sqlite3, counts its rows and closes it, over and over. SQLite's POSIX
locks are per process: two copies of SQLite in one process drop each other's locks when
one of them closes its descriptor of the file, and the file ends up corrupt. With the
module bound to the process's one libsqlite3.so.0 (the one `_sqlite3` uses) nothing fails:
every add succeeds, every sampled history() holds exactly the ADD it wrote, the row count
matches and `pragma integrity_check` says "ok".

Usage: python shared_sqlite.py [SECONDS]   (run outside the checkout, like smoke.py)
"""
import asyncio
import collections
import gc
import json
import os
import sqlite3
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "fakes"))

import _vyrn  # noqa: E402
from vyrn_fakes.client import FakeServices  # noqa: E402

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
IN_FLIGHT = 20
SAMPLES = 300


def sqlite_libraries():
    """The files of the SQLite libraries mapped into this process."""
    with open("/proc/self/maps") as maps:
        files = {line.split()[-1] for line in maps if len(line.split()) >= 6}
    return sorted(f for f in files if os.path.basename(f).startswith("libsqlite3"))


def reader(path, stop, reads, errors):
    """Python's sqlite3 on the engine's file: connect, count, close, until told to stop."""
    while not stop.is_set():
        try:
            connection = sqlite3.connect(path)
            try:
                connection.execute("select count(*) from memory_history").fetchone()
            finally:
                connection.close()
            reads[0] += 1
        except sqlite3.Error as error:
            errors[f"reader: {error}"] += 1


async def write(engine, deadline, errors):
    """IN_FLIGHT raw adds at a time until the deadline; {memory id: text} of those added."""
    added = {}
    serial = 0

    async def one(text):
        try:
            result = await engine.add([("user", text)], user_id="u", infer=False)
            [item] = result.results
            added[item.id] = text
        except Exception as error:  # every engine error is a failure of this check
            errors[f"add: {error}"] += 1

    pending = set()
    while time.monotonic() < deadline or pending:
        while time.monotonic() < deadline and len(pending) < IN_FLIGHT:
            serial += 1
            pending.add(asyncio.ensure_future(one(f"memory number {serial}")))
        _, pending = await asyncio.wait(pending, return_when=asyncio.FIRST_COMPLETED)
    return added


async def sample_histories(engine, added, errors):
    ids = sorted(added)
    step = max(1, len(ids) // SAMPLES)
    wrong = []
    for memory_id in ids[::step]:
        try:
            events = await engine.history(memory_id)
        except Exception as error:
            errors[f"history: {error}"] += 1
            continue
        got = [(e.memory_id, e.action, e.old_value, e.new_value) for e in events]
        if got != [(memory_id, "ADD", None, added[memory_id])]:
            wrong.append((memory_id, got))
    return len(ids[::step]), wrong


async def scenario(services, path):
    base = services.base_url + "/v1"
    config = json.dumps({
        "llm": {"base_url": base, "api_key": "k", "model": "chat-model"},
        "embedding": {"base_url": base, "api_key": "k", "model": "embed-model", "dims": 8},
        "vector": {"dims": 8},
        "history": {"db_path": path},
    })
    engine = await _vyrn.PyAsyncMemoryEngine.create(config)
    errors = collections.Counter()
    reads = [0]
    stop = threading.Event()
    thread = threading.Thread(target=reader, args=(path, stop, reads, errors))
    thread.start()
    try:
        added = await write(engine, time.monotonic() + SECONDS, errors)
    finally:
        stop.set()
        thread.join()
    sampled, wrong = await sample_histories(engine, added, errors)
    del engine
    gc.collect()
    return added, reads[0], errors, sampled, wrong


def main():
    with tempfile.TemporaryDirectory() as tmp, FakeServices() as services:
        path = os.path.join(tmp, "history.db")
        started = time.monotonic()
        added, reads, errors, sampled, wrong = asyncio.run(scenario(services, path))
        libraries = sqlite_libraries()
        try:
            connection = sqlite3.connect(path)
            try:
                integrity = [row[0] for row in connection.execute("pragma integrity_check")]
                rows = connection.execute("select count(*) from memory_history").fetchone()[0]
            finally:
                connection.close()
        except sqlite3.Error as error:
            integrity, rows = [f"cannot run: {error}"], None

    print(f"{len(added)} adds and {reads} reads in {time.monotonic() - started:.1f} s; "
          f"SQLite libraries of the process: {libraries}")
    failures = []
    for message, count in errors.most_common(5):
        failures.append(f"{count} x {message}")
    if len(errors) > 5:
        failures.append(f"... and {len(errors) - 5} other errors")
    if wrong:
        failures.append(f"history() wrong for {len(wrong)} of {sampled} sampled ids, "
                        f"first: {wrong[0]}")
    if integrity != ["ok"]:
        failures.append(f"integrity_check: {integrity[:5]}")
    if rows is not None and rows != len(added):
        failures.append(f"{rows} history rows for {len(added)} adds")
    if len(libraries) != 1:
        failures.append(f"{len(libraries)} SQLite libraries in one process: {libraries}")
    if not added or not reads:
        failures.append("the writer and the reader did not both run")
    if failures:
        print("FAILED: _vyrn and sqlite3 on one history file in one process", *failures,
              sep="\n  ", file=sys.stderr)
        return 1
    print(f"_vyrn shares SQLite with sqlite3 on Python {sys.version.split()[0]} "
          f"({sqlite3.sqlite_version}): {sampled} histories right, integrity ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
