#!/usr/bin/env python3
"""bench/aims.py on fixed results: the proxy's rows read from the proxy benchmark's printed table, the
other rows from benchmark JSON, the CI row from the variable, and each verdict on the right side of its
bound (equal to the bound is met)."""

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


# Every row of the table: the proxy's four, the history store's four, the JSON's eight, Markdown, the
# IPC routes' four, the start's three, the engine's two and the CI run.
ROWS = 28


def programs(scale=1.0, share_ms=50.0):
    """Results of every program but the history and proxy: ours exactly at each aim's bound, each of
    ours multiplied by `scale`."""
    def ours(name, value, unit="us", **counters):
        return run(name, value * scale, unit, **{k: v * scale for k, v in counters.items()})

    return {
        "wire_bench": [
            ours("BM_Record_Parse_WireUntyped", 2.0), run("BM_Record_Parse_BoostArena", 2.0),
            run("BM_Record_Decode_BoostParse", 3.0),
            ours("BM_Document_Parse_WireUntyped", 4.0, "ms"), run("BM_Document_Parse_BoostArena", 4.0, "ms"),
            run("BM_Document_Decode_BoostParse", 6.0, "ms"),
            ours("BM_Record_Decode_Wire", 2.01), run("BM_Record_Decode_SimdjsonOnDemand", 2.01 / 1.2),
            ours("BM_Document_Decode_Wire", 4.02, "ms"),
            run("BM_Document_Decode_SimdjsonOnDemand", 4.02 / 1.2, "ms"),
            ours("BM_Record_Encode_Wire", 0.75), run("BM_Record_Encode_BoostSerialize", 1.0),
            ours("BM_Document_Encode_Wire", 1.5, "ms"), run("BM_Document_Encode_BoostSerialize", 2.0, "ms"),
        ],
        "markdown_bench": [ours("Command", 111.0), run("Library", 100.0)],
        "ipc_bench": [ours("BM_IpcEntryWrapperRoute", 10.0), ours("BM_IpcEntryTaskRoute", 15.0),
                      ours("BM_DriverRoundTrip", 25.0)],
        "framework_bench": [ours("BM_MainThreadRoundTrip", 5.0)],
        "startup_bench": [
            ours("BM_ExecToSignInWindow", 30.0, "ms", rss_kb=20 * 1024),
            run("BM_ExecToReady", 300.0, "ms", ours_ms=share_ms, standin_ms=40.0, probe_wait_ms=100.0),
        ],
        "engine_bench": [ours("BM_ProgramToFirstPaint", 420.0, "ms", rss_kb=105 * 1024),
                         run("BM_FloorToFirstPaint", 400.0, "ms", rss_kb=100 * 1024)],
    }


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
        self.assertEqual(len(rows), ROWS)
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

    def test_the_programs_aims_met_at_their_bound_and_missed_beyond(self):
        # (figure, what ours shows at the bound, what the comparison shows at the bound)
        cases = [
            ("JSON untyped parse, record", "2 µs", "Boost.JSON arena 2 µs (1.00x); default heap 3 µs (0.67x)"),
            ("JSON untyped parse, 1 MB", "4 ms", "Boost.JSON arena 4 ms (1.00x); default heap 6 ms (0.67x)"),
            ("JSON typed decode, record", "2.01 µs", "Boost.JSON parse 3 µs (0.67x)"),
            ("JSON typed decode, 1 MB", "4.02 ms", "Boost.JSON parse 6 ms (0.67x)"),
            ("JSON typed decode, record, against simdjson", "2.01 µs", "simdjson on-demand 1.67 µs (1.20x)"),
            ("JSON typed decode, 1 MB, against simdjson", "4.02 ms", "simdjson on-demand 3.35 ms (1.20x)"),
            ("JSON typed encode, record", "750 ns", "Boost.JSON serialize 1 µs (0.75x)"),
            ("JSON typed encode, 1 MB", "1.5 ms", "Boost.JSON serialize 2 ms (0.75x)"),
            ("Markdown command", "111 µs", "cmark-gfm alone 100 µs (1.11x)"),
            ("IPC: framework entry, wrapper route", "10.0 µs", ""),
            ("IPC: framework entry, task route", "15.0 µs", ""),
            ("IPC: main-thread hop", "5.0 µs", ""),
            ("IPC: through the headless driver", "25.0 µs", ""),
            ("start: exec to the sign-in window answering", "30 ms", ""),
            ("start: resident memory at the sign-in window", "20.0 MB", ""),
            ("start: our share of exec to ready (stand-ins)", "50.0 ms",
             "of 300 ms to ready; apart: the stand-in's start 40.0 ms, the first probe's wait 100 ms"),
            ("engine: exec to the sign-in page's first paint", "420 ms", "minimal WebKitGTK window 400 ms (1.05x)"),
            ("engine: resident memory at that paint", "105.0 MB", "minimal WebKitGTK window 100.0 MB (1.05x)"),
        ]
        at_bound = self.table(programs())
        beyond = self.table(programs(scale=1.001, share_ms=50.1))
        self.assertEqual(len(at_bound), ROWS)
        for figure, ours, comparison in cases:
            with self.subTest(figure=figure):
                line = at_bound[figure]
                self.assertIn("  " + ours + "  ", line)
                self.assertIn(comparison, line)
                self.assertTrue(line.endswith("  met"), line)
                self.assertTrue(beyond[figure].endswith("  NOT met"), beyond[figure])

    def test_the_untyped_parse_is_judged_against_boost_json_in_its_arena(self):
        # Faster than Boost.JSON on its default heap, slower than Boost.JSON in its arena: not met.
        results = programs()
        results["wire_bench"] = [run("BM_Record_Parse_WireUntyped", 2.5), run("BM_Record_Parse_BoostArena", 2.0),
                                 run("BM_Record_Decode_BoostParse", 3.0)]
        line = self.table(results)["JSON untyped parse, record"]
        self.assertIn("Boost.JSON arena 2 µs (1.25x); default heap 3 µs (0.83x)", line)
        self.assertTrue(line.endswith("  NOT met"), line)

    def test_figures_nobody_measured_are_shown_as_such(self):
        rows = self.table({}, proxy=None)
        self.assertEqual(len(rows), ROWS)
        for figure, line in rows.items():
            if figure.startswith("clean CI"):
                # bench/ci-minutes holds only comments until the lead times a run.
                self.assertTrue(line.endswith("not measured") or line.endswith("met"), line)
            else:
                self.assertTrue(line.endswith("not measured"), line)


if __name__ == "__main__":
    unittest.main()
