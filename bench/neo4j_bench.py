#!/usr/bin/env python3
"""Neo4jGraphStore through our Bolt client against the official Neo4j Python driver, in
the same run, on the same local server (started with tests/neo4j/server.py):

- 1,000 relation upserts and 1,000 embedding searches, one statement at a time: the time
  per statement of each, and ours / the driver's;
- 2,000 trivial statements (RETURN $x), where the server does almost nothing: the clients'
  own cost per round trip;
- 640 embedding searches from 32 concurrent tasks of one engine against one at a time
  (the gain of each round, and their median);
- delete_all of one small scope in a graph of 100,000 other entities (ours only; the
  median of 7 runs);
- delete_all whose sweep has many entities to take (a scope of 1,000 and of 10,000
  relations beside one other user's, and 20,000 and 70,000 entities without
  relationships) against the same deletes as plain statements, one transaction each
  (ours only; the medians of 3 runs, alternating).

The driver side sends the store's own statements, read from vyrn-graph/src/neo4j.cpp at
start, with the same parameters. Both name the database "neo4j" in every statement. Each
side warms up first (200 upserts and searches) and runs three times on a fresh graph,
alternating with the other and in alternating order (the side that runs second in a
round finds the server warmer); the figures are the medians of the rounds.

Usage: neo4j_bench.py <build dir>
"""
import ast
import json
import logging
import random
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

from neo4j import GraphDatabase

ROOT = Path(__file__).resolve().parent.parent
SERVER = ROOT / "tests" / "neo4j" / "server.py"

ENTITIES, DIMS, UPSERTS, SEARCHES, WARM_UP, ROUNDS, TRIPS = 200, 128, 1000, 1000, 200, 3, 2000
DELETE_ALL_ENTITIES = 100_000


def store_statements():
    """The statement texts of the store, as its source spells them (adjacent literals
    joined), by constant name."""
    source = (ROOT / "vyrn-graph" / "src" / "neo4j.cpp").read_text()
    found = {}
    for m in re.finditer(r'constexpr const char\* (k\w+) =((?:\s*"(?:[^"\\]|\\.)*")+);', source):
        found[m.group(1)] = "".join(ast.literal_eval(piece) for piece in
                                    re.findall(r'"(?:[^"\\]|\\.)*"', m.group(2)))
    return found


STATEMENTS = store_statements()
MERGE_ENTITY = STATEMENTS["kMergeEntity"]
SET_EMBEDDING = STATEMENTS["kSetEmbedding"]
MERGE_RELATION = STATEMENTS["kMergeRelation"]
EMBEDDING_SEARCH = STATEMENTS["kEmbeddingSearch"]


def python_driver(port, password):
    rng = random.Random(7)
    # As the store sends them for the user "bench": writes stamp an absent id as the empty
    # text, reads send it as null.
    stamp = {"user_id": "bench", "agent_id": "", "run_id": ""}
    scope = {"user_id": "bench", "agent_id": None, "run_id": None}
    with GraphDatabase.driver(f"bolt://127.0.0.1:{port}", auth=("neo4j", password)) as driver:
        with driver.session(database="neo4j") as session:
            session.run("MATCH (n) DETACH DELETE n").consume()
            for i in range(ENTITIES):
                session.run(MERGE_ENTITY, name=f"entity{i}", entity_type="thing", **stamp).consume()
                session.run(SET_EMBEDDING, name=f"entity{i}",
                            embedding=[rng.gauss(0, 1) for _ in range(DIMS)]).consume()
            def upsert_one(i):
                session.run(MERGE_RELATION, src=f"entity{i % ENTITIES}", rel=f"rel{i % 7}",
                            dst=f"entity{(i * 31 + 1) % ENTITIES}", **stamp).single()

            queries = [[rng.gauss(0, 1) for _ in range(DIMS)] for _ in range(SEARCHES)]
            for i in range(WARM_UP):
                upsert_one(i)
                list(session.run(EMBEDDING_SEARCH, embedding=queries[i], threshold=0.5,
                                 limit=30, **scope))
            start = time.perf_counter()
            for i in range(UPSERTS):
                upsert_one(i)
            upsert = (time.perf_counter() - start) / UPSERTS
            start = time.perf_counter()
            rows = 0
            for q in queries:
                rows += len(list(session.run(EMBEDDING_SEARCH, embedding=q, threshold=0.5,
                                             limit=30, **scope)))
            search = (time.perf_counter() - start) / SEARCHES
            for i in range(WARM_UP):
                list(session.run("RETURN $x AS x", x=i))
            start = time.perf_counter()
            for i in range(TRIPS):
                list(session.run("RETURN $x AS x", x=i))
            trip = (time.perf_counter() - start) / TRIPS
            session.run("MATCH (n) DETACH DELETE n").consume()
    return {"upsert_ms": upsert * 1000, "search_ms": search * 1000, "search_rows": rows,
            "trip_ms": trip * 1000}


