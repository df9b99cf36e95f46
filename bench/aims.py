#!/usr/bin/env python3
"""The table of aims that closes bench/run: every figure we hold ourselves to, what we measured, what
it is set against, the aim, and whether it was met.

    bench/aims.py RESULTS_DIR [PROXY_TABLE]

RESULTS_DIR holds one Google Benchmark JSON file per program (bench/run writes them); PROXY_TABLE is
the text bench/proxy/run printed (its table, read as it is: one row per line, the figure's name, then
the direct, ours and nginx columns and the two "adds" columns). The clean CI run is timed by hand: its
minutes come from LYCEO_CI_MINUTES or from the first line of bench/ci-minutes that is not a comment
(a number of minutes; the rest of the line, if any, is shown beside it), and a figure nobody gave is shown as not measured.

Every aim lives here and nowhere else: the table bench/run prints before this one shows the figures and
their ratios without judging them.
"""

import glob
import json
import os
import re
import sys

SCALE = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def load_benchmarks(folder):
    """(program, benchmark name) -> the median run (or the only run)."""
    figures = {}
    for path in glob.glob(os.path.join(folder, "*.json")):
        program = os.path.basename(path)[: -len(".json")]
        try:
            runs = json.load(open(path)).get("benchmarks", [])
        except ValueError:
            continue
        for r in runs:
            if r.get("error_occurred"):
                continue
            if r.get("run_type") == "aggregate" and r.get("aggregate_name") != "median":
                continue
            name = "/".join(p for p in r.get("run_name", r["name"]).split("/")
                            if not re.fullmatch(r"(repeats|iterations|min_time):[0-9.]+|real_time|manual_time", p))
            figures[(program, name)] = r
    return figures


def load_proxy(path):
    """The proxy table's rows: figure name -> the cells after it (as text, "-" where empty)."""
    rows = {}
    if not path or not os.path.exists(path):
        return rows
    for line in open(path):
        cells = line.split()
        if len(cells) < 4 or cells[0] == "figure":
            continue
        # The name runs until the first cell that is a number, a share or a dash.
        for i, c in enumerate(cells):
            if re.fullmatch(r"[-+]?[0-9.]+%?|-", c):
                rows[" ".join(cells[:i])] = cells[i:]
                break
    return rows


def number(text):
    if text is None:
        return None
    m = re.fullmatch(r"([-+]?[0-9.]+)%?", text)
    return float(m.group(1)) if m else None


def ci_minutes(root):
    given = os.environ.get("LYCEO_CI_MINUTES", "").strip()
    if not given:
        try:
            lines = [l.strip() for l in open(os.path.join(root, "bench", "ci-minutes"))]
            given = next((l for l in lines if l and not l.startswith("#")), "")
        except OSError:
            given = ""
    m = re.match(r"\s*([0-9.]+)\s*(.*)", given)
    if not m:
        return None, ""
    return float(m.group(1)), m.group(2).strip()


def seconds(r):
    return r["real_time"] * SCALE[r.get("time_unit", "ns")]


def micros(s):
    return f"{s * 1e6:.1f} µs"


def shown(s):
    """A time in the unit that suits it."""
    for unit, f in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if s >= f:
            return f"{s / f:.3g} {unit}"
    return f"{s / 1e-9:.3g} ns"


