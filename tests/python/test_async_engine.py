"""PyAsyncMemoryEngine end to end: futures of the running loop, errors at the call and on
the future, cancellation, concurrency, and an interpreter that exits mid-operation."""

import asyncio
import contextvars
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import MODULE_DIR, engine_config, script_inferred

UUID = "0190b1c2-d3e4-7f00-8123-456789abcdef"


async def create(vyrn, config):
    return await vyrn.PyAsyncMemoryEngine.create(config)


@pytest.mark.asyncio
async def test_every_operation(vyrn, config, fake_services):
    engine = await create(vyrn, config)
    assert type(engine) is vyrn.PyAsyncMemoryEngine
    script_inferred(fake_services, ["Likes tea"], [{"id": "0", "text": "Likes tea", "event": "ADD"}])
    future = engine.add([("user", "I like tea")], user_id="alice")
    assert isinstance(future, asyncio.Future)
    added = await future
    assert [(r.action, r.new_value) for r in added.results] == [("ADD", "Likes tea")]
    raw = await engine.add([("user", "raw text")], user_id="alice", infer=False)
    tea = added.results[0].id

    assert (await engine.get(tea)).text == "Likes tea"
    assert sorted(m.text for m in await engine.get_all(user_id="alice")) == ["Likes tea", "raw text"]
    assert len(await engine.get_all(user_id="alice", limit=None)) == 2
    found = await engine.search("tea", user_id="alice", limit=1)
    assert repr(found) == "SearchResult(count=1, relations=0)"
    assert await engine.update(tea, "Loves tea") == ()
    assert [e.action for e in await engine.history(tea)] == ["ADD", "UPDATE"]
    assert await engine.delete(raw.results[0].id) == ()
    assert await engine.delete_all(user_id="alice") == ()
    assert await engine.get_all(user_id="alice") == []
    assert await engine.reset() == ()


@pytest.mark.asyncio
async def test_engine_errors_are_set_on_the_future(vyrn, config):
    engine = await create(vyrn, config)
    with pytest.raises(RuntimeError) as info:
        await engine.get(UUID)
    assert str(info.value) == "Not found: memory " + UUID
    for future in (engine.add([("user", "x")]), engine.search("x"), engine.get_all(),
                   engine.delete_all()):
        with pytest.raises(ValueError, match="requires at least one of user_id"):
            await future
    bad = vyrn.PyAsyncMemoryEngine.create('{"vector": {"provider": "nope"}}')
    with pytest.raises(ValueError) as info:
        await bad
    assert str(info.value) == "unknown vector store provider: nope"


@pytest.mark.asyncio
async def test_argument_errors_raise_at_the_call(vyrn, config):
    engine = await create(vyrn, config)
    with pytest.raises(RuntimeError, match="^Invalid config: "):
        vyrn.PyAsyncMemoryEngine.create("")
    with pytest.raises(RuntimeError, match="^Invalid UUID: "):
        engine.get("nope")
    with pytest.raises(TypeError, match="^argument 'new_text'"):
        engine.update("nope", 3)
    with pytest.raises(TypeError, match="^argument 'limit'"):
        engine.search("q", user_id="u", limit=None)
    with pytest.raises(TypeError) as info:
        engine.get()
    assert str(info.value) == \
        "PyAsyncMemoryEngine.get() missing 1 required positional argument: 'memory_id'"
    with pytest.raises(TypeError):
        vyrn.PyAsyncMemoryEngine()


def test_without_a_running_loop(vyrn, config, fake_services):
    engine = asyncio.run(create(vyrn, config))
    # Argument errors come first, then asyncio's own RuntimeError; nothing starts.
    with pytest.raises(RuntimeError, match="^Invalid UUID: "):
        engine.get("nope")
    with pytest.raises(RuntimeError, match="no running event loop"):
        engine.add([("user", "x")], user_id="u", infer=False)
    with pytest.raises(RuntimeError, match="no running event loop"):
        vyrn.PyAsyncMemoryEngine.create(config)
    assert not [r for r in fake_services.requests() if r["route"] == "embeddings"]


