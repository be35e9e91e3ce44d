"""Python's signal handlers during a PyMemoryEngine call: a handler that raises (Ctrl-C)
cancels the call's operation and the call raises its exception; a handler that does not
raise lets the call go on. Each case runs in an interpreter of its own with a time limit (a
call that ignores the signal would otherwise hold the test run for good), and the signal
comes from outside, as a terminal's Ctrl-C does: no thread of the process could send it,
since the call holds the interpreter lock while it waits."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import BUILD_DIR, MODULE_DIR, SIGNAL_DEFAULTS, engine_config

# What the scripts share: the configuration, and `interrupted_after(call)`, which tells the
# test that the call starts (the test sends its signal one second later) and gives the
# seconds until the call raised KeyboardInterrupt.
PRELUDE = """
import json, os, signal, socket, sys, threading, time
import _vyrn
CONFIG = os.environ["VYRN_TEST_CONFIG"]

def interrupted_after(call):
    start = time.monotonic()
    print("calling", flush=True)
    try:
        call()
    except KeyboardInterrupt:
        return time.monotonic() - start
    raise AssertionError(f"the call returned after {time.monotonic() - start:.1f} s")
"""


def run_script(body, config, signum=signal.SIGINT, timeout=20, env=None):
    """Runs the script; one second after it printed "calling", sends it `signum`. Returns
    the JSON of its last line. `env`: further environment variables of the script."""
    env = dict(os.environ, PYTHONPATH=MODULE_DIR, VYRN_TEST_CONFIG=config, **(env or {}))
    code = SIGNAL_DEFAULTS + PRELUDE + textwrap.dedent(body)
    deadline = time.monotonic() + timeout
    with subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True) as child:
        try:
            assert child.stdout.readline() == "calling\n", child.communicate(timeout=timeout)
            time.sleep(1.0)
            child.send_signal(signum)
            out, err = child.communicate(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
            pytest.fail(f"the call did not end within {timeout} s; output: {out!r} {err!r}")
    assert child.returncode == 0, err
    return json.loads(out.splitlines()[-1])


SILENT = 60_000  # ms: longer than any time limit here


# `blocked`: the calling thread blocks SIGINT, so that another thread of the process
# receives it and the call only learns of it from its regular check.
@pytest.mark.parametrize("route, call, blocked", [
    ("embeddings", 'engine.search("silent query", user_id="u")', False),
    ("embeddings", 'engine.search("silent query", user_id="u")', True),
    ("chat", 'engine.add([("user", "silent talk")], user_id="u")', True),
    ("embeddings", 'engine.add([("user", "silent note")], user_id="u", infer=False)', False),
], ids=["search", "search-signal-on-another-thread", "inferred-add", "add"])
def test_sigint_cancels_a_call_that_waits_for_a_silent_service(fake_services, tmp_path, route,
                                                               call, blocked):
    fake_services.script([{"match": {"route": route, "text_contains": "silent"},
                           "reply": {"delay_ms": SILENT}}])
    config = engine_config(fake_services, tmp_path / "history.db")
    report = run_script(f"""
        engine = _vyrn.PyMemoryEngine(CONFIG)
        engine.add([("user", "tea")], user_id="u", infer=False)
        if {blocked!r}:
            signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGINT}})
        elapsed = interrupted_after(lambda: {call})
        # The engine goes on as before.
        found = [m.text for m in engine.search("tea", user_id="u").memories]
        listed = [m.text for m in engine.get_all(user_id="u")]
        print(json.dumps({{"elapsed": elapsed, "found": found, "listed": listed}}))
    """, config)
    assert 1.0 <= report["elapsed"] < 2.0
    assert report["found"] == ["tea"] and report["listed"] == ["tea"]
    # The operation was cancelled, not left behind: the client dropped the silent request.
    silent = fake_services.wait(1, state="aborted", timeout_ms=5000)
    assert [r["route"] for r in silent if r["aborted"]] == [route]


def test_sigint_does_not_wait_for_the_name_lookup_of_the_call(fake_services, tmp_path):
    # The embedding service's host name takes 6 s to look up (a DNS server that does not
    # answer): the slow name server of the build is preloaded into the script.
    slow_resolver = os.path.join(BUILD_DIR, "tests", "libvyrn_slow_resolver.so")
    assert os.path.exists(slow_resolver), "the build makes it beside its tests"
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), slow_resolver]))
    port = fake_services.base_url.rsplit(":", 1)[1]
    config = json.loads(engine_config(fake_services, tmp_path / "history.db"))
    config["embedding"]["base_url"] = f"http://slow.resolver.test:{port}/v1"
    report = run_script("""
        engine = _vyrn.PyMemoryEngine(CONFIG)
        elapsed = interrupted_after(lambda: engine.search("tea", user_id="u"))
        listed = engine.get_all(user_id="u")
        print(json.dumps({"elapsed": elapsed, "listed": len(listed)}))
    """, json.dumps(config), env={"LD_PRELOAD": preload, "VYRN_SLOW_LOOKUP_MS": "6000"})
    assert 1.0 <= report["elapsed"] < 2.0
    assert report["listed"] == 0
    assert fake_services.requests() == []


def test_sigint_cancels_the_constructor_waiting_for_a_silent_graph_store(fake_services,
                                                                        tmp_path):
    # The Bolt peer accepts connections (the kernel does, from the listen queue) and never
    # answers the handshake.
    config = engine_config(fake_services, tmp_path / "history.db")
    report = run_script("""
        silent = socket.create_server(("127.0.0.1", 0))
        graph = dict(json.loads(CONFIG), graph={
            "provider": "neo4j", "neo4j_url": f"bolt://127.0.0.1:{silent.getsockname()[1]}",
            "neo4j_username": "neo4j", "neo4j_password": "secret-password"})
        elapsed = interrupted_after(lambda: _vyrn.PyMemoryEngine(json.dumps(graph)))
        # An engine on the same history file works.
        engine = _vyrn.PyMemoryEngine(CONFIG)
        added = engine.add([("user", "tea")], user_id="u", infer=False).results[0].action
        print(json.dumps({"elapsed": elapsed, "added": added}))
    """, config)
    assert 1.0 <= report["elapsed"] < 2.0
    assert report["added"] == "ADD"


def test_a_handler_that_does_not_raise_runs_during_the_call(fake_services, tmp_path):
    # The handler runs while the call waits, and may itself use the engine; the call then
    # ends with its own result.
    fake_services.script([{"match": {"route": "embeddings", "text_contains": "slow"},
                           "reply": {"delay_ms": 2000}}])
    config = engine_config(fake_services, tmp_path / "history.db")
    report = run_script("""
        engine = _vyrn.PyMemoryEngine(CONFIG)
        tea = engine.add([("user", "tea")], user_id="u", infer=False).results[0].id
        seen = []
        def handler(signum, frame):
            seen.append((time.monotonic(), engine.get(tea).text))
        signal.signal(signal.SIGUSR1, handler)
        start = time.monotonic()
        print("calling", flush=True)
        action = engine.add([("user", "slow")], user_id="u", infer=False).results[0].action
        end = time.monotonic()
        print(json.dumps({"action": action, "seen": [[t - start, text] for t, text in seen],
                          "took": end - start}))
    """, config, signum=signal.SIGUSR1)
    assert report["action"] == "ADD"
    assert len(report["seen"]) == 1
    when, text = report["seen"][0]
    assert text == "tea" and 1.0 <= when < 1.5 and report["took"] >= 2.0


# A handler that forks while the call waits: the child holds a copy of the waiting call,
# but the threads that would end its operation stay in the parent. The child's call ends
# at once with the error of an engine made before the fork (or with what the child's
# handler raised); the parent's call goes on to its own result. The child reports through
# a pipe; one that does not report within the parent's patience is killed and counted hung.
@pytest.mark.parametrize("call, raise_in_child, expected", [
    ('engine.search("slow query", user_id="u")', False, "RuntimeError"),
    ('engine.add([("user", "slow note")], user_id="u", infer=False)', False, "RuntimeError"),
    ('engine.search("slow query", user_id="u")', True, "KeyboardInterrupt"),
], ids=["search", "add", "search-child-handler-raises"])
def test_a_fork_in_a_handler_ends_the_childs_wait(fake_services, tmp_path, call,
                                                  raise_in_child, expected):
    fake_services.script([{"match": {"route": "embeddings", "text_contains": "slow"},
                           "reply": {"delay_ms": 3000}}])
    config = engine_config(fake_services, tmp_path / "history.db")
    report = run_script(f"""
        import select
        engine = _vyrn.PyMemoryEngine(CONFIG)
        engine.add([("user", "tea")], user_id="u", infer=False)
        read_end, write_end = os.pipe()
        forked = {{}}
        def handler(signum, frame):
            pid = os.fork()
            if pid:
                forked["pid"] = pid
                return
            signal.alarm(30)  # never outlives the test
            forked["at"] = time.monotonic()
            if {raise_in_child!r}:
                raise KeyboardInterrupt
        signal.signal(signal.SIGUSR1, handler)

        def outcome(call):
            try:
                call()
                return "returned"
            except BaseException as error:
                return f"{{type(error).__name__}}: {{error}}"

        print("calling", flush=True)
        got = outcome(lambda: {call})
        if "at" in forked:
            after = time.monotonic() - forked["at"]
            again = outcome(lambda: engine.get_all(user_id="u"))
            os.write(write_end, json.dumps([got, after, again]).encode())
            os._exit(0)
        os.close(write_end)
        if select.select([read_end], [], [], 3.0)[0]:
            child = json.loads(os.read(read_end, 65536) or b"null")
        else:
            child = "hung"
            os.kill(forked["pid"], signal.SIGKILL)
        os.waitpid(forked["pid"], 0)
        print(json.dumps({{"parent": got, "child": child}}))
    """, config, signum=signal.SIGUSR1)
    assert report["parent"] == "returned"
    assert report["child"] != "hung", "the child's call never ended"
    got, after, again = report["child"]
    advice = ("PyMemoryEngine was created before os.fork() and cannot be used in the child "
              "process; create the engine after the fork")
    assert got == (f"RuntimeError: {advice}" if expected == "RuntimeError" else f"{expected}: ")
    assert after < 2.0
    assert again == f"RuntimeError: {advice}"


@pytest.fixture
def busy_graph_server():
    """A Bolt peer that answers every statement but the schema's with a transient failure:
    a client waits between its tries on a timer of the operation's own."""
    fakes = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes")
    with subprocess.Popen([sys.executable, "-m", "vyrn_fakes.bolt"], cwd=fakes,
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as peer:
        try:
            yield json.loads(peer.stdout.readline())["port"]
        finally:
            peer.stdin.close()
            peer.kill()


# A child forked by a handler during a call ends as scripts do, with sys.exit(): the
# interpreter's finalisation and exit() then run, with the parent's operation still pending
# in the child's copy of the calling thread (on a timer of its own, or on a reply). The
# parent's handler waits for the child and then raises, which ends the parent's call.
@pytest.mark.parametrize("pending", ["timer", "http-request"])
def test_a_child_forked_in_a_handler_exits_normally(fake_services, tmp_path, busy_graph_server,
                                                    pending):
    fake_services.script([
        {"match": {"route": "chat"}, "reply": {"content": json.dumps(
            {"entities": [{"entity": "tea", "entity_type": "drink"}]})}},
        {"match": {"route": "embeddings", "text_contains": "silent"},
         "reply": {"delay_ms": SILENT}}])
    graph = {"provider": "neo4j", "neo4j_url": f"bolt://127.0.0.1:{busy_graph_server}",
             "neo4j_username": "neo4j", "neo4j_password": "secret-password"}
    config = engine_config(fake_services, tmp_path / "history.db",
                           **({"graph": graph} if pending == "timer" else {}))
    query = "tea" if pending == "timer" else "silent query"
    report = run_script(f"""
        engine = _vyrn.PyMemoryEngine(CONFIG)
        child = {{}}
        def handler(signum, frame):
            pid = os.fork()
            if pid == 0:
                signal.alarm(10)  # never outlives the test
                return
            for _ in range(100):
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    child["exit"] = os.waitstatus_to_exitcode(status)
                    break
                time.sleep(0.05)
            else:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                child["exit"] = "hung"
            raise KeyboardInterrupt
        signal.signal(signal.SIGUSR1, handler)
        print("calling", flush=True)
        try:
            engine.search({query!r}, user_id="u")
        except RuntimeError as error:
            if "create the engine after the fork" in str(error):
                sys.exit(0)  # the child
            raise
        except KeyboardInterrupt:
            pass
        print(json.dumps(child))
    """, config, signum=signal.SIGUSR1)
    assert report["exit"] == 0, f"the child's exit: {report['exit']} (negative: by that signal)"