def build_rows(figures, proxy, ci):
    rows = []  # (figure, ours, comparison, aim, verdict)

    def add(figure, ours, comparison, aim, met):
        verdict = "not measured" if met is None else ("met" if met else "NOT met")
        rows.append((figure, ours if ours is not None else "-", comparison or "", aim, verdict))

    # The proxy, from its own table.
    def cells(name):
        return proxy.get(name)

    def column(name, index):
        c = cells(name)
        return number(c[index]) if c is not None and len(c) > index else None

    DIRECT, OURS, NGINX, OURS_ADDS, NGINX_ADDS = range(5)
    ours_cpu, nginx_cpu = column("ttfb-get cpu us/req", OURS), column("ttfb-get cpu us/req", NGINX)
    add("proxy: CPU per small GET",
        None if ours_cpu is None else f"{ours_cpu:.0f} µs",
        None if nginx_cpu is None else f"nginx {nginx_cpu:.0f} µs", "≤ nginx's",
        None if ours_cpu is None or nginx_cpu is None else ours_cpu <= nginx_cpu)

    adds = [(column(f"ttfb-{m} p50 us", OURS_ADDS), column(f"ttfb-{m} p50 us", NGINX_ADDS)) for m in ("get", "post")]
    known = all(a is not None and b is not None for a, b in adds)
    add("proxy: added time to first byte, GET / 1 KiB POST p50",
        " / ".join(f"{a:+.0f}" for a, _ in adds) + " µs" if known else None,
        "nginx " + " / ".join(f"{b:+.0f}" for _, b in adds) + " µs" if known else None, "≤ nginx's",
        all(a <= b for a, b in adds) if known else None)

    counts = (1, 8, 32, 64)
    shares = [(column(f"rps@{c} req/s", OURS_ADDS), column(f"rps@{c} req/s", NGINX_ADDS)) for c in counts]
    known = all(a is not None and b is not None for a, b in shares)
    add("proxy: requests/s at 1 / 8 / 32 / 64 clients, share of direct",
        " / ".join(f"{a:.0f}" for a, _ in shares) + " %" if known else None,
        "nginx " + " / ".join(f"{b:.0f}" for _, b in shares) + " %" if known else None, "≥ nginx's at every count",
        all(a >= b for a, b in shares) if known else None)

    bulk = (column("bulk MB/s", OURS_ADDS), column("bulk MB/s", NGINX_ADDS))
    memory = [(column(f"mem-{t} kB", OURS), column(f"mem-{t} kB", NGINX)) for t in ("slow", "upload")]
    known = all(v is not None for v in bulk) and all(a is not None and b is not None for a, b in memory)
    add("proxy: bulk, memory (slow reader, 64 MiB upload)",
        f"{bulk[0]:.0f} %, " + " / ".join(f"{a / 1024:.1f}" for a, _ in memory) + " MB" if known else None,
        f"nginx {bulk[1]:.0f} %, " + " / ".join(f"{b / 1024:.1f}" for _, b in memory) + " MB" if known else None,
        "keep the lead", (bulk[0] >= bulk[1] and all(a <= b for a, b in memory)) if known else None)

    hostile = column("hostile@128 p50 ms", OURS)
    add("proxy: a real request beside 128 clients without the credential, p50",
        None if hostile is None else f"{hostile:.1f} ms", "", "≤ 1 s", None if hostile is None else hostile <= 1000)

    # The history store as the program uses it (the state's one store with its connection kept,
    # at the record cap, each operation with its pruning) beside plain SQLite doing the same work on
    # a kept connection of its own: one recorded capture, a status and a query's first page.
    for figure, ours_name, plain_name in (("history: one recorded capture", "CaptureStore", "CapturePlainSqlite"),
                                          ("history: status (count at the cap)", "StatusStore", "StatusPlainSqlite"),
                                          ("history: a query's first page at the cap", "FirstPageStore",
                                           "FirstPagePlainSqlite")):
        ours, plain = figures.get(("history_bench", ours_name)), figures.get(("history_bench", plain_name))
        if ours and plain:
            a, b = seconds(ours), seconds(plain)
            add(figure, micros(a), f"plain SQLite {micros(b)} ({a / b:.2f}x)", "≤ 1.5× plain", a / b <= 1.5)
        else:
            add(figure, None, None, "≤ 1.5× plain", None)
    # The plain side that hands out the same page (its rows copied into records) is the comparison;
    # plain SQLite stepping through the rows alone is shown beside it.
    ours = figures.get(("history_bench", "Query100kStore/0"))
    records = figures.get(("history_bench", "Query100kPlainSqliteRecords"))
    stepping = figures.get(("history_bench", "Query100kPlainSqlite/0"))
    plain = records or stepping
    if ours and plain:
        a, b = seconds(ours), seconds(plain)
        beside = f"; stepping alone {micros(seconds(stepping))}" if records and stepping else ""
        add("history: the query alone, first page over 100k rows", micros(a), f"plain {micros(b)} ({a / b:.2f}x){beside}",
            "≤ 1.5× plain", a / b <= 1.5)
    else:
        add("history: the query alone, first page over 100k rows", None, None, "≤ 1.5× plain", None)

    # Ours against another program's time on the same work: met when ours is at most `bound` times
    # theirs. `beside` names further comparisons shown with it, not judged.
    def against(figure, program, ours_name, label, theirs_name, bound, beside=()):
        ours, theirs = figures.get((program, ours_name)), figures.get((program, theirs_name))
        aim = f"≤ {bound:g}× {label}"
        if not ours or not theirs:
            add(figure, None, None, aim, None)
            return
        a, b = seconds(ours), seconds(theirs)
        comparison = [f"{label} {shown(b)} ({a / b:.2f}x)"]
        for other_label, other_name in beside:
            if other := figures.get((program, other_name)):
                comparison.append(f"{other_label} {shown(seconds(other))} ({a / seconds(other):.2f}x)")
        add(figure, shown(a), "; ".join(comparison), aim, a / b <= bound)

    # A time of ours on its own: met when at most `bound` seconds.
    def within(figure, program, name, bound, form=shown):
        r = figures.get((program, name))
        add(figure, form(seconds(r)) if r else None, "", f"≤ {shown(bound)}", None if r is None else seconds(r) <= bound)

    # JSON: the untyped parse against Boost.JSON in its own arena mode (ours builds large values in an
    # arena), its default heap shown beside; the typed decode and encode against Boost.JSON's own parse
    # and serialize of the same bytes and against simdjson's on-demand decode into the same struct.
    w = "wire_bench"
    for size, prefix in (("record", "BM_Record"), ("1 MB", "BM_Document")):
        against(f"JSON untyped parse, {size}", w, f"{prefix}_Parse_WireUntyped", "Boost.JSON arena",
                f"{prefix}_Parse_BoostArena", 1.0, beside=(("default heap", f"{prefix}_Decode_BoostParse"),))
    for size, prefix in (("record", "BM_Record"), ("1 MB", "BM_Document")):
        against(f"JSON typed decode, {size}", w, f"{prefix}_Decode_Wire", "Boost.JSON parse",
                f"{prefix}_Decode_BoostParse", 0.67)
        against(f"JSON typed decode, {size}, against simdjson", w, f"{prefix}_Decode_Wire",
                "simdjson on-demand", f"{prefix}_Decode_SimdjsonOnDemand", 1.2)
    for size, prefix in (("record", "BM_Record"), ("1 MB", "BM_Document")):
        against(f"JSON typed encode, {size}", w, f"{prefix}_Encode_Wire", "Boost.JSON serialize",
                f"{prefix}_Encode_BoostSerialize", 0.75)
    against("Markdown command", "markdown_bench", "Command", "cmark-gfm alone", "Library", 1.11)

    within("IPC: framework entry, wrapper route", "ipc_bench", "BM_IpcEntryWrapperRoute", 10e-6, micros)
    within("IPC: framework entry, task route", "ipc_bench", "BM_IpcEntryTaskRoute", 15e-6, micros)
    within("IPC: main-thread hop", "framework_bench", "BM_MainThreadRoundTrip", 5e-6, micros)
    within("IPC: through the headless driver", "ipc_bench", "BM_DriverRoundTrip", 25e-6, micros)

    # The program's start. Our share of the start to ready leaves out what is not ours to shorten: the
    # stand-in service's own start and the readiness wait's fixed pause before its first probe.
    s = "startup_bench"
    within("start: exec to the sign-in window answering", s, "BM_ExecToSignInWindow", 30e-3)
    gate = figures.get((s, "BM_ExecToSignInWindow"))
    rss = gate.get("rss_kb") if gate else None
    add("start: resident memory at the sign-in window", None if rss is None else f"{rss / 1024:.1f} MB", "",
        "≤ 20 MB", None if rss is None else rss / 1024 <= 20)
    ready = figures.get((s, "BM_ExecToReady"))
    share = ready.get("ours_ms") if ready else None
    parts = ""
    if share is not None:
        parts = f"of {shown(seconds(ready))} to ready; apart: the stand-in's start {ready.get('standin_ms', 0):.1f} ms"
        if "probe_wait_ms" in ready:
            parts += f", the first probe's wait {ready['probe_wait_ms']:.0f} ms"
    add("start: our share of exec to ready (stand-ins)", None if share is None else f"{share:.1f} ms", parts,
        "≤ 50 ms", None if share is None else share <= 50)

    # The page engine: the program to the sign-in page's first paint and its memory then (with the
    # engine's processes), against a minimal WebKitGTK window showing the same page.
    e = "engine_bench"
    against("engine: exec to the sign-in page's first paint", e, "BM_ProgramToFirstPaint",
            "minimal WebKitGTK window", "BM_FloorToFirstPaint", 1.05)
    ours, floor = figures.get((e, "BM_ProgramToFirstPaint")), figures.get((e, "BM_FloorToFirstPaint"))
    a, b = (ours or {}).get("rss_kb"), (floor or {}).get("rss_kb")
    known = bool(a) and bool(b)
    add("engine: resident memory at that paint", f"{a / 1024:.1f} MB" if known else None,
        f"minimal WebKitGTK window {b / 1024:.1f} MB ({a / b:.2f}x)" if known else None,
        "≤ 1.05× minimal WebKitGTK window", a / b <= 1.05 if known else None)

    minutes, note = ci
    add("clean CI run (`bash .ci/run`, fresh clone, 2 cores, no ccache)",
        None if minutes is None else f"{minutes:g} min" + (f" {note}" if note else ""), "(timed by hand)",
        "≤ 30 min", None if minutes is None else minutes <= 30)
    return rows


def render(rows):
    head = ("figure", "ours", "comparison", "aim", "met")
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(5)]
    out = ["  ".join(c.ljust(widths[i]) for i, c in enumerate(head)).rstrip(),
           "  ".join("-" * w for w in widths)]
    out += ["  ".join(c.ljust(widths[i]) for i, c in enumerate(r)).rstrip() for r in rows]
    return "\n".join(out)


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    rows = build_rows(load_benchmarks(argv[1]), load_proxy(argv[2] if len(argv) > 2 else None), ci_minutes(root))
    print(render(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