def test_completion_runs_in_the_callers_copied_context(vyrn, config):
    var = contextvars.ContextVar("var", default="unset")
    seen = []

    class RecordingFuture(asyncio.Future):
        def set_result(self, result):
            seen.append(("result", var.get()))
            super().set_result(result)

        def set_exception(self, exception):
            seen.append(("exception", var.get()))
            super().set_exception(exception)

    class Loop(asyncio.SelectorEventLoop):
        def create_future(self):
            return RecordingFuture(loop=self)

    async def main():
        engine = await vyrn.PyAsyncMemoryEngine.create(config)
        var.set("first caller")
        first = engine.add([("user", "x")], user_id="u", infer=False)
        var.set("second caller")
        second = engine.get(UUID)
        var.set("after the calls")
        await first
        with pytest.raises(RuntimeError):
            await second

    loop = Loop()
    try:
        loop.run_until_complete(main())
    finally:
        loop.close()
    # create's own completion ran in the context of main() before the first set(); the
    # other two complete in the order their operations end.
    assert seen[0] == ("result", "unset")
    assert sorted(seen[1:]) == [("exception", "second caller"), ("result", "first caller")]


@pytest.mark.asyncio
async def test_cancelling_an_add_abandons_it(vyrn, config, fake_services):
    engine = await create(vyrn, config)
    script_inferred(fake_services, ["Likes tea"], [{"id": "0", "text": "Likes tea", "event": "ADD"}],
                    delay_ms=3000)
    future = engine.add([("user", "I like tea")], user_id="u")
    await asyncio.get_running_loop().run_in_executor(None, fake_services.wait, 1)
    future.cancel()
    with pytest.raises(asyncio.CancelledError):
        await future
    # The chat request is dropped by the client, and the add never applies anything.
    await asyncio.get_running_loop().run_in_executor(
        None, lambda: fake_services.wait(1, state="aborted", timeout_ms=5000))
    assert await engine.get_all(user_id="u") == []
    chats = [r for r in fake_services.requests() if r["route"] == "chat"]
    assert len(chats) == 1


@pytest.mark.asyncio
async def test_cancelling_an_awaiting_task_cancels_the_operation(vyrn, config, fake_services):
    engine = await create(vyrn, config)
    fake_services.script([{"match": {"route": "embeddings"}, "reply": {"delay_ms": 3000}}])
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(engine.add([("user", "x")], user_id="u", infer=False), 0.2)
    await asyncio.get_running_loop().run_in_executor(
        None, lambda: fake_services.wait(1, state="aborted", timeout_ms=5000))
    fake_services.script([])
    assert await engine.get_all(user_id="u") == []


@pytest.mark.asyncio
async def test_concurrent_adds_and_an_unawaited_add(vyrn, config, fake_services):
    engine = await create(vyrn, config)
    fake_services.script([
        {"match": {"route": "embeddings", "text_contains": "slow"}, "reply": {"delay_ms": 1000}}])
    slow = engine.add([("user", "slow")], user_id="u", infer=False)
    fast = engine.add([("user", "fast")], user_id="u", infer=False)
    done, _ = await asyncio.wait([slow, fast], return_when=asyncio.FIRST_COMPLETED)
    assert done == {fast}
    assert (await slow).results[0].new_value == "slow"

    unawaited = engine.add([("user", "unawaited")], user_id="v", infer=False)
    deadline = time.monotonic() + 5
    while not await engine.get_all(user_id="v"):
        assert time.monotonic() < deadline
        await asyncio.sleep(0.01)
    while not unawaited.done():  # its outcome is still set, on this loop
        assert time.monotonic() < deadline
        await asyncio.sleep(0.01)
    assert unawaited.result().results[0].new_value == "unawaited"


@pytest.mark.asyncio
async def test_many_gets_on_one_loop(vyrn, config):
    engine = await create(vyrn, config)
    memory_id = (await engine.add([("user", "x")], user_id="u", infer=False)).results[0].id
    items = await asyncio.gather(*(engine.get(memory_id) for _ in range(2000)))
    assert {item.id for item in items} == {memory_id}


EXIT_SCRIPT = """
import asyncio, sys
sys.path.insert(0, {fakes!r})
import _vyrn

async def main():
    engine = await _vyrn.PyAsyncMemoryEngine.create({config!r})
    {body}

asyncio.run(main())
print("done", flush=True)
"""


