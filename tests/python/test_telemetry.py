"""init_telemetry and shutdown_telemetry. Telemetry is set up once per process, so every
case that calls them runs in a fresh interpreter."""

import base64
import glob
import json
import os
import shutil
import subprocess
import sys

import pytest

from conftest import MODULE_DIR, ROOT, engine_config, script_inferred
from test_module import run_python

RECEIVER = os.path.join(ROOT, "tests", "otlp", "otlp_receiver.py")


def test_functions_follow_the_classes_with_their_signatures(vyrn):
    assert vyrn.__all__[8:] == ["init_telemetry", "shutdown_telemetry"]
    assert vyrn.init_telemetry.__text_signature__ == "(config_json=None)"
    assert vyrn.shutdown_telemetry.__text_signature__ == "()"
    with pytest.raises(TypeError):
        vyrn.shutdown_telemetry(1)


CASES = [
    # (calls, what each call gives)
    (["shutdown_telemetry()", "shutdown_telemetry()"], ["None", "None"]),
    (["init_telemetry()"], ["None"]),
    (["init_telemetry(None)"], ["None"]),
    (["init_telemetry(config_json='{}')"], ["None"]),
    (["init_telemetry('not json')"], ["RuntimeError: Invalid telemetry config: "]),
    (["init_telemetry('')"], ["RuntimeError: Invalid telemetry config: "]),
    (["init_telemetry(5)"], ["TypeError: argument 'config_json': "]),
    (["init_telemetry(None, None)"], ["TypeError: "]),
    (["init_telemetry('{\"otlp_endpoint\": \"ftp://x\"}')"],
     ["RuntimeError: Failed to init telemetry: Configuration error: OTLP exporter: "
      "unsupported URL scheme `ftp` (expected http or https)"]),
    (["init_telemetry()", "init_telemetry()"],
     ["None", "RuntimeError: Failed to init telemetry: Configuration error: "
              "telemetry already initialized"]),
    (["init_telemetry()", "shutdown_telemetry()", "init_telemetry()"],
     ["None", "None", "RuntimeError: Failed to init telemetry: Configuration error: "
                      "telemetry already initialized"]),
]


@pytest.mark.parametrize("calls,expected", CASES)
def test_calls_in_a_fresh_interpreter(calls, expected):
    code = "import _vyrn\n" + "".join(
        f"try:\n    print(repr(_vyrn.{call}))\n"
        f"except BaseException as e:\n    print(type(e).__name__ + ': ' + str(e))\n"
        for call in calls)
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == len(expected), result.stdout
    for line, want in zip(lines, expected):
        assert line.startswith(want), line


