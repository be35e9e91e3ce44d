"""_vyrn and sub-interpreters: only the main interpreter of a process imports the module.

A legacy sub-interpreter (one that shares the main interpreter's lock, the kind that may
load a module of the stable ABI) tries to import _vyrn before the main interpreter has,
and is destroyed; the main interpreter then imports it and builds an engine; a second
sub-interpreter tries again. Both sub-interpreters must get ImportError, and the main
interpreter's import must work, whichever came first.

Usage: python subinterpreters.py   (with _vyrn importable; run outside the checkout, like
smoke.py). Prints one line per step and exits with status 1 when a step went wrong.
"""
import os
import sys
import tempfile

# The code run in a sub-interpreter: reports through the pipe whose descriptor it is given.
IN_SUBINTERPRETER = """
import os
try:
    import _vyrn
    _vyrn.PyMemoryEngine().get_all(user_id="u")
    outcome = "imported, engine built"
except ImportError as error:
    outcome = f"ImportError: {{error}}"
except BaseException as error:
    outcome = f"{{type(error).__name__}}: {{error}}"
os.write({fd}, outcome.encode() + b"\\n")
"""


def in_subinterpreter():
    """Creates a legacy sub-interpreter, tries the import there, destroys it and returns
    what the import did."""
    read_end, write_end = os.pipe()
    code = IN_SUBINTERPRETER.format(fd=write_end)
    if sys.version_info >= (3, 13):
        import _interpreters
        interp = _interpreters.create("legacy")
        try:
            failure = _interpreters.run_string(interp, code)
        finally:
            _interpreters.destroy(interp)
        assert failure is None, failure
    else:
        import _xxsubinterpreters as interpreters
        # 3.12 makes an interpreter with a lock of its own unless told otherwise.
        interp = (interpreters.create(isolated=False) if sys.version_info >= (3, 12)
                  else interpreters.create())
        try:
            interpreters.run_string(interp, code)
        finally:
            interpreters.destroy(interp)
    os.close(write_end)
    with os.fdopen(read_end) as reply:
        return reply.read().strip()


def in_main_interpreter():
    try:
        import _vyrn
    except ImportError as error:
        return f"ImportError: {error}"
    _vyrn.PyMemoryEngine().get_all(user_id="u")
    return "imported, engine built"


with tempfile.TemporaryDirectory() as tmp:
    os.chdir(tmp)  # the default configuration keeps its history in the working folder
    steps = [("sub-interpreter first", in_subinterpreter(), "ImportError"),
             ("main interpreter", in_main_interpreter(), "imported, engine built"),
             ("sub-interpreter after it", in_subinterpreter(), "ImportError")]
    os.chdir("/")

failed = False
for name, outcome, expected in steps:
    print(f"{name}: {outcome}")
    ok = outcome == expected if expected != "ImportError" else (
        outcome.startswith("ImportError: _vyrn can be imported into one interpreter"))
    failed |= not ok
sys.exit(1 if failed else 0)
