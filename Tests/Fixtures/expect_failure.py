#!/usr/bin/env python3
"""Runs a command that must fail and must report the given text: expect_failure.py TEXT COMMAND..."""

import subprocess
import sys

expected, command = sys.argv[1], sys.argv[2:]
result = subprocess.run(command, capture_output=True, text=True)
output = result.stdout + result.stderr
sys.stdout.write(output)
if result.returncode == 0:
    sys.exit("expected the command to fail, but it succeeded")
if expected not in output:
    sys.exit("the failure does not report: %s" % expected)
