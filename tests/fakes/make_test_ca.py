#!/usr/bin/env python3
"""python make_test_ca.py DIRECTORY: writes a test CA and two server certificates there
and prints their paths as one JSON line (see vyrn_fakes/testca.py)."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vyrn_fakes.testca import make_test_ca  # noqa: E402

if __name__ == "__main__":
    print(json.dumps(make_test_ca(sys.argv[1])))
