#!/usr/bin/env python3
"""FlatIndex search against numpy and hnswlib's brute-force index, and against the
single-core memory-bandwidth floor, on the same data in the same run; then a scoped
search of one small scope inside a large index against an unscoped one.

One query at a time, one thread everywhere. Prints one line per case:
  FlatIndex time / other time as vs_floor=, vs_numpy=, vs_hnswlib=.
Usage: vector_bench.py <build dir>   (needs bench/requirements.txt installed)
"""
import os

for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import statistics  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import hnswlib  # noqa: E402
import numpy as np  # noqa: E402

COUNT = 100_000
DIMS = (384, 768, 1536)
QUERIES = 21
K = 10


def median_ms(fn, queries):
    fn(queries[0])  # warm-up
    times = []
    for q in queries:
        t0 = time.perf_counter()
        fn(q)
        times.append((time.perf_counter() - t0) * 1e3)
    return statistics.median(times)


def parse(line):
    return dict(part.split("=", 1) for part in line.split())


def flat_case(exe, tmp, dims):
    rng = np.random.default_rng(dims)
    data = rng.standard_normal((COUNT, dims), dtype=np.float32)
    queries = rng.standard_normal((QUERIES, dims), dtype=np.float32)
    data_path = os.path.join(tmp, "data.f32")
    query_path = os.path.join(tmp, "queries.f32")
    data.tofile(data_path)
    queries.tofile(query_path)
    out = subprocess.run(
        [exe, "flat", data_path, str(COUNT), str(dims), query_path, str(QUERIES), str(K)],
        check=True, capture_output=True, text=True).stdout
    flat = parse(out)

    # numpy: what a user would write, with the rows normalised beforehand.
    normed = data / np.linalg.norm(data, axis=1, keepdims=True)

    def numpy_search(q):
        scores = normed @ q
        top = np.argpartition(-scores, K)[:K]
        return top[np.argsort(-scores[top])]

    numpy_ms = median_ms(numpy_search, queries)

    bf = hnswlib.BFIndex(space="cosine", dim=dims)
    bf.init_index(max_elements=COUNT)
    bf.add_items(data, np.arange(COUNT))
    hnsw_ms = median_ms(lambda q: bf.knn_query(q, k=K, num_threads=1), queries)

    # The three agree on the answer (up to ties at the cut).
    expected = [int(i) for i in numpy_search(queries[0])]
    got = [int(i) for i in flat["ids"].split(",")]
    agree = len(set(expected) & set(got))

    flat_ms, floor_ms = float(flat["flat_ms"]), float(flat["floor_ms"])
    print(f"case=flat-{COUNT}x{dims} flat_ms={flat_ms:.3f} floor_ms={floor_ms:.3f} "
          f"numpy_ms={numpy_ms:.3f} hnswlib_ms={hnsw_ms:.3f} "
          f"vs_floor={flat_ms / floor_ms:.2f} vs_numpy={flat_ms / numpy_ms:.2f} "
          f"vs_hnswlib={flat_ms / hnsw_ms:.2f} top{K}_agree={agree}/{K}", flush=True)


def scoped_case(exe):
    count, scope, dims = 1_000_000, 1_000, 384
    out = parse(subprocess.run([exe, "scoped", str(count), str(scope), str(dims), "21"],
                               check=True, capture_output=True, text=True).stdout)
    scoped, unscoped = float(out["scoped_ms"]), float(out["unscoped_ms"])
    print(f"case=scoped-{scope}-of-{count}x{dims} scoped_ms={scoped:.3f} "
          f"unscoped_ms={unscoped:.3f} floor_ms={float(out['floor_ms']):.3f} "
          f"vs_floor={unscoped / float(out['floor_ms']):.2f} "
          f"speedup={unscoped / scoped:.0f}x", flush=True)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build-bench"
    exe = os.path.join(build, "bench", "vyrn_vector_bench")
    with tempfile.TemporaryDirectory() as tmp:
        for dims in DIMS:
            flat_case(exe, tmp, dims)
    scoped_case(exe)


if __name__ == "__main__":
    main()
