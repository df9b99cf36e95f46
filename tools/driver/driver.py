#!/usr/bin/env python3
"""Drives the running desktop program over its headless driver socket.

The program listens when it was started with BREVARO_DRIVER_SOCKET=/path/to/socket (scripts/run does
this). Every subcommand connects, does one thing and prints JSON on stdout:

  driver windows                               the windows and their webviews
  driver call WINDOW COMMAND [ARGS_JSON]       an IPC call from the page in WINDOW's webview
  driver follow [--kind KIND] [--event NAME] [--count N] [--timeout S]
                                               notice lines (events, windows, dialogs, ...) as they come
  driver answer [--dialog ID] ANSWER_JSON      answers the open dialog (the oldest, or the one named)
  driver emit WINDOW EVENT [PAYLOAD_JSON]      an event emitted by the page in WINDOW's webview
  driver opened                                the web addresses the program handed to the browser
  driver scripts WINDOW (--result VALUE_JSON | --error TEXT | --hold | --clear)
                                               how the page in WINDOW's webview answers the scripts
                                               the program evaluates for a value (the watchdog's
                                               health probe): with that value, an error, not at all;
                                               --clear: nobody plays the page (the default), which the
                                               watchdog leaves unjudged
  driver page WEBVIEW EVENT [FIELDS_JSON]      what the page in WEBVIEW does: navigation, title, new_window,
                                               load_started, load_finished, download_started,
                                               download_finished (FIELDS_JSON: url, title, path, success)
  driver captures WEBVIEW (--png FILE | --error TEXT | --hold | --clear)
                                               how the page in WEBVIEW answers captures of itself
  driver quit                                  the user quits the application

A call that the program refuses or that fails prints its error value on stderr and exits with 1;
a driver that cannot be reached exits with 2.
"""

import argparse
import base64
import json
import os
import socket
import struct
import sys
import time

DEFAULT_TIMEOUT = 30.0


class DriverError(Exception):
    """The driver could not be reached or answered something that is not a reply."""


def peer_uid(sock):
    """The user the process at the other end of the connected Unix socket runs as."""
    fmt = "3i"  # struct ucred: pid, uid, gid
    pid, uid, gid = struct.unpack(fmt, sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                                        struct.calcsize(fmt)))
    return uid


def check_same_user(sock, path):
    """Refuses a listener of another user: what the driver sends (a sign-in's password among it) is
    only for this user's own program."""
    try:
        uid = peer_uid(sock)
    except OSError as e:
        raise DriverError(f"cannot tell who listens on the driver socket {path}: {e.strerror}") from None
    if uid != os.getuid():
        raise DriverError(f"the driver socket {path} is another user's (uid {uid}), not this user's "
                          f"program: nothing was sent")


class Driver:
    def __init__(self, path, wait=5.0):
        deadline = time.monotonic() + wait
        while True:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.connect(path)
                break
            except OSError as e:
                sock.close()
                if time.monotonic() >= deadline:
                    raise DriverError(f"cannot connect to the driver socket {path}: {e.strerror}") from None
                time.sleep(0.1)
        try:
            check_same_user(sock, path)
        except DriverError:
            sock.close()
            raise
        self.sock = sock
        self.buffer = b""
        self.next_id = 1
        self.notices = []

    def close(self):
        self.sock.close()

    def _read_line(self, deadline):
        while b"\n" not in self.buffer:
            remaining = None if deadline is None else deadline - time.monotonic()
            if remaining is not None and remaining <= 0:
                return None
            self.sock.settimeout(remaining)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                raise DriverError("the program closed the driver connection")
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return json.loads(line.decode("utf-8"))

    def request(self, message, timeout=DEFAULT_TIMEOUT):
        message = dict(message, id=self.next_id)
        self.next_id += 1
        self.sock.sendall(json.dumps(message, separators=(",", ":")).encode("utf-8") + b"\n")
        deadline = time.monotonic() + timeout
        while True:
            obj = self._read_line(deadline)
            if obj is None:
                raise DriverError(f"no reply to {message['op']} within {timeout:g} s")
            if "notice" in obj:
                self.notices.append(obj)
            elif obj.get("id") == message["id"]:
                return obj

    def next_notice(self, deadline):
        if self.notices:
            return self.notices.pop(0)
        while True:
            obj = self._read_line(deadline)
            if obj is None or "notice" in obj:
                return obj


