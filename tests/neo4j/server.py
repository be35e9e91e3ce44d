#!/usr/bin/env python3
"""Starts and stops the Neo4j server of the graph tests.

    server.py start --dir DIR    fresh data under DIR, Bolt on a free loopback port (plain or
                                 TLS with a throw-away test CA's certificate for localhost and
                                 127.0.0.1), auth on with a generated password; writes
                                 DIR/server.json ({"port", "user", "password", "ca"}) once the
                                 server accepts Bolt
    server.py restart --dir DIR  kills the server (SIGKILL, as a crash would) and starts it
                                 again on the same port with the same data and password
    server.py stop --dir DIR     kills the server whose PID start recorded, removes its data

The server is an embedded Neo4j run by Launcher.java on the class path that Maven resolves
from pom.xml (cached in DIR/classpath.txt).
"""
import argparse
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "fakes"))

from vyrn_fakes.testca import make_test_ca  # noqa: E402
START_TIMEOUT = 180.0
STOP_TIMEOUT = 30.0


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def class_path(work):
    cached = work / "classpath.txt"
    pom = HERE / "pom.xml"
    if not cached.exists() or cached.stat().st_mtime < pom.stat().st_mtime:
        # No JVM statistics file in /tmp/hsperfdata_<user>.
        env = dict(os.environ, MAVEN_OPTS=" ".join(
            filter(None, [os.environ.get("MAVEN_OPTS"), "-XX:-UsePerfData"])))
        subprocess.run(["mvn", "-B", "-q", "-f", str(pom), "dependency:build-classpath",
                        f"-Dmdep.outputFile={cached}"], check=True, stdout=sys.stderr, env=env)
    return cached.read_text().strip()


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:  # a killed server whose parent has not reaped it yet is gone too
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return True


def kill(work):
    """Kills the server (its data is thrown away or recovered on the next start) and waits
    until it is gone."""
    pid = int((work / "server.pid").read_text())
    if pid_alive(pid):
        os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + STOP_TIMEOUT
    while pid_alive(pid):
        if time.monotonic() > deadline:
            sys.exit("the Neo4j test server did not go away")
        time.sleep(0.05)


def stop(work):
    pid_file = work / "server.pid"
    if pid_file.exists():
        kill(work)
        pid_file.unlink()
    (work / "server.json").unlink(missing_ok=True)
    shutil.rmtree(work / "home", ignore_errors=True)
    shutil.rmtree(work / "tls", ignore_errors=True)
    shutil.rmtree(work / "tmp", ignore_errors=True)


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def launch(work, port):
    """Runs the server on `port` over the data in DIR/home and waits until it is ready."""
    log_path = work / "server.log"
    # Whatever the server writes stays in DIR: its temporary files and JNA's, and no JVM
    # statistics file in /tmp/hsperfdata_<user> (one left there by every server killed).
    scratch = work / "tmp"
    scratch.mkdir(exist_ok=True)
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(
            ["java", "-Xmx1g", "-XX:-UsePerfData", f"-Djava.io.tmpdir={scratch}",
             f"-Djna.tmpdir={scratch}", "-cp", class_path(work), str(HERE / "Launcher.java"),
             str(work / "home"), str(port), str(work / "password"), str(work / "tls")],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            start_new_session=True, cwd=work)
    (work / "server.pid").write_text(str(proc.pid))
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.stderr.write(log_path.read_text(errors="replace"))
            sys.exit(f"the Neo4j test server ended with status {proc.returncode}")
        if "ready" in log_path.read_text(errors="replace").split() and port_open(port):
            print(f"Neo4j test server on 127.0.0.1:{port} (pid {proc.pid})")
            return
        time.sleep(0.2)
    stop(work)
    sys.exit("the Neo4j test server did not start in time")


def start(work):
    work.mkdir(parents=True, exist_ok=True)
    stop(work)  # a server left behind by an interrupted run
    password = secrets.token_urlsafe(18)
    password_file = work / "password"
    password_file.write_text(password)
    password_file.chmod(0o600)
    tls = make_test_ca(str(work / "tls"))
    port = free_port()
    launch(work, port)
    info = {"port": port, "user": "neo4j", "password": password, "ca": tls["ca"]}
    (work / "server.json").write_text(json.dumps(info))


def restart(work):
    kill(work)
    launch(work, json.loads((work / "server.json").read_text())["port"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["start", "restart", "stop"])
    parser.add_argument("--dir", required=True, type=Path)
    args = parser.parse_args()
    work = args.dir.resolve()
    {"start": start, "restart": restart, "stop": stop}[args.command](work)


if __name__ == "__main__":
    main()
