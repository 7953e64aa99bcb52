# bench/run.py: entry point of the benchmark suite; measures one lane, then writes the merged report.
"""Run the varnoth benchmarks on this interpreter.

    python bench/run.py                      full run, results in bench/results/<lane>.json
    python bench/run.py --quick              fewer samples, no callgrind, shorter scaling
    python bench/run.py --merge bench/results/ft-3.13t.json
                                             also fold another lane's results into the report
    python bench/run.py --report-only A.json B.json
                                             only rebuild latest.md / latest.png from results

The report (Markdown table to the terminal and bench/results/latest.md, chart
bench/results/latest.png) covers every lane given; ratios are only ever taken
between figures of the same lane, measured in the same process.
"""

import argparse
import datetime
import json
import os
import platform
import subprocess
import sys
import sysconfig
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import icount  # noqa: E402
import measure  # noqa: E402
import overhead  # noqa: E402
import peers as peers_mod  # noqa: E402
import report  # noqa: E402
import scaling  # noqa: E402
import workloads  # noqa: E402

RESULTS = os.path.join(HERE, "results")


def log(msg):
    print("bench: " + msg, file=sys.stderr, flush=True)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def git_commit():
    try:
        rev = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", HERE, "status", "--porcelain", "--", "src", "python"],
                               capture_output=True, text=True).stdout.strip()
        return rev + ("+dirty" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def lane_name():
    ft = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    return "%s-%d.%d%s" % ("ft" if ft else "gil", sys.version_info[0], sys.version_info[1],
                           "t" if ft else "")


def interpreter():
    """The interpreter by implementation, version and build; never by its path on this machine."""
    ft = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    compiler = platform.python_compiler()
    return "%s %s, %s%s" % (platform.python_implementation(), platform.python_version(),
                            "free-threaded build" if ft else "GIL build",
                            ", " + compiler if compiler else "")


def gil_enabled():
    f = getattr(sys, "_is_gil_enabled", None)
    return True if f is None else bool(f())


def measure_lane(args):
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    t_start = time.perf_counter()
    load_start = os.getloadavg()[0]
    ps = peers_mod.load(args.peers)
    install_log = {}
    if args.install_log and os.path.exists(args.install_log):
        with open(args.install_log) as f:
            install_log = json.load(f).get("outcome", {})
    for p in ps:
        if p.missing and p.name in install_log and install_log[p.name] != "installed":
            p.missing = install_log[p.name]
    gil_after_import = gil_enabled()
    if free_threaded and gil_after_import:
        log("WARNING: an imported peer re-enabled the GIL; scaling figures are meaningless")
    for p in ps:
        log("peer %-10s %s" % (p.name, p.version if not p.missing else "MISSING: " + p.missing))
        for part in ("encode_missing", "decode_missing", "stream_missing"):
            if not p.missing and getattr(p, part):
                log("peer %-10s %s" % (p.name, getattr(p, part)))

    t = time.perf_counter()
    wl = workloads.build(args.workloads)
    log("workloads built in %.1fs" % (time.perf_counter() - t))

    cases = []
    for w in wl:
        row = [measure.prepare(w, p) for p in ps]
        measure.cross_check(row)
        for c in row:
            if c.status not in ("ok", "missing") and not c.status.startswith("n/a"):
                log("%s/%s: %s" % (w.name, c.p.name, c.status))
        for k, v in next((c.cross for c in row if c.p.name == "varnoth"), {}).items():
            if v != "ok":
                log("%s: cross-check %s: %s" % (w.name, k, v))
        cases.extend(row)

    tasks = []
    for c in cases:
        if c.status == "ok":
            tasks.append(((c.w.name, c.p.name, "encode"), c.encode, c.w.per))
            tasks.append(((c.w.name, c.p.name, "decode"), c.decode, c.w.per))
    memcpy, floors = {}, {}
    for w in wl:
        if w.name == "binary":
            for name, fn in measure.memcpy_tasks(w).items():
                tasks.append((("binary", "memcpy", name), fn, 1))
        for op, fn in measure.floor_tasks(w).items():
            # In the decoders' rounds, so that they are compared alike.
            tasks.append(((w.name, "floor", op), fn, 1))
    repeats = args.repeats or (3 if args.quick else 11)
    min_sample = 0.01 if args.quick else 0.025
    log("timing %d pairs x %d samples" % (len(tasks), repeats))
    t = time.perf_counter()
    timed = measure.run_timing(
        tasks, repeats, min_sample, workloads.SEED, slow_repeats=1 if args.quick else None,
        progress=lambda i, n: log("  sample %d/%d" % (i, n)) if i and i % 200 == 0 else None)
    log("timing took %.1fs" % (time.perf_counter() - t))

    results = {}
    for c in cases:
        entry = results.setdefault(c.w.name, {}).setdefault(c.p.name, {"status": c.status})
        if c.status != "ok":
            continue
        for op in ("encode", "decode"):
            med, samples, loops = timed[(c.w.name, c.p.name, op)]
            entry[op] = med
            entry[op + "_samples"] = samples
            entry[op + "_loops"] = loops
        entry["size"] = c.size
        entry["framed"] = c.w.kind == "stream" and c.p.framed_stream
        if c.cross:
            entry["cross"] = c.cross
    for (w, p, name), (med, samples, _) in timed.items():
        if p == "memcpy":
            memcpy[w if name == "copy" else w + "_" + name] = med
        if p == "floor":
            floors.setdefault(w, {})[name] = {"time": med, "samples": samples}

    if not args.no_memory and not args.quick:
        t = time.perf_counter()
        for c in cases:
            # The module functions decode into the same objects as the reused decoders.
            if c.status == "ok" and c.p.api != "functions":
                # For "each" the decode keeps no result, so this is already per message.
                results[c.w.name][c.p.name]["decode_peak"] = measure.decode_peak(c.decode)
        log("decode peak memory took %.1fs" % (time.perf_counter() - t))

    over = {}
    t = time.perf_counter()
    mods = {p.name: p.mod for p in ps if p.name in overhead.PEERS and not p.missing}
    over["times"] = overhead.run(mods, rounds=5 if args.quick else 15)
    if not args.quick and not args.no_icount:
        over["icount"], over["icount_note"] = icount.overhead(list(mods), log=log)
    log("per-call overhead took %.1fs" % (time.perf_counter() - t))

    scale = {}
    want_scaling = args.scaling or (free_threaded and not args.no_scaling)
    if want_scaling:
        counts = scaling.thread_counts(args.threads or (scaling.QUICK_THREADS if args.quick
                                                        else scaling.THREADS))
        t = time.perf_counter()
        load_scaling = os.getloadavg()[0]
        # The probes explain the shared-input figures; a quick run only shows those.
        scale = scaling.run(ps, counts, duration=0.03 if args.quick else 0.15,
                            repeats=1 if args.quick else 3, probes=not args.quick,
                            progress=lambda m: log("scaling " + m))
        log("scaling took %.1fs" % (time.perf_counter() - t))
        scale["load"] = [round(load_scaling, 1), round(os.getloadavg()[0], 1)]

    icounts, icount_note = {}, "not run (--quick or --no-icount)"
    if not args.quick and not args.no_icount:
        t = time.perf_counter()
        names = [p.name for p in ps if p.name in icount.DEFAULT_PEERS and not p.missing]
        icounts, icount_note = icount.run(wl, names, log=log)
        log("instruction counts took %.1fs (%s)" % (time.perf_counter() - t, icount_note))

    return {
        "lane": args.lane or lane_name(),
        "python": sys.version.replace("\n", " "),
        "interpreter": interpreter(),
        "free_threaded": free_threaded,
        "gil_enabled": gil_after_import,
        "cpu": cpu_model(),
        "cores": os.cpu_count(),
        "platform": platform.platform(),
        "commit": args.commit or git_commit(),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "quick": bool(args.quick),
        "seed": workloads.SEED,
        "repeats": repeats,
        # Samples in round order: ratios are the median of the rounds' (measure.py).
        "timing": "rounds",
        "peers": {p.name: {"version": p.version, "missing": p.missing,
                           "partial": [getattr(p, k) for k in
                                       ("encode_missing", "decode_missing", "stream_missing")
                                       if not p.missing and getattr(p, k)]}
                  for p in ps},
        "workloads": {w.name: {"desc": w.desc, "kind": w.kind, "object_heavy": w.object_heavy,
                               "fingerprint": w.fingerprint()} for w in wl},
        "results": results,
        "memcpy": memcpy,
        "build_floor": floors,
        "scaling": scale,
        "scaling_threads": ",".join(map(str, counts)) if want_scaling else None,
        "overhead": over,
        "icount": icounts,
        "icount_note": icount_note,
        "seconds": time.perf_counter() - t_start,
        # Other work on the machine during the run (1-minute load average).
        "load": [round(load_start, 1), round(os.getloadavg()[0], 1)],
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="about half a minute: 3 samples (1 for slow pairs), no memory, no callgrind")
    ap.add_argument("--lane", help="name of this lane in the report (default from the interpreter)")
    ap.add_argument("--threads", help="thread counts for scaling, 'C' standing for the cores "
                    "(default %s, quick %s)" % (scaling.THREADS, scaling.QUICK_THREADS))
    ap.add_argument("--scaling", action="store_true", help="run scaling even with the GIL")
    ap.add_argument("--no-scaling", action="store_true")
    ap.add_argument("--no-icount", action="store_true", help="skip the callgrind instruction counts")
    ap.add_argument("--no-memory", action="store_true", help="skip decode peak memory")
    ap.add_argument("--workloads", nargs="+", choices=workloads.NAMES, metavar="W",
                    help="subset of: " + " ".join(workloads.NAMES))
    ap.add_argument("--peers", nargs="+", choices=peers_mod.NAMES, metavar="P",
                    help="subset of: " + " ".join(peers_mod.NAMES))
    ap.add_argument("--repeats", type=int, help="samples per figure (default 11, quick 3)")
    ap.add_argument("--out", help="results JSON of this lane (default bench/results/<lane>.json)")
    ap.add_argument("--merge", nargs="*", default=[], help="other lanes' results JSON to report with")
    ap.add_argument("--report-dir", default=RESULTS, help="where latest.md and latest.png go")
    ap.add_argument("--no-report", action="store_true", help="write the results JSON only")
    ap.add_argument("--report-only", nargs="+", metavar="JSON", help="only build the report")
    ap.add_argument("--install-log", help="peers.py --install outcome, for the missing reasons")
    ap.add_argument("--commit", help="commit to name in the report (default: git rev-parse)")
    args = ap.parse_args()

    if args.report_only:
        lanes = [report.load(p) for p in args.report_only]
    else:
        res = measure_lane(args)
        out = args.out or os.path.join(RESULTS, res["lane"] + ".json")
        os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
        # The previous results of this lane, if any, are the baseline that
        # instruction counts are compared with: a regression shows as a number.
        if os.path.exists(out) and res.get("icount"):
            try:
                prev = report.load(out)
                if prev.get("icount"):
                    res["icount_previous"] = {"commit": prev.get("commit"), "date": prev.get("date"),
                                              "counts": prev["icount"]}
                elif prev.get("icount_previous"):
                    res["icount_previous"] = prev["icount_previous"]
            except (OSError, ValueError):
                pass
        with open(out, "w") as f:
            json.dump(res, f, indent=1)
        log("results: %s (%.0fs)" % (out, res["seconds"]))
        if args.no_report:
            print(report.lane_tables(res))
            return
        lanes = [report.load(p) for p in args.merge if os.path.exists(p)] + [res]
        missing = [p for p in args.merge if not os.path.exists(p)]
        for p in missing:
            log("merge: %s not found; the report covers this lane only" % p)
    md = report.render(lanes)
    os.makedirs(args.report_dir, exist_ok=True)
    with open(os.path.join(args.report_dir, "latest.md"), "w") as f:
        f.write(md)
    with open(os.path.join(args.report_dir, "summary.md"), "w") as f:
        f.write(report.summary_note(lanes))
    print(md)
    png = os.path.join(args.report_dir, "latest.png")
    try:
        import chart
        chart.draw(lanes, png)
        log("chart: " + png)
    except ImportError as e:
        log("chart: not drawn, %s (matplotlib is in the 3.14 lane)" % e)


if __name__ == "__main__":
    main()