def test_a_second_shutdown_warns_on_the_console():
    result = subprocess.run(
        [sys.executable, "-c", "import _vyrn\n_vyrn.init_telemetry('{\"otlp_endpoint\": "
         "\"http://127.0.0.1:1\"}')\n_vyrn.shutdown_telemetry()\n_vyrn.shutdown_telemetry()"],
        env=dict(os.environ, PYTHONPATH=MODULE_DIR, VYRN_LOG="vyrn_telemetry=warn",
                 NO_COLOR="1"),
        capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith(
        "WARN vyrn_telemetry: failed to shutdown telemetry provider "
        "error=\"the tracer provider is already shut down\"\n"), result.stdout


@pytest.fixture(scope="session")
def turkish_locale(tmp_path_factory):
    """LOCPATH of a folder that holds tr_TR.UTF-8, compiled here from the system's locale
    sources (the machine need not have it installed); None where they are missing."""
    if shutil.which("localedef") is None:
        return None
    folder = tmp_path_factory.mktemp("locales")
    # localedef may end with status 1 over mere warnings: what counts is the compiled locale.
    subprocess.run(["localedef", "-i", "tr_TR", "-f", "UTF-8", str(folder / "tr_TR.UTF-8")],
                   capture_output=True)
    return str(folder) if (folder / "tr_TR.UTF-8").is_dir() else None


# Python sets the C library's character classes from the environment. In a Turkish locale
# tolower('I') is not 'i', so a level word must be folded in ASCII to be read there.
@pytest.mark.parametrize("locale", ["C.UTF-8", "tr_TR.UTF-8"])
@pytest.mark.parametrize("directive", ["INFO", "vyrn_telemetry=Info", "warn"])
def test_level_words_are_read_in_any_locale(turkish_locale, locale, directive):
    env = dict(os.environ, PYTHONPATH=MODULE_DIR, VYRN_LOG=directive, NO_COLOR="1",
               LC_ALL=locale)
    if locale.startswith("tr_TR"):
        if turkish_locale is None:
            pytest.skip("no locale sources for tr_TR on this machine (Debian: locales)")
        env["LOCPATH"] = turkish_locale
    code = """
import ctypes, locale, _vyrn
assert locale.setlocale(locale.LC_CTYPE) == {locale!r}, locale.setlocale(locale.LC_CTYPE)
if {locale!r}.startswith("tr_TR"):  # the locale in force folds 'I' apart from 'i'
    assert ctypes.CDLL(None).tolower(ord("I")) != ord("i")
_vyrn.init_telemetry('{{"otlp_endpoint": "http://127.0.0.1:1"}}')
_vyrn.shutdown_telemetry()
_vyrn.shutdown_telemetry()
""".format(locale=locale)
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                            text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    assert "WARN vyrn_telemetry: failed to shutdown telemetry provider" in result.stdout, \
        result.stdout + result.stderr


@pytest.fixture
def receiver(tmp_path):
    state = str(tmp_path / "receiver")
    # The receiver is a peer, not code under test: no sanitizer runtime preloaded into it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "TSAN_OPTIONS")}
    subprocess.run([sys.executable, "-B", RECEIVER, "start", "--state-dir", state],
                   check=True, capture_output=True, timeout=60, env=env)
    try:
        with open(os.path.join(state, "receiver.json")) as f:
            port = json.load(f)["port"]
        yield state, f"http://127.0.0.1:{port}"
    finally:
        subprocess.run([sys.executable, "-B", RECEIVER, "stop", "--state-dir", state],
                       capture_output=True, timeout=60)


def test_an_add_from_python_is_exported(fake_services, tmp_path, receiver):
    state, endpoint = receiver
    script_inferred(fake_services, ["Likes green tea"],
                    [{"id": "0", "text": "Likes green tea", "event": "ADD"}])
    config = engine_config(fake_services, tmp_path / "history.db")
    telemetry = json.dumps({"otlp_endpoint": endpoint, "service_name": "vyrn-python-test"})
    result = run_python(f"""
        import _vyrn
        _vyrn.init_telemetry({telemetry!r})
        engine = _vyrn.PyMemoryEngine({config!r})
        engine.add([("user", "I like green tea")], user_id="alice")
        del engine
        _vyrn.shutdown_telemetry()
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""  # the console shows ERROR only
    raw = b""
    spans = []
    for path in sorted(glob.glob(os.path.join(state, "records", "*.json"))):
        with open(path) as f:
            record = json.load(f)
        raw += base64.b64decode(record["raw_b64"])
        for rs in record["resource_spans"]:
            assert rs["resource"] == {"service.name": "vyrn-python-test"}
            for scope in rs["scopes"]:
                spans += scope["spans"]
    add = [s for s in spans if s["name"] == "add"]
    assert len(add) == 1
    assert add[0]["attributes"]["user_id"] == 'Some("alice")'
    assert "memory operations completed" in [e["name"] for e in add[0]["events"]]
    assert b"test-key" not in raw


def exported_spans(state):
    spans = []
    for path in sorted(glob.glob(os.path.join(state, "records", "*.json"))):
        with open(path) as f:
            for rs in json.load(f)["resource_spans"]:
                for scope in rs["scopes"]:
                    spans += scope["spans"]
    return spans


def test_the_last_calls_span_is_exported_by_a_shutdown_right_after_it(
        fake_services, tmp_path, receiver):
    state, endpoint = receiver
    config = engine_config(fake_services, tmp_path / "history.db")
    telemetry = json.dumps({"otlp_endpoint": endpoint})
    # No release of the engines first: the calls' spans are complete when they return.
    result = run_python(f"""
        import asyncio, _vyrn
        _vyrn.init_telemetry({telemetry!r})
        engine = _vyrn.PyMemoryEngine({config!r})
        engine.add([("user", "sync")], user_id="alice", infer=False)

        async def main():
            other = await _vyrn.PyAsyncMemoryEngine.create({config!r})
            await other.add([("user", "async")], user_id="bob", infer=False)

        asyncio.run(main())
        _vyrn.shutdown_telemetry()
    """)
    assert result.returncode == 0, result.stderr
    adds = [s for s in exported_spans(state) if s["name"] == "add"]
    assert sorted(s["attributes"]["user_id"] for s in adds) == ['Some("alice")', 'Some("bob")']



def test_a_key_echoed_by_a_service_is_starred_everywhere(fake_services, tmp_path, receiver):
    # A gateway that refuses a request by repeating its headers: the search survives the
    # chat refusal with a WARN, the add fails on the embeddings' one. The key ("test-key")
    # shows in none of the console, the exception or the exported spans.
    state, endpoint = receiver
    fake_services.script([{"match": {"route": "chat"}, "reply": {"echo_headers": "text"}},
                          {"match": {"route": "embeddings", "text_contains": "fail"},
                           "reply": {"echo_headers": True}}])
    # With context-aware scoring on, a search asks the chat model to classify its query.
    config = engine_config(fake_services, tmp_path / "history.db", context={"enabled": True})
    telemetry = json.dumps({"otlp_endpoint": endpoint})
    code = f"""
import _vyrn
_vyrn.init_telemetry({telemetry!r})
engine = _vyrn.PyMemoryEngine({config!r})
engine.search("where", user_id="alice")
try:
    engine.add([("user", "fail")], user_id="alice", infer=False)
except Exception as e:
    print("raised", e)
_vyrn.shutdown_telemetry()
"""
    result = subprocess.run(
        [sys.executable, "-c", code],
        env=dict(os.environ, PYTHONPATH=MODULE_DIR, VYRN_LOG="warn", NO_COLOR="1"),
        capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "WARN vyrn_store::pipeline: query classification LLM call failed" in result.stdout, \
        result.stdout + result.stderr
    assert "Authorization: Bearer ***" in result.stdout
    assert 'raised Embedding error: HTTP 401 Unauthorized: ' in result.stdout
    assert '"Authorization": "Bearer ***"' in result.stdout
    assert "test-key" not in result.stdout + result.stderr
    raw = b""
    for path in sorted(glob.glob(os.path.join(state, "records", "*.json"))):
        with open(path) as f:
            raw += base64.b64decode(json.load(f)["raw_b64"])
    assert b"Bearer ***" in raw
    assert b"test-key" not in raw
