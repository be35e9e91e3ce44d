"""Fixtures of the `_vyrn` suite: the module from the build folder (VYRN_BUILD_DIR, or
build/ of the checkout), the scripted stand-ins of tests/fakes in their own process, and
engine configurations that point at them."""

import json
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("VYRN_BUILD_DIR", os.path.join(ROOT, "build"))
MODULE_DIR = os.path.join(BUILD_DIR, "bindings", "vyrn-python")
sys.path.insert(0, os.path.join(ROOT, "tests", "fakes"))
sys.path.insert(0, MODULE_DIR)

pytest_plugins = ["vyrn_fakes.pytest_plugin"]

DIMS = 8

DIMS = 8


# The start of every script a test runs in an interpreter of its own that sends or relies
# on signals: the dispositions it relies on, set by itself. A process inherits ignored
# signals and its blocked ones across exec (a background job of a shell that is not
# interactive starts with SIGINT ignored, and Python then raises no KeyboardInterrupt);
# Python's Ctrl-C handler, and SIGALRM's default, which ends a child that hangs.
SIGNAL_DEFAULTS = """
import signal as _signal
_signal.signal(_signal.SIGINT, _signal.default_int_handler)
_signal.signal(_signal.SIGALRM, _signal.SIG_DFL)
_signal.pthread_sigmask(_signal.SIG_SETMASK, ())
"""


def engine_config(services, db_path, **sections):
    """A configuration text: chat and embeddings from the stand-ins, the in-memory index,
    the history in `db_path`, plus any further sections."""
    base = services.base_url + "/v1"
    config = {
        "llm": {"base_url": base, "api_key": "test-key", "model": "chat-model"},
        "embedding": {"base_url": base, "api_key": "test-key", "model": "embed-model",
                      "dims": DIMS},
        "vector": {"dims": DIMS},
        "history": {"db_path": str(db_path)},
    }
    config.update(sections)
    return json.dumps(config)


def script_inferred(services, facts, decisions, delay_ms=0):
    """The chat model answers with one reply that both steps of an inferred add read: the
    fact extraction its `facts`, the update step its `memory` decisions."""
    reply = {"content": json.dumps({"facts": facts, "memory": decisions})}
    if delay_ms:
        reply["delay_ms"] = delay_ms
    services.script([{"match": {"route": "chat"}, "reply": reply}])


@pytest.fixture(scope="session")
def vyrn():
    import _vyrn
    return _vyrn


@pytest.fixture
def config(fake_services, tmp_path):
    return engine_config(fake_services, tmp_path / "history.db")


@pytest.fixture
def engine(vyrn, config):
    return vyrn.PyMemoryEngine(config)
