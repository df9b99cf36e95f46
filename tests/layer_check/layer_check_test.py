#!/usr/bin/env python3
"""Runs scripts/layer_check on a small fixture project: clean it passes, and each planted fault
fails with its own line and no other.

Usage: layer_check_test.py SCRIPT CMAKE   (CTest passes the script's path and the cmake to use)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

FIXTURE = Path(__file__).resolve().parent / "fixture"
SCRIPT = None
CMAKE = "cmake"

# Each fault: the edits that plant it (file, how, text) and the start of every line it must print.
# "how" is append, prepend or create; the files are restored after each case.
FAULTS = [
    (
        "a link back to a later group",
        [("src/base/CMakeLists.txt", "append", "target_link_libraries(fx_base PRIVATE fx_net)\n")],
        [
            "order: fx_base (group 1) links fx_net (group 2), a later group",
            "targets: cycle fx_base -> fx_net -> fx_base",
            "folders: cycle src/base -> src/net -> src/base (src/base -> src/net: fx_base links fx_net;",
        ],
    ),
    (
        "a link inside one group",
        [("src/net/CMakeLists.txt", "append", "target_link_libraries(fx_net PRIVATE fx_disk)\n")],
        ["order: fx_net (group 2) links fx_disk, in its own group"],
    ),
    (
        "a library the order does not name",
        [
            ("src/net/CMakeLists.txt", "append", "add_library(fx_extra STATIC extra.cpp)\n"),
            ("src/net/extra.cpp", "create", "int extra() { return 5; }\n"),
        ],
        ["order: fx_extra has no place in the order"],
    ),
    (
        "an include of a target that is not linked",
        [("src/store/store.cpp", "prepend", '#include "net/net.hpp"\n')],
        ['include: src/store/store.cpp:1 (fx_store): "net/net.hpp" belongs to fx_net, which fx_store does not link'],
    ),
    (
        "a test that includes what it does not link",
        [("tests/rig.hpp", "append", '#include "net/disk.hpp"\n')],
        ['include: tests/rig.hpp:8 (fx_tests): "net/disk.hpp" belongs to fx_disk, which fx_tests does not link'],
    ),
    (
        "a folder cycle through the main target of a folder above",
        [("src/store/store.cpp", "prepend", '#include "app/app.hpp"\n')],
        ['include: src/store/store.cpp:1 (fx_store): "app/app.hpp" belongs to fx_app, which fx_store does not link',
         "folders: cycle src/app -> src/store -> src/app (src/app -> src/store: fx_app links fx_store; "
         'src/store -> src/app: src/store/store.cpp includes "app/app.hpp")'],
    ),
    (
        "a header no target owns",
        [("src/app/loose.hpp", "create", "#pragma once\n")],
        ["owner: src/app/loose.hpp is owned by no target"],
    ),
    (
        "a header two targets list",
        [("src/app/CMakeLists.txt", "append", "target_sources(fx_app PRIVATE records.hpp)\n")],
        ["owner: src/app/records.hpp is owned by more than one target (fx_app, fx_app_types)"],
    ),
    (
        "a client in a types target",
        [
            ("src/app/CMakeLists.txt", "append", "target_sources(fx_app_types PRIVATE client.cpp)\n"),
            ("src/app/client.cpp", "create", "int client() { return 7; }\n"),
        ],
        ["types: src/app/client.cpp is compiled into fx_app_types, a types target, which holds only "
         "app_types.cpp and record files (*_bodies.cpp, *_records.cpp)"],
    ),
]


class LayerCheckTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="layer_check_test.")
        cls.source = Path(cls.scratch.name) / "project"
        shutil.copytree(FIXTURE, cls.source)
        # The build tree sits inside the source tree, as build/ci does in the real one.
        cls.build = cls.source / "build"
        configure = subprocess.run(
            [CMAKE, "-S", str(cls.source), "-B", str(cls.build), "-G", "Ninja"], capture_output=True, text=True
        )
        if configure.returncode != 0:
            raise RuntimeError(f"the fixture does not configure:\n{configure.stdout}{configure.stderr}")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def check(self, *extra):
        return subprocess.run(
            [sys.executable, SCRIPT, str(self.build), "--order", str(self.source / "order.json"), *extra],
            capture_output=True,
            text=True,
        )

    def plant(self, edits):
        """Applies the edits and returns a function that undoes them."""
        saved = []
        for name, how, text in edits:
            path = self.source / name
            saved.append((path, path.read_text() if path.exists() else None))
            if how == "append":
                path.write_text(path.read_text() + text)
            elif how == "prepend":
                path.write_text(text + path.read_text())
            else:
                path.write_text(text)

        def undo():
            for path, before in reversed(saved):
                if before is None:
                    path.unlink()
                else:
                    path.write_text(before)

        return undo

    def test_the_clean_fixture_passes(self):
        shutil.rmtree(self.build / ".cmake", ignore_errors=True)
        run = self.check()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        lines = run.stdout.splitlines()
        self.assertEqual(len(lines), 1, run.stdout)
        self.assertRegex(lines[0], r"^layer check: \d+ targets, .* all hold$")
        # The script asks CMake for its code model itself.
        self.assertTrue((self.build / ".cmake/api/v1/query/codemodel-v2").exists())

    def test_a_folder_may_use_the_types_of_a_folder_that_uses_it(self):
        # store stands below app, yet may see app's records: the types target sits below both.
        undo = self.plant(
            [
                ("src/store/CMakeLists.txt", "append", "target_link_libraries(fx_store PRIVATE fx_app_types)\n"),
                ("src/store/store.cpp", "prepend", '#include "app/records.hpp"\n'),
            ]
        )
        try:
            run = self.check()
        finally:
            undo()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_each_fault_fails_with_its_lines(self):
        for name, edits, expected in FAULTS:
            with self.subTest(name):
                undo = self.plant(edits)
                try:
                    run = self.check()
                finally:
                    undo()
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                lines = run.stdout.splitlines()
                self.assertTrue(lines[-1].startswith(f"layer check: {len(expected)} problems"), run.stdout)
                problems = lines[:-1]
                for start in expected:
                    self.assertTrue(any(line.startswith(start) for line in problems), f"missing {start!r} in\n{run.stdout}")
                for line in problems:
                    self.assertTrue(any(line.startswith(start) for start in expected), f"unexpected {line!r}")

    def test_it_says_why_it_cannot_run(self):
        bad_order = self.source / "bad_order.json"
        bad_order.write_text('{"groups": "fx_base"}')
        try:
            cases = [
                ("no build tree", [sys.executable, SCRIPT, str(self.source / "nowhere")], "not a configured build tree"),
                ("a malformed order", [sys.executable, SCRIPT, str(self.build), "--order", str(bad_order)],
                 "expected a list of groups"),
            ]
            for name, command, message in cases:
                with self.subTest(name):
                    run = subprocess.run(command, capture_output=True, text=True)
                    self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                    self.assertIn(message, run.stderr)
                    self.assertNotIn("Traceback", run.stderr)
        finally:
            bad_order.unlink()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    SCRIPT = os.path.abspath(sys.argv[1])
    if len(sys.argv) > 2:
        CMAKE = sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
