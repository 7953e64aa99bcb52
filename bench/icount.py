# bench/icount.py: instructions per encode and decode, counted by valgrind's callgrind.
"""Instruction counts.

Machine noise moves times but hardly instruction counts, so a regression
shows here as a number. The parent pickles the workloads to a file and runs
this script as a child under ``valgrind --tool=callgrind``, with
``--zero-before=getppid --dump-before=getpgrp``: the child brackets each
measured call with ``os.getppid()`` and ``os.getpgrp()``, which nothing else
in the process calls, so each dump holds exactly one region. The cost of an
empty region is subtracted. (``perf stat -e instructions`` would do, but this
machine's virtual CPU exposes no counters.)
"""

import json
import os
import pickle
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_PEERS = ["varnoth", "msgspec", "marshal"]


def available():
    return shutil.which("valgrind")


def run(workload_list, peer_names, python=sys.executable, log=print):
    """Return ({workload: {peer: {"encode": Ir, "decode": Ir}}}, note)."""
    vg = available()
    if not vg:
        return {}, "valgrind not installed in this lane"
    with tempfile.TemporaryDirectory(prefix="varnoth-icount-") as tmp:
        data = os.path.join(tmp, "workloads.pickle")
        with open(data, "wb") as f:
            pickle.dump([(w.name, w.desc, w.obj, w.kind, w.json_ok, w.object_heavy)
                         for w in workload_list], f, protocol=5)
        regions = os.path.join(tmp, "regions.json")
        out = os.path.join(tmp, "cg.out")
        cmd = [vg, "--tool=callgrind", "--zero-before=getppid", "--dump-before=getpgrp",
               "--callgrind-out-file=" + out, python, os.path.abspath(__file__), "--child",
               data, regions] + list(peer_names)
        log("icount: " + " ".join(cmd[:5]) + " ...")
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            return {}, "callgrind run failed: " + r.stderr.strip().splitlines()[-1][:200]
        with open(regions) as f:
            labels = json.load(f)
        counts = []
        for i in range(1, len(labels) + 1):
            with open("%s.%d" % (out, i)) as f:
                counts.append(next(int(ln.split()[1]) for ln in f if ln.startswith("summary:")))
    empty = counts[0]
    result = {}
    for (w, p, op, per), n in zip(labels[1:], counts[1:]):
        result.setdefault(w, {}).setdefault(p, {})[op] = max(0, n - empty) / per
    return result, "callgrind, empty region (%d instructions) subtracted" % empty


def _child(data, regions_path, names):
    sys.path.insert(0, HERE)
    import measure
    import peers
    import workloads

    with open(data, "rb") as f:
        wl = [workloads.Workload(n, d, o, kind=k, json_ok=j, object_heavy=h)
              for n, d, o, k, j, h in pickle.load(f)]
    ps = peers.load(names)
    labels = []
    os.getppid()
    os.getpgrp()
    labels.append(("empty", "", "", 1))
    for w in wl:
        for p in ps:
            c = measure.prepare(w, p)
            if c.status != "ok":
                continue
            for op, fn in (("encode", c.encode), ("decode", c.decode)):
                fn()
                os.getppid()
                fn()
                os.getpgrp()
                labels.append((w.name, p.name, op, w.per))
    with open(regions_path, "w") as f:
        json.dump(labels, f)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        _child(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        sys.path.insert(0, HERE)
        import workloads

        res, note = run(workloads.build(sys.argv[1:] or None), DEFAULT_PEERS)
        print(note)
        print(json.dumps(res, indent=1))
