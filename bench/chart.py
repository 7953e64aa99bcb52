# bench/chart.py: PNG chart of the ratios per workload and of the scaling curves.
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FuncFormatter  # noqa: E402

import report  # noqa: E402

COLORS = {"msgspec": "#1f77b4", "msgspec-fn": "#1f77b4", "ormsgpack": "#17becf", "orjson": "#9467bd", "pickle": "#ff7f0e",
          "marshal": "#2ca02c", "json": "#8c564b", "varnoth": "#d62728"}


def _ratio_panel(ax, lane, op, order=report.PEER_ORDER):
    base = order[0]
    peers = [p for p in report._peers(lane, order) if p != base]
    wl = list(lane["workloads"])
    width = 0.8 / max(1, len(peers))
    any_bar = False
    lo, hi = 1.0, 1.0
    for i, p in enumerate(peers):
        xs, ys = [], []
        for j, w in enumerate(wl):
            r = report.ratio(lane, w, p, op, base)
            if r is not None:
                xs.append(j + (i - (len(peers) - 1) / 2) * width)
                ys.append(r)
        if xs:
            any_bar = True
            lo, hi = min(lo, min(ys)), max(hi, max(ys))
            # Bars grow from the 1x line: up where varnoth is faster, down where it is slower.
            ax.bar(xs, [y - 1 for y in ys], width, bottom=1, color=COLORS.get(p),
                   label=report.FN_LABELS.get(p, p) if order is report.FN_ORDER else p)
    ax.axhline(1.0, color="#d62728", lw=1.2, ls="--")
    ax.set_xticks(range(len(wl)))
    ax.set_xticklabels(wl, rotation=30, ha="right", fontsize=8)
    ax.set_title("%s, lane %s, %s" % (op, lane["lane"], "module functions (vs packb/unpackb)"
                                      if order is report.FN_ORDER else "reused objects"), fontsize=10)
    if order is report.FN_ORDER:
        # Where varnoth's time is 0.90x msgspec's.
        ax.axhline(1 / report.MSGSPEC_TARGET, color="#d62728", lw=0.8, ls=":")
    if any_bar:
        ax.set_yscale("log")
        ax.set_ylim(min(0.8, lo * 0.85), hi * 1.25)
        fmt = FuncFormatter(lambda v, _: "%gx" % v)
        ax.yaxis.set_major_formatter(fmt)
        ax.yaxis.set_minor_formatter(FuncFormatter(
            lambda v, _: "%gx" % v if ("%g" % v).lstrip("0.")[:1] in ("2", "5") else ""))
        ax.tick_params(axis="y", which="both", labelsize=7)
        ax.set_ylabel("peer time / varnoth time\n(above the red line: varnoth faster)", fontsize=8)
        ax.legend(fontsize=7, ncol=3)
    else:
        ax.text(0.5, 0.5, "varnoth not measured in this lane", ha="center", transform=ax.transAxes)


def _scaling_panel(ax, lanes, case, label):
    drawn = False
    top = 8
    for lane in lanes:
        sc = (lane.get("scaling") or {}).get(case, {})
        for p, curves in sc.items():
            for op, ls in (("encode", "-"), ("decode", ":")):
                c = curves.get(op)
                if not c:
                    continue
                ns = sorted(c, key=int)
                top = max(top, int(ns[-1]))
                ax.plot([int(n) for n in ns], [c[n]["speedup"] for n in ns], ls, marker="o",
                        color=COLORS.get(p), label="%s %s" % (p, op),
                        lw=2.2 if p == "varnoth" else 1.2)
                drawn = True
    for lane in lanes:
        sc = lane.get("scaling") or {}
        ref = sc.get(case, {}).get("varnoth", {}).get("encode", {})
        ctl = {n: c["control_speedup"] for n, c in ref.items() if "control_speedup" in c}
        if not ctl and sc.get("control"):
            ctl = {n: c["speedup"] for n, c in sc["control"].items()}
        if ctl:
            ns = sorted(ctl, key=int)
            ax.plot([int(n) for n in ns], [ctl[n] for n in ns], "--", color="#555555",
                    lw=1, label="control loop beside varnoth encode")
    ax.plot([1, top], [1, top], color="#999999", lw=0.8, label="linear")
    # Both axes in powers of two: linear scaling is the diagonal at every thread count.
    for axis in (ax.xaxis, ax.yaxis):
        axis.set_major_formatter(FuncFormatter(lambda v, _: "%g" % v))
    ax.set_xscale("log", base=2)
    ax.set_yscale("log", base=2)
    for axis in (ax.xaxis, ax.yaxis):
        axis.set_major_formatter(FuncFormatter(lambda v, _: "%g" % v))
    ax.set_xlabel("threads", fontsize=8)
    ax.set_ylabel("speed-up over 1 thread", fontsize=8)
    ax.set_title("scaling, %s (records)" % label, fontsize=10)
    if drawn:
        ax.legend(fontsize=6, ncol=2)
    else:
        ax.text(0.5, 0.5, "not measured", ha="center", transform=ax.transAxes)


