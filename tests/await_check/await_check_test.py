#!/usr/bin/env python3
"""Runs scripts/await_check on its two fixtures: the refused one fails naming exactly its marked
lines, the accepted one passes silently; and the project's own sources pass.

Usage: await_check_test.py SCRIPT SOURCE_DIR   (CTest passes the script's path and the source tree)
"""

import re
import subprocess
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
SCRIPT = None
SOURCE_DIR = None


def run(*paths):
    return subprocess.run([sys.executable, SCRIPT, *map(str, paths)], capture_output=True, text=True)


class AwaitCheck(unittest.TestCase):
    def test_refused_fixture_names_every_marked_line(self):
        fixture = HERE / "refused.fixture"
        marked = [i + 1 for i, line in enumerate(fixture.read_text().splitlines()) if line.endswith("// refused")]
        r = run(fixture)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        lines = r.stdout.splitlines()
        reported = [int(re.match(rf"{re.escape(str(fixture))}:(\d+): braced temporary ", l).group(1)) for l in lines]
        self.assertEqual(reported, marked, r.stdout)

    def test_accepted_fixture_passes(self):
        r = run(HERE / "accepted.fixture")
        self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)

    def test_project_sources_pass(self):
        paths = [Path(SOURCE_DIR) / p for p in ("src", "tests", "gateway", "app")]
        r = run(*[p for p in paths if p.is_dir()])
        self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)

    def test_missing_path_cannot_run(self):
        r = run(HERE / "no-such-folder")
        self.assertEqual(r.returncode, 2)


if __name__ == "__main__":
    SCRIPT, SOURCE_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
