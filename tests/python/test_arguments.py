"""Argument matching, conversion and error mapping, on the synchronous class (the
asynchronous class shares the layer; its own at-call behaviour is in test_async_engine)."""

import asyncio
import collections
import os
import re
import subprocess
import sys

import pytest

from conftest import MODULE_DIR

UUID = "0190b1c2-d3e4-7f00-8123-456789abcdef"

# (call, exception type, full message)
MATCHING = [
    (lambda e: e.get(), TypeError,
     "PyMemoryEngine.get() missing 1 required positional argument: 'memory_id'"),
    (lambda e: e.get(UUID, UUID), TypeError,
     "PyMemoryEngine.get() takes 1 positional arguments but 2 were given"),
    (lambda e: e.get_all(None, None, None, None, None, None), TypeError,
     "PyMemoryEngine.get_all() takes from 0 to 5 positional arguments but 6 were given"),
    (lambda e: e.delete_all("u", "a", "r", "x"), TypeError,
     "PyMemoryEngine.delete_all() takes from 0 to 3 positional arguments but 4 were given"),
    (lambda e: e.update(), TypeError,
     "PyMemoryEngine.update() missing 2 required positional arguments: 'memory_id' and 'new_text'"),
    (lambda e: e.get(memory=UUID), TypeError,
     "PyMemoryEngine.get() got an unexpected keyword argument 'memory'"),
    (lambda e: e.get(UUID, memory_id=UUID), TypeError,
     "PyMemoryEngine.get() got multiple values for argument 'memory_id'"),
    # Keyword names that are not plain text get the interpreter's own texts.
    (lambda e: e.get(**{"\udc80": 1}), TypeError,
     "PyMemoryEngine.get() got an unexpected keyword argument '\udc80'"),
    (lambda e: type(e)(**{"\udc80": 1}), TypeError,
     "PyMemoryEngine.__new__() got an unexpected keyword argument '\udc80'"),
    (lambda e: type(e)(**{1: 2}), TypeError, "keywords must be strings"),
    (lambda e: e.get(**{1: 2}), TypeError, "keywords must be strings"),
    (lambda e: e.get(None), TypeError,
     "argument 'memory_id': 'None' is not an instance of 'str'"),
    (lambda e: e.get(b"x"), TypeError,
     "argument 'memory_id': 'bytes' object is not an instance of 'str'"),
    (lambda e: e.add("user: hi", user_id="u"), TypeError,
     "argument 'messages': a str cannot be extracted into a sequence of message pairs"),
    (lambda e: e.add([["user", "hi"]], user_id="u"), TypeError,
     "argument 'messages': 'list' object is not an instance of 'tuple'"),
    (lambda e: e.add([("user",)], user_id="u"), ValueError,
     "expected tuple of length 2, but got tuple of length 1"),
    (lambda e: e.add({"user": "hi"}, user_id="u"), TypeError,
     "argument 'messages': 'dict' object is not an instance of 'Sequence'"),
    (lambda e: e.add([("user", 3)], user_id="u"), TypeError,
     "argument 'messages': 'int' object is not an instance of 'str'"),
    (lambda e: e.add([], user_id=5), TypeError,
     "argument 'user_id': 'int' object is not an instance of 'str'"),
    (lambda e: e.add([], user_id="u", infer=1), TypeError,
     "argument 'infer': 'int' object is not an instance of 'bool'"),
    (lambda e: e.search("q", user_id="u", rerank=1), TypeError,
     "argument 'rerank': 'int' object is not an instance of 'bool'"),
    (lambda e: e.search("q", user_id="u", limit=None), TypeError,
     "argument 'limit': 'NoneType' object cannot be interpreted as an integer"),
    (lambda e: e.search("q", user_id="u", limit=1.5), TypeError,
     "argument 'limit': 'float' object cannot be interpreted as an integer"),
    (lambda e: e.search("q", user_id="u", threshold="0.1"), TypeError,
     "argument 'threshold': must be real number, not str"),
    (lambda e: PyMemoryEngine_call(e, {"a": 1}), TypeError,
     "argument 'config_json': 'dict' object is not an instance of 'str'"),
    (lambda e: PyMemoryEngine_call(e, "{}", "{}"), TypeError,
     "PyMemoryEngine.__new__() takes from 0 to 1 positional arguments but 2 were given"),
    # Conversion runs in declaration order; the UUID is read only after both arguments.
    (lambda e: e.update("not a uuid", 3), TypeError,
     "argument 'new_text': 'int' object is not an instance of 'str'"),
    (lambda e: e.add([("user", "hi")], user_id=1, metadata="not json"), TypeError,
     "argument 'user_id': 'int' object is not an instance of 'str'"),
]