def parse_json(text, what):
    try:
        return json.loads(text)
    except json.JSONDecodeError as e:
        raise SystemExit(f"driver: {what} is not JSON: {e}")


def show(value):
    print(json.dumps(value, indent=2, ensure_ascii=False))


def answered(reply):
    if "ok" in reply:
        show(reply["ok"])
        return 0
    print(json.dumps(reply.get("err"), ensure_ascii=False), file=sys.stderr)
    return 1


def cmd_windows(driver, args):
    return answered(driver.request({"op": "windows"}))


def cmd_call(driver, args):
    call_args = parse_json(args.args, "ARGS_JSON") if args.args is not None else {}
    if not isinstance(call_args, dict):
        raise SystemExit("driver: ARGS_JSON must be a JSON object")
    return answered(driver.request({"op": "invoke", "webview": args.window, "cmd": args.command,
                                    "args": call_args}, timeout=args.timeout))


def cmd_emit(driver, args):
    payload = parse_json(args.payload, "PAYLOAD_JSON") if args.payload is not None else None
    return answered(driver.request({"op": "emit", "webview": args.window, "event": args.event,
                                    "payload": payload}))


def cmd_answer(driver, args):
    message = {"op": "answer_dialog", "answer": parse_json(args.answer, "ANSWER_JSON")}
    if args.dialog is not None:
        message["dialog"] = args.dialog
    return answered(driver.request(message))


def cmd_scripts(driver, args):
    message = {"op": "answer_scripts", "webview": args.window}
    if args.result is not None:
        message["result"] = parse_json(args.result, "VALUE_JSON")
    elif args.error is not None:
        message["error"] = args.error
    elif args.hold:
        message["hold"] = True
    return answered(driver.request(message))


def cmd_evaluate(driver, args):
    return answered(driver.request({"op": "evaluate", "webview": args.webview, "script": args.script}))


def cmd_follow(driver, args):
    reply = driver.request({"op": "subscribe"})
    if "ok" not in reply:
        return answered(reply)
    deadline = None if args.timeout is None else time.monotonic() + args.timeout
    seen = 0
    while args.count is None or seen < args.count:
        notice = driver.next_notice(deadline)
        if notice is None:
            break
        if args.kind and notice.get("notice") not in args.kind:
            continue
        if args.event and not (notice.get("notice") == "event" and notice.get("event") in args.event):
            continue
        print(json.dumps(notice, ensure_ascii=False), flush=True)
        seen += 1
    return 0


def cmd_opened(driver, args):
    return answered(driver.request({"op": "opened"}))


def cmd_fetch(driver, args):
    return answered(driver.request({"op": "fetch", "url": args.url}))


def cmd_webview(driver, args):
    return answered(driver.request({"op": "webview", "webview": args.webview}))


def cmd_close(driver, args):
    return answered(driver.request({"op": "close", "window": args.window}))


def cmd_page(driver, args):
    fields = parse_json(args.fields, "FIELDS_JSON") if args.fields is not None else {}
    if not isinstance(fields, dict):
        raise SystemExit("driver: FIELDS_JSON must be a JSON object")
    return answered(driver.request(dict(fields, op="page", webview=args.webview, event=args.event)))


def cmd_captures(driver, args):
    message = {"op": "answer_captures", "webview": args.webview}
    if args.png is not None:
        with open(args.png, "rb") as f:
            message["png"] = base64.b64encode(f.read()).decode("ascii")
    elif args.error is not None:
        message["error"] = args.error
    elif args.hold:
        message["hold"] = True
    return answered(driver.request(message))


def cmd_quit(driver, args):
    return answered(driver.request({"op": "quit"}))


