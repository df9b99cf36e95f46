#!/usr/bin/env python3
"""bench/aims.py on fixed results: the proxy's rows read from the proxy benchmark's printed table, the
history and IPC rows from benchmark JSON, the CI row from the variable, and each verdict on the right
side of its bound (equal to the bound is met)."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

AIMS = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../bench/aims.py")

PROXY = """figure                      direct        ours       nginx   ours adds  nginx adds
ttfb-get p50 us              120.0       176.0       176.0       +56.0       +56.0
ttfb-get cpu us/req             40          72          72           -           -
ttfb-get switches/req            2           6           4           -           -
ttfb-post p50 us             130.0       230.0       177.0      +100.0       +47.0
rps@1 req/s                   9000        5040        5040         56%         56%
rps@8 req/s                  30000       26100       26100         87%         87%
rps@32 req/s                 30000       35100       35100        117%        117%
rps@64 req/s                 30000       36000       35400        120%        118%
bulk MB/s                     1000        1000         560        100%         56%
mem-slow kB                      -       12083       21094           -           -
mem-upload kB                    -       11878       21094           -           -
hostile@128 p50 ms               -        23.5           -           -           -
"""


def run(name, real_time=None, unit="us", **counters):
    r = {"name": name + "_median", "run_name": name, "run_type": "aggregate", "aggregate_name": "median",
         "real_time": real_time or 1.0, "time_unit": unit}
    r.update(counters)
    return r


class Aims(unittest.TestCase):
    def table(self, benchmarks, proxy=PROXY, ci=None):
        with tempfile.TemporaryDirectory() as d:
            for program, runs in benchmarks.items():
                with open(os.path.join(d, program + ".json"), "w") as f:
                    json.dump({"benchmarks": runs}, f)
            proxy_path = os.path.join(d, "proxy.txt")
            if proxy is not None:
                with open(proxy_path, "w") as f:
                    f.write(proxy)
            env = dict(os.environ)
            env.pop("LYCEO_CI_MINUTES", None)
            if ci is not None:
                env["LYCEO_CI_MINUTES"] = ci
            out = subprocess.run([sys.executable, AIMS, d, proxy_path], env=env, check=True,
                                 capture_output=True, text=True).stdout
        rows = {}
        for line in out.splitlines()[2:]:
            figure = line.split("  ")[0]
            rows[figure] = line
        return rows

    def test_every_row_with_its_verdict(self):
        rows = self.table({
            "history_bench": [
                run("CaptureStore", 1500.0),
                run("CapturePlainSqlite", 1000.0),
                run("StatusStore", 31.0),
                run("StatusPlainSqlite", 20.0),
                run("FirstPageStore", 2.0, "ms"),
                run("FirstPagePlainSqlite", 1000.0),
                run("Query100kStore/0", 50.0),
                run("Query100kPlainSqlite/0", 20.0),
                run("Query100kPlainSqliteRecords", 33.0),
            ],
            "ipc_bench": [run("BM_IpcEntryTaskRoute", 15000.0, "ns"), run("BM_DriverRoundTrip", 26.0)],
        }, ci="19 (tests 180 s)")
        self.assertEqual(len(rows), 12)
        expect = {
            "proxy: CPU per small GET": ("72 µs", "nginx 72 µs", "met"),
            "proxy: added time to first byte, GET / 1 KiB POST p50": ("+56 / +100 µs", "nginx +56 / +47 µs", "NOT met"),
            "proxy: requests/s at 1 / 8 / 32 / 64 clients, share of direct": ("56 / 87 / 117 / 120 %", "", "met"),
            "proxy: bulk, memory (slow reader, 64 MiB upload)": ("100 %, 11.8 / 11.6 MB", "nginx 56 %", "met"),
            "proxy: a real request beside 128 clients without the credential, p50": ("23.5 ms", "", "met"),
            "history: one recorded capture": ("1500.0 µs", "plain SQLite 1000.0 µs (1.50x)", "met"),
            "history: status (count at the cap)": ("31.0 µs", "plain SQLite 20.0 µs (1.55x)", "NOT met"),
            "history: a query's first page at the cap": ("2000.0 µs", "(2.00x)", "NOT met"),
            "history: the query alone, first page over 100k rows": ("50.0 µs", "plain 33.0 µs (1.52x); stepping alone 20.0 µs", "NOT met"),
            "IPC: framework entry, task route": ("15.0 µs", "", "met"),
            "IPC: through the headless driver": ("26.0 µs", "", "NOT met"),
            "clean CI run (`bash .ci/run`, fresh clone, 2 cores, no ccache)": ("19 min (tests 180 s)", "", "met"),
        }
        for figure, (ours, comparison, verdict) in expect.items():
            line = rows[figure]
            self.assertIn(ours, line, figure)
            self.assertIn(comparison, line, figure)
            self.assertTrue(line.endswith("  " + verdict), line)

    def test_figures_nobody_measured_are_shown_as_such(self):
        rows = self.table({}, proxy=None)
        self.assertEqual(len(rows), 12)
        for figure, line in rows.items():
            if figure.startswith("clean CI"):
                # bench/ci-minutes holds only comments until the lead times a run.
                self.assertTrue(line.endswith("not measured") or line.endswith("met"), line)
            else:
                self.assertTrue(line.endswith("not measured"), line)


if __name__ == "__main__":
    unittest.main()
