#!/usr/bin/env python3
"""Scripted stand-ins for the cloud services the engine talks to, in one process.

    python fake_services.py [--tls-cert FILE --tls-key FILE]

Binds 127.0.0.1 on a free port and writes {"port": N} as its first line on stdout.
Then it reads one JSON command per line on stdin and answers each with one JSON line
on stdout (see README.md); it stops when stdin closes.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vyrn_fakes.server import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
