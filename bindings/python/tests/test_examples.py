"""The Python examples run and print what they say."""

import os
import re
import subprocess
import sys

import pytest

EXAMPLES = os.environ.get("NORVANE_EXAMPLES",
                          os.path.join(os.path.dirname(__file__), "../../../examples/python"))


def run(name, *args):
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, name), *args], check=True,
                          capture_output=True, text=True, timeout=120).stdout


def test_first_host_prints_the_records_then_the_window():
    out = run("first_host.py", "1.5")
    assert re.search(r"^changes: ADD_ITEM #0 [A-Z]+\.NV", out, re.M)
    rows = [line for line in out.splitlines() if re.fullmatch(r"[A-Z]+\.NV -?\d+\.\d+", line)]
    assert len(rows) == 10


def test_window_frame_prints_a_frame_each_second():
    pytest.importorskip("pandas")
    out = run("window_frame.py", "2")
    assert out.count("after ") == 2
    assert len(re.findall(r"^instrument\s*$", out, re.M)) == 2  # the index's name, per frame
    assert len(re.findall(r"^[A-Z]+\.NV\s", out, re.M)) == 16  # eight rows each
