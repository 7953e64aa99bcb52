# bench/chart.py: PNG chart of the ratios per workload and of the scaling curves.
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FuncFormatter  # noqa: E402

import report  # noqa: E402

COLORS = {"msgspec": "#1f77b4", "ormsgpack": "#17becf", "orjson": "#9467bd", "pickle": "#ff7f0e",
          "marshal": "#2ca02c", "json": "#8c564b", "varnoth": "#d62728"}


def _ratio_panel(ax, lane, op):
    peers = [p for p in report._peers(lane) if p != "varnoth"]
    wl = list(lane["workloads"])
    width = 0.8 / max(1, len(peers))
    any_bar = False
    lo, hi = 1.0, 1.0
    for i, p in enumerate(peers):
        xs, ys = [], []
        for j, w in enumerate(wl):
            r = report.ratio(lane, w, p, op)
            if r is not None:
                xs.append(j + (i - (len(peers) - 1) / 2) * width)
                ys.append(r)
        if xs:
            any_bar = True
            lo, hi = min(lo, min(ys)), max(hi, max(ys))
            # Bars grow from the 1x line: up where varnoth is faster, down where it is slower.
            ax.bar(xs, [y - 1 for y in ys], width, bottom=1, label=p, color=COLORS.get(p))
    ax.axhline(1.0, color="#d62728", lw=1.2, ls="--")
    ax.set_xticks(range(len(wl)))
    ax.set_xticklabels(wl, rotation=30, ha="right", fontsize=8)
    ax.set_title("%s, lane %s" % (op, lane["lane"]), fontsize=10)
    if any_bar:
        ax.set_yscale("log")
        ax.set_ylim(min(0.8, lo * 0.85), hi * 1.25)
        fmt = FuncFormatter(lambda v, _: "%gx" % v)
        ax.yaxis.set_major_formatter(fmt)
        ax.yaxis.set_minor_formatter(FuncFormatter(lambda v, _: "%gx" % v if str(v)[0] in "25" else ""))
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
        ctl = (lane.get("scaling") or {}).get("control")
        if ctl:
            ns = sorted(ctl, key=int)
            ax.plot([int(n) for n in ns], [ctl[n]["speedup"] for n in ns], "--", color="#555555",
                    lw=1, label="control loop (machine)")
    ax.plot([1, top], [1, top], color="#999999", lw=0.8, label="linear")
    ax.set_xlabel("threads", fontsize=8)
    ax.set_ylabel("speed-up over 1 thread", fontsize=8)
    ax.set_title("scaling, %s (records)" % label, fontsize=10)
    if drawn:
        ax.legend(fontsize=6, ncol=2)
    else:
        ax.text(0.5, 0.5, "not measured", ha="center", transform=ax.transAxes)


def draw(lanes, path):
    rows = len(lanes) + 1
    fig, axes = plt.subplots(rows, 2, figsize=(13, 4.2 * rows), squeeze=False)
    # The lane with the most peers first: it carries the race against msgspec.
    ordered = sorted(lanes, key=lambda ln: -sum(not v["missing"] for v in ln["peers"].values()))
    for i, lane in enumerate(ordered):
        _ratio_panel(axes[i][0], lane, "encode")
        _ratio_panel(axes[i][1], lane, "decode")
    _scaling_panel(axes[-1][0], lanes, "own", "independent objects")
    _scaling_panel(axes[-1][1], lanes, "shared", "one shared input")
    first = lanes[-1]
    fig.suptitle("varnoth benchmarks, %s, commit %s, %s" % (first["date"], first["commit"], first["cpu"]),
                 fontsize=11)
    fig.tight_layout(rect=(0, 0, 1, 0.97))
    fig.savefig(path, dpi=110)
    plt.close(fig)