def _overhead_panel(ax, lane):
    times = (lane.get("overhead") or {}).get("times") or {}
    labels = [k for k in report.overhead.labels() if k != "floor" and k in times]
    if not labels:
        ax.text(0.5, 0.5, "per-call overhead not measured", ha="center", transform=ax.transAxes)
        ax.set_axis_off()
        return
    ys = range(len(labels))
    for i, p in enumerate(("varnoth", "msgspec")):
        vals = [times[k].get(p, {}).get("net", 0) for k in labels]
        ax.barh([y + (i - 0.5) * 0.4 for y in ys], vals, 0.4, label=p, color=COLORS[p])
    ax.set_yticks(list(ys))
    ax.set_yticklabels([report.overhead.SHORT.get(k, k) for k in labels], fontsize=7)
    ax.invert_yaxis()
    ax.set_xlabel("ns per call over an empty lambda call", fontsize=8)
    ax.set_title("per-call overhead, lane %s" % lane["lane"], fontsize=10)
    ax.legend(fontsize=7)


def _vs_control_panel(ax, lanes):
    """varnoth's (and the other peers') speed-up over the control loop's, at 8 threads and the most."""
    bars = []
    for lane in lanes:
        sc = lane.get("scaling") or {}
        for n in report._scaling_points(lane):
            for case, op in (("shared", "encode"), ("own", "encode"), ("shared", "decode"), ("own", "decode")):
                for p in ("varnoth", "msgspec", "marshal", "pickle", "json"):
                    c = sc.get(case, {}).get(p, {}).get(op, {}).get(n)
                    if c and "vs_control" in c:
                        bars.append(("%s %s\n%s thr" % (op, case, n), p, c["vs_control"]))
    if not bars:
        ax.text(0.5, 0.5, "scaling beside the control not measured", ha="center", transform=ax.transAxes)
        ax.set_axis_off()
        return
    groups = list(dict.fromkeys(g for g, _, _ in bars))
    peers = list(dict.fromkeys(p for _, p, _ in bars))
    width = 0.8 / len(peers)
    for i, p in enumerate(peers):
        xs = [groups.index(g) + (i - (len(peers) - 1) / 2) * width for g, q, _ in bars if q == p]
        ax.bar(xs, [v for _, q, v in bars if q == p], width, label=p, color=COLORS.get(p))
    ax.axhline(1.0, color="#555555", lw=1, ls="--")
    ax.axhline(report.VS_CONTROL_TARGET, color="#d62728", lw=0.8, ls=":")
    ax.set_xticks(range(len(groups)))
    ax.set_xticklabels(groups, fontsize=7)
    ax.set_ylabel("speed-up / control loop's speed-up", fontsize=8)
    ax.set_title("scaling beside the control loop (records)", fontsize=10)
    ax.legend(fontsize=7, ncol=4)


def draw(lanes, path):
    # Per lane a row of reused objects and a row of module functions; then
    # the per-call overhead; then the scaling.
    ordered = sorted(lanes, key=lambda ln: -sum(not v["missing"] for v in ln["peers"].values()))
    rows = 2 * len(lanes) + 1 + 2
    fig, axes = plt.subplots(rows, 2, figsize=(14, 4.2 * rows), squeeze=False)
    r = 0
    for lane in ordered:
        _ratio_panel(axes[r][0], lane, "encode")
        _ratio_panel(axes[r][1], lane, "decode")
        _ratio_panel(axes[r + 1][0], lane, "encode", report.FN_ORDER)
        _ratio_panel(axes[r + 1][1], lane, "decode", report.FN_ORDER)
        r += 2
    for i, lane in enumerate(ordered[:2]):
        _overhead_panel(axes[r][i], lane)
    if len(ordered) < 2:
        axes[r][1].set_axis_off()
    r += 1
    _scaling_panel(axes[r][0], lanes, "own", "own data")
    _scaling_panel(axes[r][1], lanes, "shared", "one shared input")
    gs = axes[r + 1][0].get_gridspec()
    axes[r + 1][0].remove()
    axes[r + 1][1].remove()
    _vs_control_panel(fig.add_subplot(gs[r + 1, :]), lanes)
    first = lanes[-1]
    fig.suptitle("varnoth benchmarks, %s, commit %s, %s" % (first["date"], first["commit"], first["cpu"]),
                 fontsize=11)
    fig.tight_layout(rect=(0, 0, 1, 0.98))
    fig.savefig(path, dpi=100)
    plt.close(fig)