def PyMemoryEngine_call(engine, *args):
    return type(engine)(*args)


@pytest.mark.parametrize("call,error,message", MATCHING)
def test_argument_errors(engine, call, error, message):
    with pytest.raises(error) as info:
        call(engine)
    assert str(info.value) == message


def test_wrapped_type_error_keeps_the_cause_of_the_original(engine):
    class Index:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as cause:
                raise TypeError("no index") from cause

    with pytest.raises(TypeError) as info:
        engine.search("q", user_id="u", limit=Index())
    assert str(info.value) == "argument 'limit': no index"
    assert isinstance(info.value.__cause__, KeyError)


@pytest.mark.parametrize("call,error,pattern", [
    (lambda e: e.search("q", user_id="u", limit=-1), OverflowError, r"negative"),
    (lambda e: e.search("q", user_id="u", limit=2**64), OverflowError, r"too big|large"),
    (lambda e: e.get("\ud800"), UnicodeEncodeError, r"surrogate"),
    (lambda e: e.get(UUID + " "), RuntimeError, r"^Invalid UUID: "),
    (lambda e: e.get("xyz"), RuntimeError, r"^Invalid UUID: "),
    (lambda e: e.add([], user_id="u", metadata='{"a": 1}x'), RuntimeError,
     r"^Invalid metadata JSON: .* at line 1 column \d+$"),
    (lambda e: e.search("q", user_id="u", filters="{"), RuntimeError, r"^Invalid filters JSON: "),
    (lambda e: e.get_all(user_id="u", filters=""), RuntimeError, r"^Invalid filters JSON: "),
    (lambda e: type(e)(""), RuntimeError, r"^Invalid config: "),
    (lambda e: type(e)('{"llm": 3}'), RuntimeError, r"^Invalid config: "),
])
def test_other_conversion_failures_carry_no_parameter_name(engine, call, error, pattern):
    with pytest.raises(error) as info:
        call(engine)
    assert type(info.value) is error
    assert re.search(pattern, str(info.value)), str(info.value)
    assert "argument '" not in str(info.value)


def test_accepted_argument_forms(engine):
    pair = collections.namedtuple("Pair", "role content")
    # A named tuple is a pair; an empty message list converts (and stores nothing).
    assert engine.add([pair("user", "hello")], user_id="u", infer=False).results[0].action == "ADD"
    assert repr(engine.add((), user_id="u", infer=False)) == "AddResult(count=0, relations=0)"
    # Metadata may be any JSON value, surrounded by white space.
    engine.add([("user", "x")], user_id="m", metadata=' {"k": [1, 2]} \r\n\t', infer=False)
    engine.add([("user", "y")], user_id="m", metadata='["a"]', infer=False)
    engine.add([("user", "z")], user_id="m", metadata='"s"', infer=False)
    assert sorted(m.metadata for m in engine.get_all(user_id="m")) == \
        ['"s"', '["a"]', '{"k":[1,2]}']

    # Counts through __index__ (and bool is an int); thresholds from int or __float__.
    class Three:
        def __index__(self):
            return 3

    class Low:
        def __float__(self):
            return 0.0

    assert len(engine.search("hello", user_id="u", limit=Three()).memories) <= 3
    assert len(engine.search("hello", user_id="u", limit=True).memories) == 1
    engine.search("hello", user_id="u", threshold=0)
    engine.search("hello", user_id="u", threshold=Low(), rerank=None)
    assert engine.get_all(user_id="m", limit=None)
    # A NumPy boolean scalar (by its type's name and module) is a flag.
    numpy_bool = type("bool_", (), {"__bool__": lambda self: False, "__module__": "numpy"})
    assert engine.add([("user", "n")], user_id="np", infer=numpy_bool()).results[0].action == "ADD"
    not_numpy = type("bool_", (), {"__bool__": lambda self: False, "__module__": "other"})
    with pytest.raises(TypeError, match="argument 'infer'"):
        engine.add([("user", "n")], user_id="np", infer=not_numpy())


