# bench/report.py: the Markdown report: ratio tables per lane, sizes, memory, targets, scaling, caveats.
"""Markdown report.

A ratio is always "peer time / varnoth time" from one lane's run: above 1
means varnoth is faster, below 1 means the peer is. Figures of different
lanes are never divided by each other.
"""

import json
import statistics

import overhead
import scaling

PEER_ORDER = ["varnoth", "msgspec", "ormsgpack", "orjson", "pickle", "marshal", "json"]
# The race through the module functions: packb/unpackb against the peers' one-call functions.
FN_ORDER = ["varnoth-fn", "msgspec-fn", "ormsgpack"]
FN_LABELS = {"varnoth-fn": "varnoth packb/unpackb", "msgspec-fn": "msgspec encode/decode",
             "ormsgpack": "ormsgpack packb/unpackb"}
# varnoth's time at most this share of msgspec's, in both races.
MSGSPEC_TARGET = 0.90
VS_CONTROL_TARGET = 0.9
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


def _peers(lane, order=PEER_ORDER):
    """Columns of a lane's tables: varnoth always, the others where they are installed."""
    return [p for p in order if p in lane["peers"]
            and (p == order[0] or not lane["peers"][p]["missing"])]


def _cell_status(entry):
    st = entry.get("status", "missing")
    if st == "ok":
        return None
    if st.startswith("n/a"):
        return "n/a"
    if st.startswith("missing"):
        return "missing"
    return st.split(":")[0]


def _round_ratios(lane, workload, peer, op, base):
    """The ratios of the two pairs' samples round by round, sorted; None for a
    lane timed before the samples were kept in rounds."""
    if lane.get("timing") != "rounds":
        return None
    r = lane["results"][workload]
    a, b = r[peer].get(op + "_samples"), r[base].get(op + "_samples")
    if not a or not b:
        return None
    return sorted(x / y for x, y in zip(a, b))


def ratio(lane, workload, peer, op, base="varnoth"):
    """peer time / varnoth time (``base``: which varnoth row), or None: the
    median of the rounds' ratios, or for an older lane the fastest samples'."""
    r = lane["results"].get(workload, {})
    v, p = r.get(base, {}), r.get(peer, {})
    if v.get("status") != "ok" or p.get("status") != "ok":
        return None
    rs = _round_ratios(lane, workload, peer, op, base)
    return statistics.median(rs) if rs else p[op] / v[op]


def ratio_range(lane, workload, peer, op, base="varnoth"):
    """(lowest, highest) of the middle half of the rounds' ratios, or None."""
    r = lane["results"].get(workload, {})
    if r.get(base, {}).get("status") != "ok" or r.get(peer, {}).get("status") != "ok":
        return None
    rs = _round_ratios(lane, workload, peer, op, base)
    if not rs:
        return None
    q = len(rs) // 4
    return rs[q], rs[-1 - q]


def _ratio_cell(lane, w, peer, op, base="varnoth"):
    entry = lane["results"].get(w, {}).get(peer, {})
    st = _cell_status(entry)
    if st:
        return st
    r = ratio(lane, w, peer, op, base)
    mark = "*" if entry.get("framed") else ""
    if r is None:
        return fmt_time(entry[op]) + mark
    return "%.2fx%s" % (r, mark)