@pytest.mark.parametrize("body", [
    # The loop ends while an add waits for the service: asyncio.run cancels nothing of
    # ours, the future is simply left behind.
    'engine.add([("user", "slow")], user_id="u", infer=False)',
    # A task awaiting the add is cancelled by asyncio.run at the end.
    'asyncio.ensure_future(engine.add([("user", "slow")], user_id="u", infer=False)); '
    'await asyncio.sleep(0.1)',
])
def test_interpreter_exits_cleanly_with_an_operation_in_flight(config, fake_services, body):
    fake_services.script([{"match": {"route": "embeddings"}, "reply": {"delay_ms": 5000}}])
    fakes = os.path.join(os.path.dirname(MODULE_DIR), "..", "..", "tests", "fakes")
    script = EXIT_SCRIPT.format(fakes=fakes, config=config, body=body)
    start = time.monotonic()
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)],
                            env=dict(os.environ, PYTHONPATH=MODULE_DIR),
                            capture_output=True, text=True, timeout=10)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "done"
    assert time.monotonic() - start < 10


LEFT_LOOP_SCRIPT = """
import asyncio, sys, time
import _vyrn

async def main():
    engine = await _vyrn.PyAsyncMemoryEngine.create({config!r})
    futures = [engine.add([("user", f"slow {{i}}")], user_id="u", infer=False)
               for i in range(20)]
    {body}

asyncio.run(main())
time.sleep(0.8)
print("done", flush=True)
"""


@pytest.mark.parametrize("body", [
    # Cancelled, then the loop is left and closed while the operations wind down.
    "await asyncio.sleep(0.05)\n    for f in futures: f.cancel()",
    # Left behind uncancelled: they end after their loop has closed.
    "await asyncio.sleep(0.05)",
])
def test_outcomes_nobody_waits_for_are_dropped_quietly(config, fake_services, body):
    fake_services.script([{"match": {"route": "embeddings"}, "reply": {"delay_ms": 300}}])
    script = LEFT_LOOP_SCRIPT.format(config=config, body=body)
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)],
                            env=dict(os.environ, PYTHONPATH=MODULE_DIR),
                            capture_output=True, text=True, timeout=20)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"
    assert result.stderr == ""


def test_a_result_that_cannot_be_completed_fails_its_future(vyrn, config):
    failures = []

    class FailingFuture(asyncio.Future):
        def set_result(self, result):
            if result == () and not failures:  # as when memory runs out making it
                failures.append(result)
                raise MemoryError("no memory for the result")
            super().set_result(result)

    class Loop(asyncio.SelectorEventLoop):
        def create_future(self):
            return FailingFuture(loop=self)

    async def main():
        engine = await vyrn.PyAsyncMemoryEngine.create(config)
        with pytest.raises(MemoryError, match="no memory for the result"):
            await asyncio.wait_for(engine.delete_all(user_id="u"), 5)
        assert await engine.delete_all(user_id="u") == ()

    unraisable = []
    hook, sys.unraisablehook = sys.unraisablehook, unraisable.append
    loop = Loop()
    try:
        loop.run_until_complete(main())
    finally:
        loop.close()
        sys.unraisablehook = hook
    assert unraisable == []


def test_futures_complete_on_their_own_loops_thread(vyrn, config):
    engine = asyncio.run(create(vyrn, config))
    outcome = {}

    def run_loop(name):
        async def main():
            futures = [engine.get_all(user_id=name) for _ in range(200)]
            threads = set()
            for future in futures:
                future.add_done_callback(lambda f: threads.add(threading.get_ident()))
            await asyncio.gather(*futures)
            await asyncio.sleep(0)
            return threads

        outcome[name] = (threading.get_ident(), asyncio.run(main()))

    workers = [threading.Thread(target=run_loop, args=(n,)) for n in ("a", "b", "c")]
    for w in workers:
        w.start()
    for w in workers:
        w.join(30)
    assert sorted(outcome) == ["a", "b", "c"]
    for ident, threads in outcome.values():
        assert threads == {ident}