class LyingLength:
    """A sequence whose length claims far more items than it holds."""

    def __init__(self, length, items):
        self.length, self.items = length, items

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        return self.items[index]


# A sequence's length is only a hint: no claim, however large, reaches the allocator, on
# either class. (error None: the one real pair is added.)
@pytest.mark.parametrize("messages,error", [
    (range(10**12), "argument 'messages': 'int' object is not an instance of 'tuple'"),
    (LyingLength(2**62, [("user", "hi")]), None),
    (LyingLength(2**64, [("user", "hi")]), None),  # the length itself overflows
])
def test_claimed_lengths_are_only_a_hint(vyrn, engine, config, messages, error):
    async def through_async_class():
        engine = await vyrn.PyAsyncMemoryEngine.create(config)
        return await engine.add(messages, user_id="u", infer=False)

    for call in (lambda: engine.add(messages, user_id="u", infer=False),
                 lambda: asyncio.run(through_async_class())):
        if error:
            with pytest.raises(TypeError) as info:
                call()
            assert str(info.value) == error
        else:
            assert [r.new_value for r in call().results] == ["hi"]


ENDLESS_SCRIPT = """
import resource, _vyrn

class Endless:  # claims one pair and yields pairs for ever
    def __len__(self):
        return 1

    def __getitem__(self, index):
        return ("user", "x")

engine = _vyrn.PyMemoryEngine()
with open("/proc/self/statm") as statm:
    mapped = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + (32 << 20), resource.RLIM_INFINITY))
try:
    engine.add(Endless(), user_id="u")
except MemoryError:
    print("MemoryError")
"""


@pytest.mark.skipif("san.so" in os.environ.get("LD_PRELOAD", ""),
                    reason="a sanitizer's shadow memory does not fit an address-space limit")
def test_exhausted_memory_is_a_memory_error(tmp_path):
    result = subprocess.run([sys.executable, "-c", ENDLESS_SCRIPT], cwd=tmp_path,
                            env=dict(os.environ, PYTHONPATH=MODULE_DIR),
                            capture_output=True, text=True, timeout=60)
    assert result.stdout.strip() == "MemoryError", result.stderr


def test_extreme_limits_and_thresholds(engine):
    engine.add([("user", "tea")], user_id="u", infer=False)
    # The largest count is no allocation size: only what is found is returned.
    assert len(engine.search("tea", user_id="u", limit=2**64 - 1).memories) == 1
    assert len(engine.get_all(user_id="u", limit=2**64 - 1)) == 1
    # Thresholds beyond float's range are infinities.
    for threshold, kept in ((1e300, 0), (-1e300, 1), (3.5e38, 0), (-3.5e38, 1),
                            (float("inf"), 0), (float("-inf"), 1), (2**1000, 0)):
        found = engine.search("tea", user_id="u", threshold=threshold, rerank=False)
        assert len(found.memories) == kept, threshold


def test_uuid_text_forms_address_the_same_memory(engine):
    memory_id = engine.add([("user", "tea")], user_id="u", infer=False).results[0].id
    plain = memory_id.replace("-", "")
    for form in (memory_id, plain, "{" + memory_id + "}", "urn:uuid:" + memory_id,
                 memory_id.upper(), plain.upper()):
        assert engine.get(form).id == memory_id


@pytest.mark.parametrize("call,error,message", [
    (lambda e: e.add([("user", "x")]), ValueError,
     "add requires at least one of user_id, agent_id, or run_id"),
    (lambda e: e.search("x"), ValueError,
     "search requires at least one of user_id, agent_id, or run_id"),
    (lambda e: e.get_all(), ValueError,
     "get_all requires at least one of user_id, agent_id, or run_id"),
    (lambda e: e.delete_all(), ValueError,
     "delete_all requires at least one of user_id, agent_id, or run_id; "
     "use reset() to clear all memories"),
    (lambda e: e.get(UUID), RuntimeError, "Not found: memory " + UUID),
    (lambda e: e.update(UUID, "t"), RuntimeError, "Not found: memory " + UUID),
])
def test_engine_errors_are_mapped(engine, call, error, message):
    with pytest.raises(error) as info:
        call(engine)
    assert type(info.value) is error and str(info.value) == message
