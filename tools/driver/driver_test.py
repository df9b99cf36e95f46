#!/usr/bin/env python3
"""The driver tool against the real desktop program: it lists the windows, calls commands from a
window (answers and refusals), follows events, reports that no dialog is open and that nothing was
handed to the browser, and quits the program.

Usage: driver_test.py PATH_TO_PROGRAM WEB_HOST
"""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "driver.py")
PROGRAM = None
WEB_HOST = None


class DriverTool(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="drivertool-")
        root = cls.dir.name
        cls.socket = os.path.join(root, "driver.sock")
        env = {"HOME": os.path.join(root, "home"),
               "XDG_DATA_HOME": os.path.join(root, "data"),
               "XDG_CONFIG_HOME": os.path.join(root, "config"),
               "XDG_CACHE_HOME": os.path.join(root, "cache"),
               "XDG_STATE_HOME": os.path.join(root, "state"),
               "XDG_RUNTIME_DIR": os.path.join(root, "run"),
               "PATH": "/usr/bin:/bin",
               "NO_COLOR": "1",
               "BREVARO_BACKEND": "headless",
               "BREVARO_DRIVER_SOCKET": cls.socket}
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        cls.program = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        if cls.program.poll() is None:
            cls.program.kill()
            cls.program.wait()
        cls.dir.cleanup()

    def tool(self, *args, timeout=30):
        done = subprocess.run([sys.executable, TOOL, "--socket", self.socket, "--wait", "10", *args],
                              capture_output=True, text=True, timeout=timeout)
        return done.returncode, done.stdout, done.stderr

    def windows(self):
        # The sign-in window opens once the start-up reaches the sign-in gate.
        deadline = time.monotonic() + 10
        while True:
            code, out, err = self.tool("windows")
            self.assertEqual(code, 0, err)
            windows = {w["label"]: w for w in json.loads(out)}
            if "lyceo-sign-in" in windows or time.monotonic() > deadline:
                return windows
            time.sleep(0.1)

    def test_1_lists_windows_and_calls_a_command(self):
        windows = self.windows()
        self.assertIn("lyceo-sign-in", windows)
        self.assertEqual([w["label"] for w in windows["lyceo-sign-in"]["webviews"]], ["lyceo-sign-in"])
        code, out, err = self.tool("call", "lyceo-sign-in", "get_startup_status")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(json.loads(out),
                         {"phase": "openingStorage", "error": None, "canRetry": False, "workspace": None})

    def test_2_a_refused_call_prints_its_error_and_fails(self):
        # No window holds a grant for the sign-in browser or the bookmarks: the access check refuses
        # them before their bodies run, whatever the address.
        for url in (f"https://{WEB_HOST}/auth/authorize?state=1", "https://evil.test/auth/authorize"):
            code, out, err = self.tool("call", "lyceo-sign-in", "open_sign_in_browser",
                                       json.dumps({"url": url}))
            self.assertEqual((code, out), (1, ""))
            self.assertEqual(json.loads(err), "Command open_sign_in_browser not allowed by ACL")
        code, out, err = self.tool("call", "lyceo-sign-in", "app_store_remember", '{"paths":[]}')
        self.assertEqual((code, json.loads(err)), (1, "Command app_store_remember not allowed by ACL"))
        # Arguments that are not a JSON object never reach the program.
        code, _, err = self.tool("call", "lyceo-sign-in", "get_startup_status", "[1]")
        self.assertNotEqual(code, 0)
        self.assertIn("ARGS_JSON must be a JSON object", err)

    def test_3_follows_events(self):
        follower = subprocess.Popen([sys.executable, TOOL, "--socket", self.socket, "follow", "--event",
                                     "drivertool-ping", "--count", "1", "--timeout", "10"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Emitted until the follower, once subscribed, has seen one.
        deadline = time.monotonic() + 10
        while follower.poll() is None and time.monotonic() < deadline:
            code, _, err = self.tool("emit", "lyceo-sign-in", "drivertool-ping", '{"n":1}')
            self.assertEqual(code, 0, err)
            time.sleep(0.1)
        out, err = follower.communicate(timeout=15)
        self.assertEqual(follower.returncode, 0, err)
        lines = [json.loads(line) for line in out.splitlines()]
        self.assertEqual(len(lines), 1, out)
        self.assertEqual((lines[0]["notice"], lines[0]["event"], lines[0]["payload"]),
                         ("event", "drivertool-ping", {"n": 1}))

    def test_4_answering_without_an_open_dialog_fails(self):
        code, out, err = self.tool("answer", "true")
        self.assertEqual((code, out, json.loads(err)), (1, "", "no dialog is open"))

    def test_4_nothing_was_handed_to_the_browser(self):
        code, out, err = self.tool("opened")
        self.assertEqual((code, json.loads(out)), (0, []), err)

    def test_5_quit_ends_the_program(self):
        code, out, err = self.tool("quit")
        self.assertEqual((code, json.loads(out)), (0, True), err)
        self.assertEqual(self.program.wait(timeout=15), 0)
        code, _, err = self.tool("windows")
        self.assertEqual(code, 2)
        self.assertIn("cannot connect to the driver socket", err)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    WEB_HOST = sys.argv.pop(1)
    unittest.main(verbosity=2)