def main(argv=None):
    parser = argparse.ArgumentParser(prog="driver", description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n".join(__doc__.splitlines()[2:]))
    parser.add_argument("--socket", default=os.environ.get("BREVARO_DRIVER_SOCKET"),
                        help="the driver socket (default: $BREVARO_DRIVER_SOCKET)")
    parser.add_argument("--wait", type=float, default=5.0,
                        help="seconds to keep trying to connect while the program starts (default 5)")
    sub = parser.add_subparsers(dest="subcommand", required=True)

    sub.add_parser("windows", help="list the windows and their webviews").set_defaults(run=cmd_windows)

    p = sub.add_parser("call", help="call COMMAND from the page in WINDOW")
    p.add_argument("window")
    p.add_argument("command")
    p.add_argument("args", nargs="?", help="the arguments as a JSON object (default {})")
    p.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT, help="seconds to wait for the answer")
    p.set_defaults(run=cmd_call)

    p = sub.add_parser("follow", help="print notice lines as they come")
    p.add_argument("--kind", action="append", help="only notices of this kind (event, window, dialog, channel, eval, evaluate, open)")
    p.add_argument("--event", action="append", help="only events of this name")
    p.add_argument("--count", type=int, help="stop after this many lines")
    p.add_argument("--timeout", type=float, help="stop after this many seconds")
    p.set_defaults(run=cmd_follow)

    p = sub.add_parser("answer", help="answer an open dialog")
    p.add_argument("answer", help="the answer as JSON (e.g. true, \"Ok\", null)")
    p.add_argument("--dialog", type=int, help="the dialog's id from its notice (default: the oldest open one)")
    p.set_defaults(run=cmd_answer)

    p = sub.add_parser("emit", help="emit EVENT from the page in WINDOW")
    p.add_argument("window")
    p.add_argument("event")
    p.add_argument("payload", nargs="?", help="the payload as JSON (default null)")
    p.set_defaults(run=cmd_emit)

    sub.add_parser("opened", help="list the web addresses handed to the browser").set_defaults(run=cmd_opened)
    p = sub.add_parser("scripts", help="how the page in WINDOW answers scripts evaluated for a value")
    p.add_argument("window")
    how = p.add_mutually_exclusive_group(required=True)
    how.add_argument("--result", help="answer with this value (JSON)")
    how.add_argument("--error", help="answer with this error")
    how.add_argument("--hold", action="store_true", help="never answer (a hung page)")
    how.add_argument("--clear", action="store_true", help="forget the answer: nobody plays the page (the default; the watchdog does not judge it)")
    p.set_defaults(run=cmd_scripts)

    p = sub.add_parser("evaluate", help="evaluate SCRIPT for its value in WEBVIEW (the engine's page, with the engine)")
    p.add_argument("webview")
    p.add_argument("script")
    p.set_defaults(run=cmd_evaluate)

    p = sub.add_parser("fetch", help="request URL from the program's own schemes, as a page would")
    p.add_argument("url")
    p.set_defaults(run=cmd_fetch)

    p = sub.add_parser("webview", help="the headless record of one webview")
    p.add_argument("webview")
    p.set_defaults(run=cmd_webview)

    p = sub.add_parser("page", help="what the page in a child webview does")
    p.add_argument("webview")
    p.add_argument("event", choices=["navigation", "title", "new_window", "load_started", "load_finished",
                                      "download_started", "download_finished"])
    p.add_argument("fields", nargs="?", help="the event's fields as a JSON object (url, title, path, success)")
    p.set_defaults(run=cmd_page)

    p = sub.add_parser("captures", help="how the page in WEBVIEW answers captures of itself")
    p.add_argument("webview")
    how = p.add_mutually_exclusive_group(required=True)
    how.add_argument("--png", help="answer with this PNG file")
    how.add_argument("--error", help="answer with this error")
    how.add_argument("--hold", action="store_true", help="never answer")
    how.add_argument("--clear", action="store_true", help="forget the answer: nobody plays the page")
    p.set_defaults(run=cmd_captures)

    p = sub.add_parser("close", help="close WINDOW as the user would")
    p.add_argument("window")
    p.set_defaults(run=cmd_close)

    sub.add_parser("quit", help="quit the application").set_defaults(run=cmd_quit)

    args = parser.parse_args(argv)
    if not args.socket:
        parser.error("no driver socket: pass --socket or set BREVARO_DRIVER_SOCKET")
    try:
        driver = Driver(args.socket, args.wait)
        try:
            return args.run(driver, args)
        finally:
            driver.close()
    except DriverError as e:
        print(f"driver: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader of our output went away (`driver follow | head`): nothing more to say.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0


if __name__ == "__main__":
    sys.exit(main())