def main():
    logging.getLogger("neo4j").setLevel(logging.ERROR)  # the server's notices on each search
    build = Path(sys.argv[1]).resolve()
    work = build / "neo4j-bench"
    subprocess.run([sys.executable, str(SERVER), "start", "--dir", str(work)], check=True)
    try:
        info = json.loads((work / "server.json").read_text())
        def run_ours():
            return json.loads(subprocess.run(
                [str(build / "bench" / "vyrn_neo4j_bench"), f"bolt://127.0.0.1:{info['port']}",
                 info["user"], info["password"], "8", "neo4j"], check=True, capture_output=True,
                text=True).stdout)

        # The side that runs second in a round finds the server warmer: the order alternates.
        rounds_ours, rounds_theirs = [], []
        for r in range(ROUNDS):
            if r % 2 == 0:
                rounds_ours.append(run_ours())
                rounds_theirs.append(python_driver(info["port"], info["password"]))
            else:
                rounds_theirs.append(python_driver(info["port"], info["password"]))
                rounds_ours.append(run_ours())
        ours = {k: statistics.median(r[k] for r in rounds_ours) for k in rounds_ours[0]}
        theirs = {k: statistics.median(r[k] for r in rounds_theirs) for k in rounds_theirs[0]}
        delete_all = json.loads(subprocess.run(
            [str(build / "bench" / "vyrn_neo4j_bench"), "--delete-all",
             f"bolt://127.0.0.1:{info['port']}", info["user"], info["password"],
             str(DELETE_ALL_ENTITIES)], check=True, capture_output=True, text=True).stdout)
        sweeps = json.loads(subprocess.run(
            [str(build / "bench" / "vyrn_neo4j_bench"), "--sweep",
             f"bolt://127.0.0.1:{info['port']}", info["user"], info["password"], "3"],
            check=True, capture_output=True, text=True).stdout)
    finally:
        subprocess.run([sys.executable, str(SERVER), "stop", "--dir", str(work)], check=True)
    print(f"neo4j relation upsert: ours {ours['upsert_ms']:.3f} ms, python driver "
          f"{theirs['upsert_ms']:.3f} ms per statement, ratio {ours['upsert_ms'] / theirs['upsert_ms']:.2f}")
    print(f"neo4j embedding search: ours {ours['search_ms']:.3f} ms, python driver "
          f"{theirs['search_ms']:.3f} ms per statement, ratio {ours['search_ms'] / theirs['search_ms']:.2f} "
          f"(rows {ours['search_rows']:.0f} / {theirs['search_rows']:.0f})")
    print(f"neo4j trivial statement (RETURN $x): ours {ours['trip_ms']:.3f} ms, python driver "
          f"{theirs['trip_ms']:.3f} ms per statement, ratio {ours['trip_ms'] / theirs['trip_ms']:.2f}")
    print(f"neo4j delete_all of a small scope among {delete_all['entities']:,} entities: "
          f"{delete_all['delete_all_ms']:.1f} ms (median of "
          f"{', '.join(f'{x:.1f}' for x in delete_all['runs_ms'])})")
    for case, figures in sweeps.items():
        print(f"neo4j delete_all sweep, {case.replace('_', ' ')}: {figures['delete_all_ms']:.1f} ms, "
              f"plain statements {figures['plain_ms']:.1f} ms, ratio "
              f"{figures['delete_all_ms'] / figures['plain_ms']:.2f}")
    gains = sorted(r["concurrent_per_s"] / r["serial_per_s"] for r in rounds_ours)
    print(f"neo4j 32 concurrent searches: {ours['concurrent_per_s']:.0f}/s against "
          f"{ours['serial_per_s']:.0f}/s one at a time, x{statistics.median(gains):.1f} "
          f"(median of the rounds: {', '.join(f'x{g:.1f}' for g in gains)})")


if __name__ == "__main__":
    main()
