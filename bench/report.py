# bench/report.py: the Markdown report: ratio tables per lane, sizes, memory, targets, scaling, caveats.
"""Markdown report.

A ratio is always "peer time / varnoth time" from one lane's run: above 1
means varnoth is faster, below 1 means the peer is. Figures of different
lanes are never divided by each other.
"""

import json

PEER_ORDER = ["varnoth", "msgspec", "ormsgpack", "orjson", "pickle", "marshal", "json"]
MARSHAL_TARGET = 1.3
MEMCPY_TARGET = 1.5
SCALE_OWN_TARGET = 7.5
SCALE_SHARED_TARGET = 6.0


def load(path):
    with open(path) as f:
        return json.load(f)


def fmt_time(s):
    if s is None:
        return "-"
    for unit, f in (("s", 1), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if s >= f:
            return "%.3g %s" % (s / f, unit)
    return "%.3g ns" % (s / 1e-9)


def fmt_size(n):
    if n is None:
        return "-"
    if n >= 1 << 20:
        return "%.1f MiB" % (n / (1 << 20))
    if n >= 10 << 10:
        return "%.0f KiB" % (n / 1024)
    return "%.0f B" % n


def fmt_count(n):
    if n is None:
        return "-"
    for unit, f in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if n >= f:
            return "%.3g%s" % (n / f, unit)
    return "%.0f" % n


def _peers(lane):
    """Columns of a lane's tables: varnoth always, the others where they are installed."""
    return [p for p in PEER_ORDER if p in lane["peers"]
            and (p == "varnoth" or not lane["peers"][p]["missing"])]


def _cell_status(entry):
    st = entry.get("status", "missing")
    if st == "ok":
        return None
    if st.startswith("n/a"):
        return "n/a"
    if st.startswith("missing"):
        return "missing"
    return st.split(":")[0]


def ratio(lane, workload, peer, op):
    """peer time / varnoth time, or None."""
    r = lane["results"].get(workload, {})
    v, p = r.get("varnoth", {}), r.get(peer, {})
    if v.get("status") != "ok" or p.get("status") != "ok":
        return None
    return p[op] / v[op]


def _ratio_cell(lane, w, peer, op):
    entry = lane["results"].get(w, {}).get(peer, {})
    st = _cell_status(entry)
    if st:
        return st
    r = ratio(lane, w, peer, op)
    mark = "*" if entry.get("framed") else ""
    if r is None:
        return fmt_time(entry[op]) + mark
    return "%.2fx%s" % (r, mark)


def time_table(lane, op):
    names = _peers(lane)
    head = "| %s | %s |" % (op, " | ".join(names))
    lines = [head, "|" + "---|" * (len(names) + 1)]
    for w in lane["workloads"]:
        cells = []
        for p in names:
            if p == "varnoth":
                e = lane["results"].get(w, {}).get(p, {})
                cells.append(fmt_time(e[op]) if e.get("status") == "ok" else _cell_status(e))
            else:
                cells.append(_ratio_cell(lane, w, p, op))
        lines.append("| %s | %s |" % (w, " | ".join(cells)))
    return "\n".join(lines)


def _simple_table(lane, title, key, fmt):
    names = _peers(lane)
    lines = ["| %s | %s |" % (title, " | ".join(names)), "|" + "---|" * (len(names) + 1)]
    for w in lane["workloads"]:
        cells = []
        for p in names:
            e = lane["results"].get(w, {}).get(p, {})
            cells.append(fmt(e.get(key)) if e.get("status") == "ok" else _cell_status(e))
        lines.append("| %s | %s |" % (w, " | ".join(cells)))
    return "\n".join(lines)


def lane_header(lane):
    peers = []
    for p in [p for p in PEER_ORDER if p in lane["peers"]]:
        info = lane["peers"][p]
        if info["missing"]:
            peers.append("%s **missing** (%s)" % (p, info["missing"]))
        else:
            extra = "; ".join(info.get("partial") or [])
            peers.append("%s %s%s" % (p, info["version"], " (%s)" % extra if extra else ""))
    gil = "GIL disabled" if lane["free_threaded"] and not lane["gil_enabled"] else (
        "GIL ENABLED at run time" if lane["free_threaded"] else "GIL build")
    return "Python %s, %s%s. Peers: %s." % (
        lane["python"].split()[0], gil, ", quick run" if lane.get("quick") else "",
        ", ".join(peers))


def lane_tables(lane):
    out = ["### Lane %s" % lane["lane"], "", lane_header(lane), ""]
    out += ["Encode: varnoth's median time (per message for `small`), then each peer's time "
            "as a multiple of varnoth's (above 1.00x: varnoth is faster).", "",
            time_table(lane, "encode"), "", "Decode, the same way:", "", time_table(lane, "decode"), ""]
    return "\n".join(out)


def _marshal_rows(lanes):
    rows = []
    for lane in lanes:
        for w, info in lane["workloads"].items():
            if not info.get("object_heavy"):
                continue
            for op in ("encode", "decode"):
                r = ratio(lane, w, "marshal", op)
                if r is not None:
                    rows.append((lane["lane"], w, op, 1 / r))
    return rows


def targets(lanes):
    out = ["## Targets", ""]
    # 1. Faster than msgspec and ormsgpack everywhere.
    for peer in ("msgspec", "ormsgpack"):
        have = [ln for ln in lanes if not ln["peers"].get(peer, {"missing": "absent"})["missing"]]
        if not have:
            reasons = "; ".join("%s: %s" % (ln["lane"], ln["peers"].get(peer, {}).get("missing", "not run"))
                                for ln in lanes)
            out.append("- Faster than %s on every workload: **not measured**, %s is missing (%s)."
                       % (peer, peer, reasons))
            continue
        for lane in have:
            pairs = [(w, op, ratio(lane, w, peer, op)) for w in lane["workloads"]
                     for op in ("encode", "decode")]
            measured = [(w, op, r) for w, op, r in pairs if r is not None]
            slower = [(w, op, r) for w, op, r in measured if r < 1.0]
            if not measured:
                out.append("- Faster than %s (%s): **not measured** (varnoth not built)." % (peer, lane["lane"]))
            elif not slower:
                out.append("- Faster than %s on every workload (%s): **met**, smallest margin %.2fx."
                           % (peer, lane["lane"], min(r for _, _, r in measured)))
            else:
                out.append("- Faster than %s on every workload (%s): **missed** on %d of %d: %s." % (
                    peer, lane["lane"], len(slower), len(measured), ", ".join(
                        "%s %s (varnoth takes %.2fx %s's time)" % (w, op, 1 / r, peer)
                        for w, op, r in slower)))
    # 2. Within 1.3x of marshal on the object-heavy workloads.
    rows = _marshal_rows(lanes)
    if rows:
        over = [r for r in rows if r[3] > MARSHAL_TARGET]
        worst = max(rows, key=lambda r: r[3])
        status = "**met**" if not over else "**missed** on %d of %d" % (len(over), len(rows))
        out.append("- Within %.1fx marshal on the object-heavy workloads: %s; worst %s %s %s at %.2fx "
                   "marshal's time%s." % (MARSHAL_TARGET, status, worst[0], worst[1], worst[2], worst[3],
                                          "" if not over else " (over: " + ", ".join(
                                              "%s %s %s %.2fx" % r for r in over) + ")"))
    else:
        out.append("- Within %.1fx marshal: **not measured** (varnoth not built)." % MARSHAL_TARGET)
    # 3. Within 1.5x of memcpy on the 64 KiB payloads.
    for lane in lanes:
        mc = lane.get("memcpy", {})
        m = mc.get("binary")
        v = lane["results"].get("binary", {}).get("varnoth", {})
        if m and v.get("status") == "ok":
            enc, dec = v["encode"] / m, v["decode"] / m
            ok = enc <= MEMCPY_TARGET and dec <= MEMCPY_TARGET
            fresh = ""
            if mc.get("binary_new_bytes") and mc.get("binary_new_each"):
                fresh = (" Against copying into fresh memory as a serializer must (one new bytes "
                         "object of it all: %s; a new bytes object per payload: %s): encode %.2fx, "
                         "decode %.2fx." % (fmt_time(mc["binary_new_bytes"]), fmt_time(mc["binary_new_each"]),
                                            v["encode"] / mc["binary_new_bytes"],
                                            v["decode"] / mc["binary_new_each"]))
            out.append("- Within %.1fx memcpy on the 64 KiB payloads (%s): %s: encode %.2fx, decode %.2fx "
                       "the time of one memcpy of the 62.5 MiB into a warm buffer (%s, %.1f GB/s).%s" % (
                           MEMCPY_TARGET, lane["lane"], "**met**" if ok else "**missed**", enc, dec,
                           fmt_time(m), 1000 * 65536 / m / 1e9, fresh))
    # 4. Scaling.
    for lane in lanes:
        sc = lane.get("scaling") or {}
        busy = _busy_note(lane)
        if busy and sc.get("own", {}).get("varnoth"):
            out.append("- Scaling figures below: %s" % busy)
        top = None
        for case, target, label in (("own", SCALE_OWN_TARGET, "independent objects"),
                                    ("shared", SCALE_SHARED_TARGET, "one shared input")):
            v = sc.get(case, {}).get("varnoth")
            if not v:
                continue
            for op in ("encode", "decode"):
                curve = v.get(op, {})
                n = max(curve, key=int)
                top = int(n)
                # 0.94 x N is the target when the machine has fewer than 8 cores.
                goal = target if lane["cores"] >= 8 or case == "shared" else 0.94 * min(top, lane["cores"])
                s = curve[n]["speedup"]
                ctl = sc.get("control", {}).get(n)
                out.append("- Scaling, %s, %s at %d threads (%s): x%.2f against x%.1f: %s%s." % (
                    label, op, top, lane["lane"], s, goal,
                    "**met**" if s >= goal else "**missed** by %.2f" % (goal - s),
                    " (the control loop got x%.2f at the time)" % ctl["speedup"] if ctl else ""))
        if lane["free_threaded"] and not sc.get("own", {}).get("varnoth"):
            out.append("- Scaling (%s): **not measured** for varnoth (not built)." % lane["lane"])
    return "\n".join(out) + "\n"


def _busy_note(lane):
    """A warning when other work held the cores that the scaling runs needed."""
    sc = lane.get("scaling") or {}
    load = sc.get("load")
    threads = [int(x) for x in (lane.get("scaling_threads") or "8").split(",")]
    if not load or max(load) + max(threads) <= lane["cores"]:
        return ""
    return ("**the machine was busy** (load average %s during the scaling runs on %d cores, so "
            "fewer than %d cores were free); the speed-ups at high thread counts are lower bounds."
            % (" / ".join(str(x) for x in load), lane["cores"], max(threads)))


def scaling_tables(lane):
    sc = lane.get("scaling") or {}
    if not sc.get("own") and not sc.get("shared"):
        return ""
    out = ["### Scaling, lane %s" % lane["lane"], "",
           "Speed-up of aggregate throughput over one thread (records workload; each thread "
           "does the same number of operations; best of the runs at each thread count). CPU use: "
           "the threads' CPU time over threads x wall time; low means they waited (a lock, or "
           "other load on the machine), high with a poor speed-up means they ran but got in "
           "each other's way.", ""]
    if _busy_note(lane):
        out += ["Note: " + _busy_note(lane), ""]
    ctl = sc.get("control")
    if ctl:
        ns = sorted(ctl, key=int)
        out += ["Control: the same harness on a pure-Python loop that allocates and shares nothing "
                "(what the machine offers at the time): %s." % ", ".join(
                    "x%.2f at %s" % (ctl[n]["speedup"], n) for n in ns), ""]
    counts = None
    for case, label in (("own", "independent objects"), ("shared", "one shared input")):
        for peer in PEER_ORDER:
            curves = sc.get(case, {}).get(peer)
            if not curves:
                continue
            if counts is None:
                counts = sorted(next(iter(curves.values())), key=int)
                out.append("| case | peer | op | %s | ops/s at %s | CPU use at %s |" % (
                    " | ".join("%s thr" % n for n in counts), counts[0], counts[-1]))
                out.append("|" + "---|" * (len(counts) + 5))
            for op in ("encode", "decode"):
                c = curves.get(op)
                if c:
                    out.append("| %s | %s | %s | %s | %.0f | %.0f%% |" % (
                        label, peer, op, " | ".join("x%.2f" % c[n]["speedup"] for n in counts),
                        c[counts[0]]["throughput"], 100 * c[counts[-1]].get("cpu_util", 0)))
    return "\n".join(out) + "\n"


def icount_table(lane):
    ic = lane.get("icount") or {}
    if not ic:
        return "Instruction counts (%s): %s.\n" % (lane["lane"], lane.get("icount_note", "not run"))
    names = [p for p in PEER_ORDER if any(p in v for v in ic.values())]
    out = ["### Instructions per operation, lane %s" % lane["lane"], "",
           "%s; per message for `small`. Ratios: peer / varnoth." % lane.get("icount_note", ""), "",
           "| workload | " + " | ".join("%s enc | %s dec" % (p, p) for p in names) + " |",
           "|" + "---|" * (2 * len(names) + 1)]
    prev = lane.get("icount_previous")
    if prev:
        out[-2] += " varnoth vs %s (%s) |" % (prev["commit"], prev["date"])
        out[-1] += "---|"
    for w, row in ic.items():
        cells = []
        v = row.get("varnoth", {})
        for p in names:
            for op in ("encode", "decode"):
                n = row.get(p, {}).get(op)
                if n is None:
                    cells.append("-")
                elif p != "varnoth" and v.get(op):
                    cells.append("%s (%.2fx)" % (fmt_count(n), n / v[op]))
                else:
                    cells.append(fmt_count(n))
        if prev:
            pv = prev["counts"].get(w, {}).get("varnoth", {})
            deltas = ["%s %+.1f%%" % (op[:3], 100 * (v[op] / pv[op] - 1))
                      for op in ("encode", "decode") if v.get(op) and pv.get(op)]
            cells.append(", ".join(deltas) or "-")
        out.append("| %s | %s |" % (w, " | ".join(cells)))
    return "\n".join(out) + "\n"


CAVEATS = """\
## Caveats

- Ratios come from one process run per lane, with the garbage collector off while timing;
  workloads run in random order, and within a workload the samples of all peers are
  interleaved in random order. Absolute times vary between machines. Heap state matters:
  run alone, a pair can differ from the full run by some 10-30% (seen on floats decode).
  The machine is a KVM guest that exposes no hardware counters, so instruction counts come
  from callgrind, which simulates and is slow, not from `perf`.
- varnoth encodes through one reused `Packer().pack` (and msgspec through one reused
  `Encoder`), the usual way to pack many objects; `varnoth.packb()` builds a `Packer`
  per call and is slower on small messages.
- `json` encodes to `str` (`json.dumps` as called by most code); the others produce `bytes`.
  json and orjson cannot carry `bytes` (n/a).
- Stream: varnoth's `Unpacker` is fed 64 KiB chunks and finds the message boundaries itself;
  pickle and marshal read consecutive objects from a `BytesIO`; json and orjson split JSON
  lines. Entries marked `*` (msgspec, ormsgpack: no streaming decoder) are handed the
  boundaries for free and decode one message per call, which flatters them.
- Decode peak memory is the tracemalloc peak during one decode, result included: it sees only
  memory from Python's allocators (PyMem/PyObject), not a peer's private malloc.
- Scaling runs only on the free-threaded lane; on a GIL build threads take turns.
- The two lanes run different interpreters (3.13t and 3.14); compare ratios within a lane.
"""


def summary(lanes):
    """The headline table: varnoth against msgspec, ormsgpack and marshal, per workload and lane."""
    cols = []
    for lane in lanes:
        for peer in ("msgspec", "ormsgpack", "marshal"):
            info = lane["peers"].get(peer)
            if info and not info["missing"]:
                cols.append((lane, peer))
    if not cols:
        return ""
    head = " | ".join("vs %s (%s) enc / dec" % (p, ln["lane"]) for ln, p in cols)
    out = ["| workload | %s |" % head, "|" + "---|" * (len(cols) + 1)]
    wl = list(lanes[-1]["workloads"])
    for w in wl:
        cells = []
        for lane, peer in cols:
            pair = []
            for op in ("encode", "decode"):
                r = ratio(lane, w, peer, op)
                entry = lane["results"].get(w, {}).get(peer, {})
                pair.append("-" if r is None else "%.2fx%s" % (r, "*" if entry.get("framed") else ""))
            cells.append(" / ".join(pair))
        out.append("| %s | %s |" % (w, " | ".join(cells)))
    return ("Peer time over varnoth time (above 1.00x: varnoth is faster), median of the samples; "
            "`*`: the peer was handed the message boundaries.\n\n" + "\n".join(out) + "\n")


def render(lanes):
    first = lanes[-1]
    out = ["# varnoth benchmarks", "",
           "%s, commit `%s`, %s (%d cores), %s." % (
               first["date"], first["commit"], first["cpu"], first["cores"],
               ", ".join("lane %s: Python %s" % (ln["lane"], ln["python"].split()[0]) for ln in lanes)),
           "", "Workloads (seed %d, same objects in every lane):" % first["seed"], ""]
    for w, info in first["workloads"].items():
        out.append("- `%s`: %s" % (w, info["desc"]))
    fps = {(w, info["fingerprint"]) for ln in lanes for w, info in ln["workloads"].items()}
    if len(fps) != len({w for w, _ in fps}):
        out.append("- **The lanes generated different workload data** (fingerprints differ).")
    out.append("")
    head = summary(lanes)
    if head:
        out += ["## Summary", "", head]
    out.append(targets(lanes))
    out.append("## Times and ratios\n")
    for lane in lanes:
        out.append(lane_tables(lane))
    out.append("## Encoded size\n")
    for lane in lanes:
        out.append("Lane %s (bytes per message for `small`):\n" % lane["lane"])
        out.append(_simple_table(lane, "size", "size", fmt_size) + "\n")
    out.append("## Decode peak memory\n")
    for lane in lanes:
        if not any("decode_peak" in e for r in lane["results"].values() for e in r.values()):
            out.append("Lane %s: not measured (quick run).\n" % lane["lane"])
            continue
        out.append("Lane %s, tracemalloc peak of one decode, result included (per message for `small`):\n"
                   % lane["lane"])
        out.append(_simple_table(lane, "peak", "decode_peak", fmt_size) + "\n")
    out.append("## Multi-core scaling\n")
    for lane in lanes:
        t = scaling_tables(lane)
        out.append(t or "Lane %s: not run (%s).\n" % (
            lane["lane"], "GIL build: threads take turns" if not lane["free_threaded"] else "--no-scaling"))
    out.append("## Instruction counts\n")
    for lane in lanes:
        out.append(icount_table(lane))
    out.append(CAVEATS)
    out.append("## Reproducing\n")
    out.append("`make bench` (or `make bench BENCH_ARGS=--quick`) from a checkout: it builds the "
               "free-threaded lane as `make test` does, installs the peers that have wheels there, "
               "runs `bench/run.py`, then runs it again in the 3.14 lane and merges both here.\n")
    for ln in lanes:
        out.append("- lane %s: `%s` (%s), %s, commit `%s`, %s, %d samples per figure%s, "
                   "load average %s at start and end" % (
                       ln["lane"], ln["python"], ln["executable"], ln["platform"], ln["commit"],
                       ln["date"], ln["repeats"], ", quick" if ln.get("quick") else "",
                       " / ".join(str(x) for x in ln.get("load", ["?"]))))
    out.append("- CPU: %s, %d cores" % (first["cpu"], first["cores"]))
    return "\n".join(out) + "\n"


def summary_note(lanes):
    """A short excerpt for the README: the headline table with where and when it was measured."""
    first = lanes[-1]
    lines = ["Benchmarks (`make bench`), %s, commit `%s`, %s (%d cores); %s." % (
        first["date"], first["commit"], first["cpu"], first["cores"],
        "; ".join("lane %s: Python %s%s" % (ln["lane"], ln["python"].split()[0],
                                            ", free-threaded, GIL off" if ln["free_threaded"]
                                            and not ln["gil_enabled"] else "")
                  for ln in lanes)),
             "", summary(lanes)]
    loads = ["%s %s" % (ln["lane"], " / ".join(str(x) for x in ln.get("load", []))) for ln in lanes]
    lines.append("Load average at start / end of each lane: %s. Full table, targets, memory, "
                 "scaling and instruction counts: bench/results/latest.md; chart: "
                 "bench/results/latest.png.\n" % "; ".join(loads))
    return "\n".join(lines)
