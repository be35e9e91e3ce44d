"""Smoke test of an installed _vyrn: the classes are there, an engine can be built from
the default configuration and read from, synchronously and from asyncio."""
import asyncio
import os
import sys
import tempfile

import _vyrn

assert _vyrn.__file__.endswith("_vyrn.abi3.so"), _vyrn.__file__
assert _vyrn.__all__[:8] == ["PyMemoryEngine", "PyAsyncMemoryEngine", "PyMemoryItem",
                             "PyMemoryActionResult", "PyGraphRelation", "PyAddResult",
                             "PySearchResult", "PyMemoryEvent"], _vyrn.__all__

# Every class keeps its own name (3.10 keeps the spec's name pointer as the type's name).
for name in _vyrn.__all__[:8]:
    cls = getattr(_vyrn, name)
    assert (repr(cls), cls.__name__, cls.__qualname__, cls.__module__) == \
        (f"<class 'builtins.{name}'>", name, name, "builtins"), (name, repr(cls), cls.__name__)
    if name != "PyMemoryEngine":
        try:
            cls()
        except TypeError as error:
            assert str(error) == f"cannot create 'builtins.{name}' instances", str(error)
        else:
            raise AssertionError(f"{name}() did not fail")

with tempfile.TemporaryDirectory() as tmp:
    os.chdir(tmp)
    engine = _vyrn.PyMemoryEngine()
    assert engine.get_all(user_id="u") == []
    try:
        engine.get_all()
    except ValueError as error:
        assert "requires at least one of user_id" in str(error)
    else:
        raise AssertionError("get_all without a scope did not fail")

    async def main():
        a = await _vyrn.PyAsyncMemoryEngine.create()
        assert await a.get_all(user_id="u") == []
        assert await a.reset() == ()

    asyncio.run(main())
    os.chdir("/")

print(f"_vyrn smoke test passed on Python {sys.version.split()[0]}")
