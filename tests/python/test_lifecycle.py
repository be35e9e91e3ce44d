"""The engines across the process's life: exit handlers that run after the module's own,
loops of other threads at interpreter exit, and fork (a bare os.fork and multiprocessing's
fork start method). Each case runs in its own interpreter with a time limit."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import MODULE_DIR, SIGNAL_DEFAULTS, engine_config

# ThreadSanitizer cannot follow a child of a threaded process that starts threads of its
# own (it still counts the parent's and dies on a "dup thread"): under it, forked children
# only check what they inherit.
UNDER_TSAN = "libtsan" in os.environ.get("LD_PRELOAD", "")
# Forks of a busy parent run in the plain build only. GCC 12's AddressSanitizer does not
# hold its allocator's locks across fork(): a child of a process whose threads allocate
# may hang in its first malloc, whatever the module does. Under ThreadSanitizer such a
# child (which may only probe what it inherits) hangs now and then as well.
forks_of_a_busy_parent = pytest.mark.skipif(
    UNDER_TSAN or "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizers' runtimes are not fork-safe in a busy threaded process")


def run_script(code, timeout=60):
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    try:
        return subprocess.run([sys.executable, "-c", SIGNAL_DEFAULTS + textwrap.dedent(code)],
                              env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as hung:
        pytest.fail(f"the interpreter hung; output so far: {hung.stdout!r} {hung.stderr!r}")


@pytest.mark.parametrize("call", [
    'engine.delete_all(user_id="u")',
    "_vyrn.PyAsyncMemoryEngine.create(CONFIG)",
])
def test_an_exit_handler_that_runs_after_the_modules_own(config, call):
    # Handlers run last-registered first: this one, registered before the first async
    # call, runs after the hook that the module registers then.
    result = run_script(f"""
        import asyncio, atexit, _vyrn
        CONFIG = {config!r}

        def at_exit():
            async def main():
                try:
                    await {call}
                    print("completed")
                except RuntimeError as error:
                    print("refused:", error)
            asyncio.run(main())

        async def create():
            return await _vyrn.PyAsyncMemoryEngine.create(CONFIG)

        atexit.register(at_exit)
        engine = asyncio.run(create())
    """, timeout=20)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        "refused: the interpreter is exiting: no new engine operation can start"), result.stdout


def test_loops_of_other_threads_at_exit(config, fake_services):
    # A daemon thread's loop waits for a slow add while the interpreter runs its exit
    # functions; the loop goes on running and its future must end, with a plain error.
    fake_services.script([{"match": {"route": "embeddings"}, "reply": {"delay_ms": 5000}}])
    result = run_script(f"""
        import asyncio, atexit, threading, _vyrn

        async def create():
            return await _vyrn.PyAsyncMemoryEngine.create({config!r})

        engine = asyncio.run(create())
        started, outcome = threading.Event(), []

        async def main():
            future = engine.add([("user", "slow")], user_id="u", infer=False)
            started.set()
            try:
                await future
                outcome.append("completed")
            except BaseException as error:
                outcome.append(f"{{type(error).__name__}}: {{error}}")

        thread = threading.Thread(target=asyncio.run, args=(main(),), daemon=True)
        thread.start()
        started.wait()
        atexit._run_exitfuncs()
        thread.join(10)
        print(outcome)
    """, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        "['RuntimeError: the interpreter is exiting: the operation was abandoned']"), result.stdout
    assert "Panic" not in result.stderr


FORK_SCRIPT = """
import asyncio, multiprocessing, os, signal, sys, _vyrn

def configs(name):
    return [c.replace("HISTORY", name) for c in {configs!r}]

def found(engine, text):
    return [m.text for m in engine.search(text, user_id="u").memories]

def add_and_list(engine, text):
    engine.add([("user", text)], user_id="u", infer=False)
    return found(engine, text)

async def create(config):
    return await _vyrn.PyAsyncMemoryEngine.create(config)

async def found_async(engine, text):
    return [m.text for m in (await engine.search(text, user_id="u")).memories]

async def add_and_list_async(engine, text):
    await engine.add([("user", text)], user_id="u", infer=False)
    return await found_async(engine, text)

sync_config, async_config = configs("parent")
parent_sync = _vyrn.PyMemoryEngine(sync_config)
parent_async = asyncio.run(create(async_config))
assert add_and_list(parent_sync, "tea") == ["tea"]
assert asyncio.run(add_and_list_async(parent_async, "tea")) == ["tea"]

def in_child(report):
    signal.alarm(30)
    global parent_sync, parent_async
    lines = []
    for name, call in [
            ("sync", lambda: parent_sync.search("tea", user_id="u")),
            ("async", lambda: asyncio.run(parent_async.search("tea", user_id="u")))]:
        try:
            call()
            lines.append(f"{{name}}: no error")
        except RuntimeError as error:
            lines.append(f"{{name}}: {{error}}")
    del parent_sync, parent_async
    if not {fresh!r}:
        return report(lines)
    sync_config, async_config = configs("child")
    lines.append(str(add_and_list(_vyrn.PyMemoryEngine(sync_config), "coffee")))
    async def fresh_async():
        return await add_and_list_async(await create(async_config), "coffee")
    lines.append(str(asyncio.run(fresh_async())))
    report(lines)