def time_table(lane, op, order=PEER_ORDER):
    names = _peers(lane, order)
    base = order[0]
    head = "| %s | %s |" % (op, " | ".join(FN_LABELS.get(n, n) if order is FN_ORDER else n
                                           for n in names))
    lines = [head, "|" + "---|" * (len(names) + 1)]
    for w in lane["workloads"]:
        cells = []
        for p in names:
            if p == base:
                e = lane["results"].get(w, {}).get(p, {})
                cells.append(fmt_time(e[op]) if e.get("status") == "ok" else _cell_status(e))
            else:
                cells.append(_ratio_cell(lane, w, p, op, base))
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
    out += ["Reused objects: varnoth's one `Packer().pack` and `unpackb`, msgspec's one "
            "`Encoder`/`Decoder`. Encode: varnoth's fastest time (per message for `small`), then "
            "each peer's time as a multiple of varnoth's, the median of the rounds' ratios "
            "(above 1.00x: varnoth is faster).", "",
            time_table(lane, "encode"), "", "Decode, the same way:", "", time_table(lane, "decode"), ""]
    if "varnoth-fn" in lane["peers"]:
        out += ["Module functions, one call per message: `varnoth.packb`/`unpackb` against "
                "`msgspec.msgpack.encode`/`decode` and ormsgpack's `packb`/`unpackb` (stream: "
                "one call per message on both sides, `*`).", "",
                time_table(lane, "encode", FN_ORDER), "", time_table(lane, "decode", FN_ORDER), ""]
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
    # 1. Faster than msgspec (by a margin) and ormsgpack everywhere, in both races.
    for peer, base, label in (("msgspec", "varnoth", "msgspec, reused objects"),
                              ("msgspec-fn", "varnoth-fn", "msgspec, module functions"),
                              ("ormsgpack", "varnoth", "ormsgpack, against a reused Packer"),
                              ("ormsgpack", "varnoth-fn", "ormsgpack, against packb/unpackb")):
        need = 1 / MSGSPEC_TARGET if peer.startswith("msgspec") else 1.0
        goal = ("varnoth's time at most %.2fx %s's" % (MSGSPEC_TARGET, peer.split("-")[0])
                if need > 1 else "faster than %s" % peer)
        have = [ln for ln in lanes if not ln["peers"].get(peer, {"missing": "absent"})["missing"]]
        if not have:
            if base != "varnoth":
                continue
            reasons = "; ".join("%s: %s" % (ln["lane"], ln["peers"].get(peer, {}).get("missing", "not run"))
                                for ln in lanes)
            out.append("- %s on every workload (%s): **not measured**, %s is missing (%s)."
                       % (goal, label, peer, reasons))
            continue
        for lane in have:
            if base not in lane["peers"]:
                continue
            pairs = [(w, op, ratio(lane, w, peer, op, base)) for w in lane["workloads"]
                     for op in ("encode", "decode")]
            measured = [(w, op, r) for w, op, r in pairs if r is not None]
            slower = [(w, op, r) for w, op, r in measured if r < need]
            if not measured:
                out.append("- %s (%s, %s): **not measured** (varnoth not built)." % (goal, label, lane["lane"]))
            elif not slower:
                w, op, r = min(measured, key=lambda m: m[2])
                out.append("- %s on every workload (%s, %s): **met**, the closest %s %s at %s."
                           % (goal, label, lane["lane"], w, op, _inverse(lane, w, peer, op, base, r)))
            else:
                out.append("- %s on every workload (%s, %s): **missed** on %d of %d (varnoth's time over "
                           "the peer's, the middle half of the rounds in brackets): %s." % (
                               goal, label, lane["lane"], len(slower), len(measured), ", ".join(
                                   "%s %s %s" % (w, op, _inverse(lane, w, peer, op, base, r))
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
    # Not a target: how close the peers come to the least work on a list of
    # numbers (measure.floor_tasks).
    for lane in lanes:
        for op, how in (("decode", "`array.tolist`, building the same objects"),):
            cells = []
            for w, floors in sorted((lane.get("build_floor") or {}).items()):
                floor = floors.get(op) if isinstance(floors, dict) else None
                if not floor:
                    continue
                r = lane["results"].get(w, {})
                parts = []
                for p in ("varnoth", "msgspec"):
                    e = r.get(p, {})
                    s = e.get(op + "_samples") if e.get("status") == "ok" else None
                    if s:
                        parts.append("%s %.2fx" % (p, statistics.median([a / b for a, b in zip(s, floor["samples"])])))
                if parts:
                    cells.append("%s %s (%s)" % (w, ", ".join(parts), fmt_time(floor["time"])))
            if cells:
                out.append("- %s time over the floor's, %s (median of the rounds; %s): %s." % (
                    op.capitalize(), how, lane["lane"], "; ".join(cells)))
    # 4. Scaling beside the control loop, at 8 threads and at the most threads run.
    for lane in lanes:
        sc = lane.get("scaling")
        if not sc:
            continue  # not run: the scaling section says why
        if lane["free_threaded"] and not sc.get("own", {}).get("varnoth"):
            out.append("- Scaling (%s): **not measured** for varnoth (not built)." % lane["lane"])
            continue
        points = _scaling_points(lane)
        if not points:
            continue
        busy = _busy_note(lane)
        if busy:
            out.append("- Scaling figures below: %s" % busy)
        for case, op, label in (("shared", "encode", "one shared input"), ("own", "encode", "own data"),
                                ("shared", "decode", "one shared input"), ("own", "decode", "own data")):
            curve = sc.get(case, {}).get("varnoth", {}).get(op)
            if not curve or "vs_control" not in next(iter(curve.values())):
                continue
            refs = [(name, sc.get(case, {}).get(name, {}).get(op) or {}) for name in ("marshal", "pickle")]
            cells = []
            for n in points:
                c = curve.get(n)
                if c:
                    others = ["%s %.2f" % (name, ref[n]["vs_control"]) for name, ref in refs
                              if "vs_control" in ref.get(n, {})]
                    cells.append("%s threads %.2f%s%s" % (
                        n, c["vs_control"], "" if c["vs_control"] >= VS_CONTROL_TARGET else " **missed**",
                        " (%s)" % ", ".join(others) if others else ""))
            out.append("- Scaling, %s %s (%s), speed-up over the control loop's, at least %.1f: %s." % (
                op, label, lane["lane"], VS_CONTROL_TARGET, ", ".join(cells)))
        m = sc.get("shared", {}).get("marshal", {}).get("encode")
        v = sc.get("shared", {}).get("varnoth", {}).get("encode")
        if m and v:
            cells = ["%s threads x%.2f against x%.2f%s" % (n, v[n]["speedup"], m[n]["speedup"],
                                                          "" if v[n]["speedup"] >= m[n]["speedup"] else " **missed**")
                     for n in points if n in v and n in m]
            out.append("- Shared-input encoding scales at least as marshal's (%s): %s." % (
                lane["lane"], ", ".join(cells)))
    return "\n".join(out) + "\n"


def _inverse(lane, w, peer, op, base, r):
    """varnoth's time over the peer's, with the middle half of the rounds when kept."""
    span = ratio_range(lane, w, peer, op, base)
    if not span:
        return "%.2fx" % (1 / r)
    return "%.2fx (%.2f-%.2f)" % (1 / r, 1 / span[1], 1 / span[0])


def _scaling_points(lane):
    """The thread counts the targets are read at: 8 and the largest (4x the cores)."""
    v = (lane.get("scaling") or {}).get("shared", {}).get("varnoth", {}).get("encode")
    if not v:
        return []
    ns = sorted(v, key=int)
    return [n for n in ns if int(n) == 8] + ([ns[-1]] if int(ns[-1]) != 8 else [])


def _busy_note(lane):
    """A warning when other work held the cores that the scaling runs needed.

    Read from the load average as the scaling began (the one at its end counts
    its own threads); the bench's own single-threaded timing before it
    accounts for about 1.
    """
    sc = lane.get("scaling") or {}
    load = sc.get("load")
    if not load or load[0] < 2:
        return ""
    return ("**the machine was busy** (load average %s when the scaling runs began, on %d cores); "
            "the speed-ups at high thread counts are lower bounds." % (load[0], lane["cores"]))


def scaling_tables(lane):
    sc = lane.get("scaling") or {}
    if not sc.get("own") and not sc.get("shared"):
        return ""
    out = ["### Scaling, lane %s" % lane["lane"], "",
           "Records workload; each thread does the same number of operations; best of the runs at "
           "each thread count. Each cell: speed-up over one thread, then the speed-up over the "
           "control loop's (a pure-Python loop that allocates and shares nothing, run right after "
           "it at the same thread count: what the machine gave at that moment), taken run by run, "
           "each over the control run after it, the median of the rounds over the median of the "
           "one-thread pairs (three a round, the case and its control pinned to one CPU). CPU use: the "
           "threads' CPU time over threads x wall time. Switches: voluntary context switches per "
           "operation (threads asleep on a lock); faults: minor page faults per operation.", ""]
    if _busy_note(lane):
        out += ["Note: " + _busy_note(lane), ""]
    counts = None
    rows = []
    for case, label in (("shared", "one shared input"), ("own", "own data")):
        for op in ("encode", "decode"):
            for peer in PEER_ORDER:
                c = sc.get(case, {}).get(peer, {}).get(op)
                if c:
                    rows.append(("%s, %s" % (op, label), peer, c))
    for name, c in (sc.get("probes") or {}).items():
        rows.append(("probe: encode, %s" % name, "varnoth", c))
    for title, peer, c in rows:
        ns = sorted(c, key=int)
        if counts != ns:
            counts = ns
            out += ["", "| case | peer | %s | CPU use, switches, faults at %s |" % (
                " | ".join("%s thr" % n for n in counts[1:]), counts[-1]),
                "|" + "---|" * (len(counts) + 2)]
        top = c[counts[-1]]
        cells = []
        for n in counts[1:]:
            if "vs_control" in c[n]:
                cells.append("x%.2f / %.2f" % (c[n]["speedup"], c[n]["vs_control"]))
            else:
                cells.append("x%.2f" % c[n]["speedup"])
        out.append("| %s | %s | %s | %.0f%%, %s, %s |" % (
            title, peer, " | ".join(cells), 100 * top.get("cpu_util", 0),
            "%.2g" % top["switches_per_op"] if "switches_per_op" in top else "-",
            "%.3g" % top["faults_per_op"] if "faults_per_op" in top else "-"))
    if sc.get("probes"):
        out += ["", "Probes (what each removes from the shared encode):", ""]
        out += ["- %s: %s" % (k, v) for k, v in scaling.PROBES.items() if k in sc["probes"]]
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
  workloads run in random order, and a workload's samples in rounds that time each of its
  pairs once, encoders then decoders, in shuffled order. A ratio is the median over the
  rounds of the two samples' ratio in the round: this VM's speed comes in spells (a few
  samples run up to 1.7x faster), which the fastest sample of each side would pick up
  unevenly, while a spell falls on both samples of a round or makes an outlier round. A
  time is the fastest of the samples, since other load only slows a sample down. Absolute times vary between machines. Heap state matters:
  run alone, a pair can differ from the full run by some 10-30% (seen on floats decode).
  The machine is a KVM guest that exposes no hardware counters, so instruction counts come
  from callgrind, which simulates and is slow, not from `perf`.
- Two races: reused objects (one `Packer().pack` against one msgspec `Encoder`, `unpackb`
  against one `Decoder`), and the module functions (`packb`/`unpackb` against
  `msgspec.msgpack.encode`/`decode`), which is what most code calls. `packb` packs
  without a `Packer`, into a block of the calling thread's; ormsgpack has only functions
  and is in both.
- On free-threaded 3.13 msgspec publishes no wheel and its source refuses the build; the
  bench builds it from its sdist with only that version guard relaxed (bench/peers.py,
  `MSGSPEC_FT_PATCH`), and its version string says so. ormsgpack and orjson are Rust
  builds whose crates cannot be fetched here, so the 3.13t lane has neither.
- Scaling: each thread's own data is an equal copy built by the main thread, as the
  shared input is; the control loop runs right after each point at the same thread count.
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
    """The headline table: varnoth against msgspec (both races), ormsgpack and marshal, per workload and lane."""
    cols = []
    for lane in lanes:
        for peer, base, label in (("msgspec", "varnoth", "msgspec"),
                                  ("msgspec-fn", "varnoth-fn", "msgspec, functions"),
                                  ("ormsgpack", "varnoth-fn", "ormsgpack, functions"),
                                  ("marshal", "varnoth", "marshal")):
            info = lane["peers"].get(peer)
            if info and not info["missing"] and base in lane["peers"]:
                cols.append((lane, peer, base, label))
    if not cols:
        return ""
    head = " | ".join("vs %s (%s) enc / dec" % (label, ln["lane"]) for ln, _, _, label in cols)
    out = ["| workload | %s |" % head, "|" + "---|" * (len(cols) + 1)]
    wl = list(lanes[-1]["workloads"])
    for w in wl:
        cells = []
        for lane, peer, base, _ in cols:
            pair = []
            for op in ("encode", "decode"):
                r = ratio(lane, w, peer, op, base)
                entry = lane["results"].get(w, {}).get(peer, {})
                pair.append("-" if r is None else "%.2fx%s" % (r, "*" if entry.get("framed") else ""))
            cells.append(" / ".join(pair))
        out.append("| %s | %s |" % (w, " | ".join(cells)))
    return ("Peer time over varnoth time (above 1.00x: varnoth is faster), the median of the "
            "rounds' ratios, each round timing every pair of the workload once. "
            "\"functions\": `packb`/`unpackb` against the peer's one-call functions; otherwise a "
            "reused `Packer` and reused encoder objects. `*`: the peer was handed the message "
            "boundaries.\n\n" + "\n".join(out) + "\n")


def overhead_table(lane):
    ov = lane.get("overhead") or {}
    times = ov.get("times") or {}
    if not times:
        return "Lane %s: not measured.\n" % lane["lane"]
    ic = ov.get("icount") or {}
    labels = overhead.labels()
    floor = times.get("floor", {}).get("varnoth", {}).get("ns")
    out = ["### Per-call overhead, lane %s" % lane["lane"], "",
           "One call in a loop, fastest of the rounds, in ns per call over the floor (an empty "
           "lambda call in the same loop: %s); instructions per call over the floor's, from "
           "callgrind (%s)." % (fmt_time((floor or 0) * 1e-9), ov.get("icount_note", "not run")), "",
           "| call | varnoth ns | msgspec ns | varnoth instructions | msgspec instructions |",
           "|---|---|---|---|---|"]
    for key, label in labels.items():
        if key == "floor":
            continue
        row, irow = times.get(key, {}), ic.get(key, {})
        cells = []
        for p in ("varnoth", "msgspec"):
            cells.append("%.0f" % row[p]["net"] if p in row else "-")
        for p in ("varnoth", "msgspec"):
            cells.append("%.0f" % irow[p]["net"] if p in irow else "-")
        out.append("| %s | %s |" % (label, " | ".join(cells)))
    parts = [(key, ic[key]["varnoth"]["parts"]) for key in ("dec_1", "dec_1_kw", "dec_tiny",
                                                               "new_packer", "enc_1", "enc_tiny")
             if any(n for _, n in ic.get(key, {}).get("varnoth", {}).get("parts", []))]
    if parts:
        out += ["", "Where varnoth's instructions go (inclusive counts per call of the functions "
                "named; the rest of a call is the interpreter's dispatch and what is inlined "
                "into the entry point: the thread context's taking, set-up and release in "
                "`unpackb`, and most of `packb`):", ""]
        for key, ps in parts:
            total = ic[key]["varnoth"]["net"]
            out.append("- %s, %.0f in all: %s" % (labels[key], total, ", ".join(
                "%s %.0f" % (name, n) for name, n in ps if n)))
    return "\n".join(out) + "\n"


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
    out.append("## Per-call overhead\n")
    for lane in lanes:
        out.append(overhead_table(lane))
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
        out.append("- lane %s: %s (`%s`), %s, commit `%s`, %s, %d samples per figure%s, "
                   "load average %s at start and end" % (
                       ln["lane"], ln.get("interpreter", "Python"), ln["python"], ln["platform"], ln["commit"],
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
