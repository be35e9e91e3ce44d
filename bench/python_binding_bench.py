#!/usr/bin/env python3
"""Cost of the `_vyrn` binding, measured beside peers in the same run.

1. PyMemoryEngine.get of one stored memory on an in-memory engine, median per call, beside
   Python's sqlite3 fetching one row by primary key from an in-memory database.
   Target: get <= 2x the sqlite3 fetch.
2. 10,000 PyAsyncMemoryEngine.get gathered on one loop, beside 10,000 sequential
   PyMemoryEngine.get. Target: async throughput >= 0.6x sync. The time of one gathered get
   is split into asyncio's own share (10,000 plain futures of the loop, completed through
   call_soon and gathered), the engine's (one sync get: the operation and its result
   objects) and the rest, the bridge's (handing the operation to the runtime and its
   outcome back to the loop).

Usage: python_binding_bench.py <build dir>   (the stand-ins of tests/fakes serve the one
embedding call that storing the memory needs; nothing timed talks to them)
"""
import asyncio
import json
import os
import sqlite3
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-bench"))
sys.path.insert(0, os.path.join(BUILD, "bindings", "vyrn-python"))
sys.path.insert(0, os.path.join(ROOT, "tests", "fakes"))

import _vyrn  # noqa: E402
from vyrn_fakes.client import FakeServices  # noqa: E402

ROUNDS = 21
CALLS = 2000
GATHERED = 10_000


def median_per_call_us(fn, arg):
    for _ in range(CALLS):  # warm-up
        fn(arg)
    rounds = []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        for _ in range(CALLS):
            fn(arg)
        rounds.append((time.perf_counter() - t0) / CALLS * 1e6)
    return statistics.median(rounds)


def sqlite_peer():
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE memories (id TEXT PRIMARY KEY, text TEXT, metadata TEXT)")
    rows = [(f"{i:032x}", f"memory text {i}", "{}") for i in range(1000)]
    db.executemany("INSERT INTO memories VALUES (?, ?, ?)", rows)
    db.commit()
    key = rows[500][0]

    def fetch(k):
        return db.execute("SELECT id, text, metadata FROM memories WHERE id = ?", (k,)).fetchone()

    return fetch, key


def main():
    with FakeServices() as services, tempfile.TemporaryDirectory() as tmp:
        base = services.base_url + "/v1"
        config = json.dumps({
            "llm": {"base_url": base, "api_key": "k", "model": "m"},
            "embedding": {"base_url": base, "api_key": "k", "model": "m", "dims": 8},
            "vector": {"dims": 8},
            "history": {"db_path": os.path.join(tmp, "history.db")},
        })
        engine = _vyrn.PyMemoryEngine(config)
        memory_id = engine.add([("user", "memory text")], user_id="u", infer=False).results[0].id

        ours = median_per_call_us(engine.get, memory_id)
        fetch, key = sqlite_peer()
        peer = median_per_call_us(fetch, key)
        print(f"binding get: vyrn_get_us={ours:.2f} sqlite3_get_us={peer:.2f} "
              f"ratio={ours / peer:.2f} (target <= 2.00)")

        t0 = time.perf_counter()
        for _ in range(GATHERED):
            engine.get(memory_id)
        sync_rate = GATHERED / (time.perf_counter() - t0)

        async def best_rate(gather_once):
            best = 0.0
            for _ in range(5):
                t = time.perf_counter()
                await gather_once()
                best = max(best, GATHERED / (time.perf_counter() - t))
            return best

        async def gathered():
            a = await _vyrn.PyAsyncMemoryEngine.create(config)
            aid = (await a.add([("user", "memory text")], user_id="u", infer=False)).results[0].id
            await asyncio.gather(*(a.get(aid) for _ in range(1000)))  # warm-up
            ours = await best_rate(lambda: asyncio.gather(*(a.get(aid) for _ in range(GATHERED))))
            loop = asyncio.get_running_loop()

            def plain_futures():
                futures = [loop.create_future() for _ in range(GATHERED)]
                for f in futures:
                    loop.call_soon(f.set_result, None)
                return asyncio.gather(*futures)

            return ours, await best_rate(plain_futures)

        async_rate, asyncio_rate = asyncio.run(gathered())
        print(f"async gets: async_per_s={async_rate:.0f} sync_per_s={sync_rate:.0f} "
              f"ratio={async_rate / sync_rate:.2f} (target >= 0.60)")
        per_get, asyncio_us, engine_us = 1e6 / async_rate, 1e6 / asyncio_rate, 1e6 / sync_rate
        print(f"gathered get split: total_us={per_get:.2f} asyncio_future_us={asyncio_us:.2f} "
              f"engine_us={engine_us:.2f} bridge_us={per_get - asyncio_us - engine_us:.2f}")


if __name__ == "__main__":
    main()
