"""The module surface: members, class objects, docstrings, import behaviour."""

import glob
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import MODULE_DIR, ROOT

CLASSES = ["PyMemoryEngine", "PyAsyncMemoryEngine", "PyMemoryItem", "PyMemoryActionResult",
           "PyGraphRelation", "PyAddResult", "PySearchResult", "PyMemoryEvent"]
RESULT_CLASSES = CLASSES[2:]


def run_python(code, timeout=30):
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=timeout)


def test_members_in_order_and_empty_docstring(vyrn):
    assert vyrn.__all__[:8] == CLASSES
    assert vyrn.__doc__ == ""
    for name in CLASSES:
        cls = getattr(vyrn, name)
        assert (cls.__module__, cls.__name__, cls.__qualname__) == ("builtins", name, name)


def test_text_signatures_and_docstrings(vyrn):
    assert vyrn.PyMemoryEngine.__text_signature__ == "(config_json=None)"
    assert "MemoryEngine" in vyrn.PyMemoryEngine.__doc__
    doc = vyrn.PyAsyncMemoryEngine.__doc__
    assert vyrn.PyAsyncMemoryEngine.__text_signature__ is None
    assert len(doc) == 273 and len(doc.split("\n\n")) == 3 and "create" in doc
    for name in RESULT_CLASSES:
        cls = getattr(vyrn, name)
        assert cls.__doc__ is None and cls.__text_signature__ is None
    signatures = {
        "add": "($self, messages, user_id=None, agent_id=None, run_id=None, metadata=None, infer=None)",
        "search": "($self, query, user_id=None, agent_id=None, run_id=None, limit=5, filters=None, rerank=None, threshold=None, task_type=None)",
        "get": "($self, memory_id)",
        "get_all": "($self, user_id=None, agent_id=None, run_id=None, filters=None, limit=None)",
        "update": "($self, memory_id, new_text)",
        "delete": "($self, memory_id)",
        "delete_all": "($self, user_id=None, agent_id=None, run_id=None)",
        "history": "($self, memory_id)",
        "reset": "($self)",
    }
    for cls in (vyrn.PyMemoryEngine, vyrn.PyAsyncMemoryEngine):
        for name, signature in signatures.items():
            method = getattr(cls, name)
            assert method.__text_signature__ == signature, name
            assert method.__doc__ is None
    assert vyrn.PyAsyncMemoryEngine.create.__text_signature__ == "($cls, config_json=None)"
    assert [n for n in vars(vyrn.PyMemoryEngine) if n in signatures] == list(signatures)


@pytest.mark.parametrize("name", CLASSES[1:])
def test_classes_without_constructor_cannot_be_called(vyrn, name):
    with pytest.raises(TypeError):
        getattr(vyrn, name)()


@pytest.mark.parametrize("name", CLASSES)
def test_no_class_can_be_subclassed(vyrn, name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(vyrn, name),), {})


def test_class_attributes_can_be_set(vyrn):
    # The class objects are not immutable types.
    vyrn.PyMemoryItem.extra_marker = 1
    try:
        assert vyrn.PyMemoryItem.extra_marker == 1
    finally:
        del vyrn.PyMemoryItem.extra_marker


def test_import_starts_no_thread_and_reimport_keeps_the_classes():
    result = run_python("""
        import os, sys
        import _vyrn
        assert len(os.listdir("/proc/self/task")) == 1, os.listdir("/proc/self/task")
        first = _vyrn
        names = [n for n in first.__all__ if isinstance(getattr(first, n), type)]
        classes = [getattr(_vyrn, n) for n in names]
        del sys.modules["_vyrn"]
        import _vyrn
        assert _vyrn is not first
        assert [getattr(_vyrn, n) for n in names] == classes
        assert all(a is b for a, b in zip(classes, [getattr(_vyrn, n) for n in names]))
        print("ok")
    """)
    assert result.stdout.strip() == "ok", result.stderr


def test_a_second_interpreter_cannot_import_the_module():
    result = run_python("""
        import _vyrn
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            print("skip")
            raise SystemExit
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import _vyrn")
        except Exception as error:
            print(type(error).__name__, error)
    """)
    if result.stdout.strip() == "skip":
        pytest.skip("no subinterpreter module on this Python")
    assert "ImportError" in result.stdout and "one interpreter" in result.stdout, \
        result.stdout + result.stderr


def python_of(minor):
    """An interpreter of that version: this one, pyenv's, or one on PATH; None if absent."""
    if "%d.%d" % sys.version_info[:2] == minor:
        return sys.executable
    pyenv = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = sorted(glob.glob(os.path.join(pyenv, "versions", f"{minor}.*", "bin", f"python{minor}")))
    return found[-1] if found else shutil.which(f"python{minor}")


# The sub-interpreter API differs in each of these versions (bindings/vyrn-python/
# subinterpreters.py, which the wheel check runs too, knows them all).
@pytest.mark.parametrize("minor", ["3.10", "3.11", "3.12", "3.13"])
def test_only_the_main_interpreter_imports_the_module(minor):
    # A sub-interpreter's import fails whether it comes before the main interpreter's or
    # after it, and the main interpreter's import works either way.
    python = python_of(minor)
    if python is None:
        pytest.skip(f"no Python {minor} on this machine")
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    result = subprocess.run(
        [python, os.path.join(ROOT, "bindings", "vyrn-python", "subinterpreters.py")],
        env=env, cwd="/", capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
