"""Starts the stand-ins in their own process and talks to their control channel."""

import json
import os
import subprocess
import sys

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      "fake_services.py")


class FakeServices:
    """One running stand-in process. Use as a context manager, or call stop()."""

    def __init__(self, tls_cert=None, tls_key=None, python=None):
        args = [python or sys.executable, "-B", SCRIPT]
        if tls_cert:
            args += ["--tls-cert", tls_cert, "--tls-key", tls_key]
        self._process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         text=True, encoding="utf-8", bufsize=1)
        first = self._process.stdout.readline()
        if not first:
            self._process.wait(5)
            raise RuntimeError("the fake services did not start")
        self.port = json.loads(first)["port"]
        self.scheme = "https" if tls_cert else "http"

    @property
    def base_url(self):
        host = "localhost" if self.scheme == "https" else "127.0.0.1"
        return f"{self.scheme}://{host}:{self.port}"

    def command(self, **command):
        self._process.stdin.write(json.dumps(command) + "\n")
        self._process.stdin.flush()
        answer = self._process.stdout.readline()
        if not answer:
            raise RuntimeError("the fake services ended")
        return json.loads(answer)

    def reset(self):
        self.command(cmd="reset")

    def script(self, rules):
        self.command(cmd="script", rules=rules)

    def embeddings(self, table=None, dims=None):
        command = {"cmd": "embeddings", "table": table or {}}
        if dims is not None:
            command["dims"] = dims
        self.command(**command)

    def requests(self):
        return self.command(cmd="requests")["requests"]

    def wait(self, count, state="started", timeout_ms=10000):
        answer = self.command(cmd="wait", count=count, state=state, timeout_ms=timeout_ms)
        if not answer["ok"]:
            raise TimeoutError(f"fewer than {count} requests {state}")
        return answer["requests"]

    def stop(self):
        if self._process.poll() is None:
            self._process.stdin.close()
            try:
                self._process.wait(5)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        self._process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