if {start!r} == "os.fork":
    pid = os.fork()
    if pid == 0:
        in_child(lambda lines: print(*lines, sep="\\n", flush=True))
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
else:
    context = multiprocessing.get_context("fork")
    queue = context.SimpleQueue()
    child = context.Process(target=in_child, args=(queue.put,))
    child.start()
    print(*queue.get(), sep="\\n", flush=True)
    child.join(10)
    code = child.exitcode
print("child exit", code)
assert found(parent_sync, "tea") == ["tea"]
assert asyncio.run(found_async(parent_async, "tea")) == ["tea"]
print("parent ok")
"""


@pytest.mark.parametrize("start", ["os.fork", "multiprocessing"])
def test_engines_after_fork(fake_services, tmp_path, start):
    configs = [engine_config(fake_services, tmp_path / f"HISTORY-{kind}.db")
               for kind in ("sync", "async")]
    result = run_script(FORK_SCRIPT.format(configs=configs, start=start, fresh=not UNDER_TSAN))
    advice = "was created before os.fork() and cannot be used in the child process; " \
             "create the engine after the fork"
    assert result.stdout.splitlines() == [
        f"sync: PyMemoryEngine {advice}",
        f"async: PyAsyncMemoryEngine {advice}",
        *([] if UNDER_TSAN else ["['coffee']", "['coffee']"]),
        "child exit 0",
        "parent ok",
    ], result.stderr
    assert result.returncode == 0, result.stderr


# A parent whose asynchronous engine writes its history without pause from a loop thread
# (eight adds in flight) while the main thread forks. Whatever the children do must not
# find a lock of the parent's threads held: each child arms an alarm first, so a child
# that hangs ends by SIGALRM, which the parent counts. While a child runs, the parent
# starts no new add: a writer that never pauses starves any other process's writes on
# its file past SQLite's busy time-out, forked or not.
BUSY_PARENT = """
import asyncio, os, signal, sqlite3, sys, threading, time, _vyrn

CHILD_LIMIT = {child_limit!r}
loop = asyncio.new_event_loop()
threading.Thread(target=loop.run_forever, daemon=True).start()

def on_loop(coroutine):
    return asyncio.run_coroutine_threadsafe(coroutine, loop).result(60)

async def create(config):
    return await _vyrn.PyAsyncMemoryEngine.create(config)

parent = on_loop(create({parent_config!r}))
written, failures, paused = [0], [], threading.Event()

async def write_forever(lane):
    while True:
        while paused.is_set():
            await asyncio.sleep(0.005)
        try:
            await parent.add([("user", f"note {{lane}}")], user_id="u", infer=False)
            written[0] += 1
        except Exception as error:
            failures.append(repr(error))
            return

def writing_again():
    paused.clear()
    count = written[0]
    while written[0] < count + 8 and not failures:
        time.sleep(0.002)

for lane in range(8):
    asyncio.run_coroutine_threadsafe(write_forever(lane), loop)
writing_again()

def probe_sqlite(path):
    # The same SQLite library as the module's: a child must be able to use it at once.
    connection = sqlite3.connect(path, timeout=CHILD_LIMIT)
    connection.execute("select count(*) from sqlite_master").fetchone()
    connection.close()

def build_and_add(config, asynchronous):
    # An engine of the child's own, with one add whose history is read back.
    if asynchronous:
        async def add():
            engine = await _vyrn.PyAsyncMemoryEngine.create(config)
            result = await engine.add([("user", "child")], user_id="c", infer=False)
            return await engine.history(result.results[0].id)
        events = asyncio.run(add())
    else:
        engine = _vyrn.PyMemoryEngine(config)
        result = engine.add([("user", "child")], user_id="c", infer=False)
        events = engine.history(result.results[0].id)
    assert [e.new_value for e in events] == ["child"], events

def outcome(status):
    if os.WIFSIGNALED(status) and os.WTERMSIG(status) in (signal.SIGALRM, signal.SIGTERM):
        return "hung"
    return "ok" if os.waitstatus_to_exitcode(status) == 0 else "failed"
"""

FORK_WHILE_WRITING = BUSY_PARENT + """
counts = {{"ok": 0, "hung": 0, "failed": 0}}
for number in range({forks!r}):
    pid = os.fork()
    if pid == 0:
        signal.alarm(CHILD_LIMIT)
        try:
            probe_sqlite({child_db!r})
            build_and_add({child_config!r}, asynchronous=number % 2 == 1)
        except BaseException as error:
            print("child", number, repr(error), flush=True)
            os._exit(1)
        sys.exit(0)
    paused.set()
    counts[outcome(os.waitpid(pid, 0)[1])] += 1
    if counts["hung"] or counts["failed"]:
        break
    writing_again()
