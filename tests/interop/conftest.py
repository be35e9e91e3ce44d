"""Engines pointed at the local model servers that scripts/models.sh started for this run
(their addresses in the servers.env file named by VYRN_INTEROP_ENV)."""

import json
import os
import pathlib

import pytest

HERE = pathlib.Path(__file__).parent


def _servers():
    path = os.environ.get("VYRN_INTEROP_ENV")
    if not path:
        pytest.fail("VYRN_INTEROP_ENV is not set: run through `ctest -L interop`")
    values = {}
    for line in pathlib.Path(path).read_text().splitlines():
        key, _, value = line.partition("=")
        values[key] = value
    return values


@pytest.fixture(scope="session")
def servers():
    return _servers()


@pytest.fixture
def engine(servers, tmp_path):
    from _vyrn import PyMemoryEngine

    config = {
        "llm": {
            "provider": "openai",
            "base_url": servers["VYRN_CHAT_URL"],
            "api_key": "",
            "model": servers["VYRN_CHAT_MODEL"],
            # The update reply repeats every related memory: room for all of them.
            "max_tokens": 1024,
        },
        "embedding": {
            "provider": "openai",
            "base_url": servers["VYRN_EMBED_URL"],
            "api_key": "",
            "model": servers["VYRN_EMBED_MODEL"],
            "dims": 384,
        },
        "vector": {"provider": "flat", "dims": 384},
        "history": {"db_path": str(tmp_path / "history.db")},
    }
    return PyMemoryEngine(json.dumps(config))


@pytest.fixture(scope="session")
def golden():
    return json.loads((HERE / "golden.json").read_text())
