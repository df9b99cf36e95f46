#!/usr/bin/env python3
"""The driver tool sends only to a program of its own user: a listener of another user on the
socket path (it got there first) receives nothing, not even the request naming the password, and
the tool says whose socket it is. A listener of the same user gets the request, so the refusal is
the user check and nothing else.

The other user is `nobody` (uid 65534): the listener drops to it before it listens, so the kernel
reports that user as its peer. That needs root; without it only the same-user case runs.

Usage: driver_peer_test.py
"""

import os
import select
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "driver.py")
NOBODY = 65534


def start_listener(path, uid):
    """A listener on `path` in a child process running as `uid`; returns (pid, read end) where the
    read end first gives b"ready\\n", then the bytes the listener received, then its end."""
    ready_r, ready_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(ready_r)
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.bind(path)
            os.chmod(path, 0o777)
            if uid != os.getuid():
                os.setgroups([])
                os.setresgid(uid, uid, uid)
                os.setresuid(uid, uid, uid)
            sock.listen(4)
            os.write(ready_w, b"ready\n")
            sock.settimeout(20)
            conn, _ = sock.accept()
            conn.settimeout(2)
            try:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        break
                    os.write(ready_w, data)
            except socket.timeout:
                pass  # a same-user tool waits for an answer this listener never gives
            os._exit(0)
        except BaseException:
            os._exit(1)
    os.close(ready_w)
    return pid, ready_r


def read_all(fd, limit=30):
    out = b""
    while True:
        ready, _, _ = select.select([fd], [], [], limit)
        if not ready:
            return out
        data = os.read(fd, 65536)
        if not data:
            return out
        out += data


class AnotherUsersListener(unittest.TestCase):
    def run_case(self, uid):
        with tempfile.TemporaryDirectory(prefix="driverpeer-") as root:
            os.chmod(root, 0o755)
            path = os.path.join(root, "driver.sock")
            pid, events = start_listener(path, uid)
            try:
                first = os.read(events, 6)
                self.assertEqual(first, b"ready\n")
                done = subprocess.run(
                    [sys.executable, TOOL, "--socket", path, "--wait", "2", "call", "lyceo-sign-in",
                     "sign_in", '{"email": "a@example.org", "password": "hunter2"}', "--timeout", "1"],
                    capture_output=True, text=True, timeout=30)
                received = read_all(events)
            finally:
                os.close(events)
                _, status = os.waitpid(pid, 0)
            self.assertEqual(os.waitstatus_to_exitcode(status), 0, "the listener failed")
            return done, received

    def test_another_users_listener_receives_nothing(self):
        if os.getuid() == 0:
            done, received = self.run_case(NOBODY)
            self.assertEqual(received, b"", "the request reached another user's listener")
            self.assertEqual(done.returncode, 2, done.stderr)
            self.assertIn(f"is another user's (uid {NOBODY})", done.stderr)
            self.assertIn("nothing was sent", done.stderr)
        done, received = self.run_case(os.getuid())
        self.assertIn(b'"password"', received, "the same user's listener got no request")
        if os.getuid() != 0:
            self.skipTest("acting as another user needs root: only the same-user case ran")


if __name__ == "__main__":
    unittest.main(verbosity=2)