print(counts, failures)
"""


@forks_of_a_busy_parent
@pytest.mark.parametrize("child_history, forks", [("memory", 50), ("parent's file", 20)])
def test_fork_while_the_engine_writes(fake_services, tmp_path, child_history, forks):
    # A child finds SQLite free: no lock of it held by the parent's connection thread,
    # and the parent's connection outside any transaction, so a child engine works on
    # an in-memory history and on the very file the parent is writing.
    parent_db = str(tmp_path / "parent.db")
    child_db = ":memory:" if child_history == "memory" else parent_db
    script = FORK_WHILE_WRITING.format(
        child_limit=20, forks=forks, child_db=child_db,
        parent_config=engine_config(fake_services, parent_db),
        child_config=engine_config(fake_services, child_db))
    result = run_script(script, timeout=90)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1:] == [
        f"{{'ok': {forks}, 'hung': 0, 'failed': 0}} []"], result.stdout


FORK_POOLS = BUSY_PARENT + """
import multiprocessing

worker_engine = None

def start_worker():
    global worker_engine
    probe_sqlite(":memory:")
    worker_engine = _vyrn.PyMemoryEngine({child_config!r})

def work(number):
    worker_engine.add([("user", f"job {{number}}")], user_id="w", infer=False)
    return number

joined = 0
context = multiprocessing.get_context("fork")
for _ in range({pools!r}):
    pool = context.Pool(2, initializer=start_worker)
    done = pool.map_async(work, range(4))
    pool.close()
    # A worker that hangs in its initializer keeps join() waiting for ever.
    waiter = threading.Thread(target=pool.join, daemon=True)
    waiter.start()
    waiter.join(CHILD_LIMIT)
    if waiter.is_alive():
        pool.terminate()
        waiter.join(CHILD_LIMIT)
    elif done.get(0) == [0, 1, 2, 3]:
        joined += 1
print("joined", joined, "of", {pools!r}, failures)
"""


@forks_of_a_busy_parent
def test_fork_pools_while_the_engine_writes(fake_services, tmp_path):
    pools = 10
    script = FORK_POOLS.format(
        child_limit=15, pools=pools,
        parent_config=engine_config(fake_services, tmp_path / "parent.db"),
        child_config=engine_config(fake_services, ":memory:"))
    result = run_script(script, timeout=240)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"joined {pools} of {pools} []"], result.stdout


# Another process holds the history file (BEGIN EXCLUSIVE) while twenty adds queue up for
# it on the connection thread, and the main thread forks. The fork waits for the statement
# running then (at most SQLite's 5 s busy time-out), not for the queue behind it, nor for
# a moment between two statements.
FORK_WHILE_LOCKED_OUT = """
import asyncio, os, signal, subprocess, sys, threading, time, _vyrn

LOCKER = '''
import sqlite3, sys
connection = sqlite3.connect(sys.argv[1], isolation_level=None)
connection.execute("BEGIN EXCLUSIVE")
print("locked", flush=True)
sys.stdin.read()
'''
loop = asyncio.new_event_loop()
threading.Thread(target=loop.run_forever, daemon=True).start()

async def create():
    return await _vyrn.PyAsyncMemoryEngine.create({config!r})

async def adds():
    return await asyncio.gather(
        *(engine.add([("user", f"note {{n}}")], user_id="u", infer=False) for n in range(20)),
        return_exceptions=True)

engine = asyncio.run_coroutine_threadsafe(create(), loop).result(30)
locker = subprocess.Popen([sys.executable, "-c", LOCKER, {db!r}], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True)
assert locker.stdout.readline() == "locked\\n"
pending = asyncio.run_coroutine_threadsafe(adds(), loop)
time.sleep(1)  # the first add now waits for the file
start = time.monotonic()
pid = os.fork()
if pid == 0:
    os._exit(0)
took = time.monotonic() - start
# The child's fate is not the point here (a sanitizer's runtime may hang it).
os.kill(pid, signal.SIGKILL)
os.waitpid(pid, 0)
locker.stdin.close()
locker.wait()
outcomes = pending.result(40)
print(f"fork {{took:.1f}} s", file=sys.stderr)
print("fork within 6 s" if took <= 6 else f"fork took {{took:.1f}} s")
# The adds behind the fork go on: those that had not yet waited 5 s for the file store.
print("stored after the lock went:", any(not isinstance(o, BaseException) for o in outcomes))
"""


def test_fork_while_another_process_holds_the_history_file(fake_services, tmp_path):
    db = str(tmp_path / "history.db")
    result = run_script(FORK_WHILE_LOCKED_OUT.format(config=engine_config(fake_services, db),
                                                     db=db), timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "fork within 6 s", "stored after the lock went: True"], result.stderr
