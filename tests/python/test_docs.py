"""The Python examples of README.md and docs/configuration.md run as written, against the
stand-in services, and the telemetry examples of docs/configuration.md are accepted by
init_telemetry.

Each example runs in a fresh interpreter in a scratch folder, with only these changes:
model server addresses (http://127.0.0.1:PORT/v1, http://localhost:PORT/v1) point at
the stand-ins, a history file's folder is the scratch folder, and an OTLP endpoint is
a closed local port."""

import os
import re
import socket
import subprocess
import sys

import pytest

from conftest import MODULE_DIR, ROOT, script_inferred

README = os.path.join(ROOT, "README.md")
CONFIGURATION = os.path.join(ROOT, "docs", "configuration.md")

SERVER_URL = re.compile(r"http://(?:127\.0\.0\.1|localhost):\d+/v1")
DB_PATH = re.compile(r'"db_path": "([^"]+)"')
OTLP_ENDPOINT = re.compile(r'"otlp_endpoint": "[^"]+"')


def blocks(path, language, marker=None):
    """(line, text) of every fenced block of that language; with `marker`, only the blocks
    whose fence directly follows that line."""
    found = []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        if lines[i] == "```" + language and (marker is None or (i > 0 and lines[i - 1] == marker)):
            end = lines.index("```", i + 1)
            found.append((i + 1, "\n".join(lines[i + 1:end]) + "\n"))
            i = end
        i += 1
    return found


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_example(code, cwd, timeout=60):
    env = dict(os.environ, PYTHONPATH=MODULE_DIR, NO_COLOR="1")
    env.pop("VYRN_LOG", None)
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=timeout)


def localise(code, services, folder):
    code = SERVER_URL.sub(services.base_url + "/v1", code)
    code = DB_PATH.sub(lambda m: '"db_path": "%s"' % os.path.join(folder, os.path.basename(m.group(1))),
                       code)
    return OTLP_ENDPOINT.sub('"otlp_endpoint": "http://127.0.0.1:%d"' % closed_port(), code)


EXAMPLES = [(os.path.basename(path), line, code)
            for path in (README, CONFIGURATION) for line, code in blocks(path, "python")]


def test_the_pages_hold_their_examples():
    assert len(blocks(README, "python")) >= 2
    assert len(blocks(CONFIGURATION, "python")) >= 1
    assert len(blocks(CONFIGURATION, "json", "<!-- example: telemetry -->")) >= 1


@pytest.mark.parametrize("page,line,code", EXAMPLES, ids=[f"{p}:{n}" for p, n, _ in EXAMPLES])
def test_python_example_runs(page, line, code, fake_services, tmp_path):
    # Every chat request gets one reply that both steps of an inferred add can read.
    script_inferred(fake_services, ["Lives in Lisbon"],
                    [{"id": "0", "text": "Lives in Lisbon", "event": "ADD"}])
    result = run_example(localise(code, fake_services, str(tmp_path)), str(tmp_path))
    assert result.returncode == 0, result.stderr
    routes = {r["route"] for r in fake_services.requests()}
    assert "embeddings" in routes
    # Each printed search result holds the memory the example added.
    printed = [line for line in result.stdout.splitlines() if line.startswith("[")]
    assert printed, result.stdout
    for memories in printed:
        assert "Lisbon" in memories or "Oslo" in memories or "tea" in memories, memories


@pytest.mark.parametrize("line,text", blocks(CONFIGURATION, "json", "<!-- example: telemetry -->"))
def test_telemetry_example_is_accepted(line, text, tmp_path):
    code = ("import _vyrn\n"
            f"print(repr(_vyrn.init_telemetry({text!r})))\n"
            "_vyrn.shutdown_telemetry()\n")
    result = run_example(code, str(tmp_path), timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "None\n", result.stdout
