"""The built module and Python's sqlite3 on one history file in one process: the scenario
that the wheel check runs against the installed wheel (bindings/vyrn-python/shared_sqlite.py),
here against the module of the build folder, in its own interpreter with a time limit."""

import os
import subprocess
import sys

from conftest import MODULE_DIR, ROOT

SCRIPT = os.path.join(ROOT, "bindings", "vyrn-python", "shared_sqlite.py")


def test_engine_and_sqlite3_share_the_history_file():
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    done = subprocess.run([sys.executable, SCRIPT, "2"], env=env, capture_output=True,
                          text=True, timeout=90)
    assert done.returncode == 0, done.stdout + done.stderr
