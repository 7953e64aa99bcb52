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

import gc
import json
import os
import pickle
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
# str hashes change with the seed, and with them where dict entries and
# allocator pools fall: counts moved by up to 3% between runs. One fixed seed
# makes a count repeatable.
CHILD_ENV = dict(os.environ, PYTHONHASHSEED="0")
DEFAULT_PEERS = ["varnoth", "varnoth-fn", "msgspec", "msgspec-fn"]
# The module functions add a fixed cost per call: counted where calls are small.
FUNCTION_WORKLOADS = ("tiny", "dict10", "small")
OVERHEAD_CALLS = 2000
# One call of these is too small against the region's own cost: a loop of
# calls is counted and divided, the same loop around an empty lambda subtracted.
REPEATS = {"tiny": 1000, "dict10": 1000}
# The parts of a call that the per-call table names, as substrings of the
# functions' names: inclusive instruction counts, so a part includes what it calls.
PARTS = {
    # The thread context's taking, set-up and release are inline in unpackb.
    "unpackb": [("argument binding", "::convert_arguments("),
                ("thread-state dict lookup (first call)", "::thread_block("),
                ("decoding", "::construct_walk(")],
    "packb": [("argument binding", "::convert_options("),
              ("thread-state dict lookup (first call)", "::thread_block("),
              ("packing and the bytes", "::encode_to_bytes(")],
    "Packer": [("Packer creation", "::packer_vectorcall("),
               ("options", "::packer_init_options("),
               ("packing and the bytes", "::packer_pack("),
               ("Packer release", "::packer_dealloc(")],
}
BREAKDOWN = {"dec_1": "unpackb", "dec_1_kw": "unpackb", "dec_tiny": "unpackb",
             "enc_1": "packb", "enc_tiny": "packb", "new_packer": "Packer", "enc_1_reused": "Packer"}


def available():
    return shutil.which("valgrind")


def run(workload_list, peer_names, python=sys.executable, log=print, jobs=None):
    """Return ({workload: {peer: {"encode": Ir, "decode": Ir}}}, note).

    One callgrind child per workload, run side by side: callgrind is slow and
    single-threaded, and instruction counts do not depend on the other load.
    """
    vg = available()
    if not vg:
        return {}, "valgrind not installed in this lane"
    jobs = jobs or max(1, min(len(workload_list), (os.cpu_count() or 2) - 1))
    with tempfile.TemporaryDirectory(prefix="varnoth-icount-") as tmp:
        children = []
        for w in workload_list:
            d = os.path.join(tmp, w.name)
            os.mkdir(d)
            data = os.path.join(d, "workload.pickle")
            with open(data, "wb") as f:
                pickle.dump((w.name, w.desc, w.obj, w.kind, w.json_ok, w.object_heavy), f, protocol=5)
            cmd = [vg, "--tool=callgrind", "--zero-before=getppid", "--dump-before=getpgrp",
                   "--callgrind-out-file=" + os.path.join(d, "cg.out"), python,
                   os.path.abspath(__file__), "--child", data, os.path.join(d, "regions.json")]
            children.append((w.name, d, cmd + list(peer_names)))
        log("icount: %d callgrind children (%s), %d at a time" % (len(children), vg, jobs))
        running, failed = [], []
        queue = list(children)
        while queue or running:
            while queue and len(running) < jobs:
                name, d, cmd = queue.pop(0)
                err = open(os.path.join(d, "stderr"), "w")
                running.append((name, d, subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=err, env=CHILD_ENV), err))
            name, d, proc, err = running.pop(0)
            if proc.wait() != 0:
                failed.append(name)
            err.close()
        result = {}
        empty = None
        for name, d, _ in children:
            if name in failed:
                continue
            with open(os.path.join(d, "regions.json")) as f:
                labels = json.load(f)
            counts = []
            for i in range(1, len(labels) + 1):
                with open("%s.%d" % (os.path.join(d, "cg.out"), i)) as f:
                    counts.append(next(int(ln.split()[1]) for ln in f if ln.startswith("summary:")))
            empty = counts[0]
            floor = 0.0
            for (w, p, op, per, reps), n in zip(labels[1:], counts[1:]):
                if w == "loop":
                    floor = (n - empty) / reps
                    continue
                net = n - empty - (floor * reps if reps > 1 else 0)
                result.setdefault(w, {}).setdefault(p, {})[op] = max(0, net) / (per * reps)
    note = ("callgrind, PYTHONHASHSEED=0, the cost of an empty region (%s instructions) subtracted; "
            "%s: a loop of calls, less the same loop around an empty lambda" % (empty, ", ".join(
                "%s %d" % kv for kv in REPEATS.items())))
    if failed:
        note += "; failed under callgrind: " + ", ".join(failed)
    return result, note


def _child(data, regions_path, names):
    sys.path.insert(0, HERE)
    import measure
    import peers
    import workloads

    with open(data, "rb") as f:
        n, d, o, k, j, h = pickle.load(f)
    w = workloads.Workload(n, d, o, kind=k, json_ok=j, object_heavy=h)
    ps = peers.load(names)
    gc.disable()  # as in the timed runs; a collection inside a region would count too
    labels = []
    os.getppid()
    os.getpgrp()
    labels.append(("empty", "", "", 1, 1))
    reps = REPEATS.get(w.name, 1)
    if reps > 1:
        # The loop around a call that repeats it, measured around an empty lambda.
        def noop():
            return None

        os.getppid()
        for _ in range(reps):
            noop()
        os.getpgrp()
        labels.append(("loop", "", "", 1, reps))
    for p in ps:
        if p.api == "functions" and w.name not in FUNCTION_WORKLOADS:
            continue
        c = measure.prepare(w, p, check=False)
        if c.status != "ok":
            continue
        for op, fn in (("encode", c.encode), ("decode", c.decode)):
            if w.kind != "one" or w.name == "deep" or reps > 1:
                fn()  # warm-up where it is cheap; the big ones have run once in prepare
            if reps > 1:
                os.getppid()
                for _ in range(reps):
                    fn()
                os.getpgrp()
            else:
                # The result is kept past the region: its deallocation is not the call's cost.
                os.getppid()
                r = fn()
                os.getpgrp()
                del r
            labels.append((w.name, p.name, op, w.per, reps))
    with open(regions_path, "w") as f:
        json.dump(labels, f)


def overhead(peer_names, python=sys.executable, log=print):
    """Instructions per call of each overhead case: ({key: {peer: {"ir", "net", "parts"}}}, note).

    ``parts`` (varnoth only) is [(name, instructions per call)] from
    callgrind_annotate's inclusive counts, where the build keeps the symbols.
    """
    vg = available()
    if not vg:
        return {}, "valgrind not installed in this lane"
    with tempfile.TemporaryDirectory(prefix="varnoth-overhead-") as d:
        out = os.path.join(d, "cg.out")
        regions = os.path.join(d, "regions.json")
        with open(os.path.join(d, "stderr"), "w") as err:
            rc = subprocess.run([vg, "--tool=callgrind", "--zero-before=getppid", "--dump-before=getpgrp",
                                 "--callgrind-out-file=" + out, python, os.path.abspath(__file__),
                                 "--overhead-child", regions] + list(peer_names),
                                stdout=subprocess.DEVNULL, stderr=err, env=CHILD_ENV).returncode
        if rc != 0:
            return {}, "the callgrind child failed"
        with open(regions) as f:
            labels = json.load(f)
        counts = []
        for i in range(1, len(labels) + 1):
            with open("%s.%d" % (out, i)) as f:
                counts.append(next(int(ln.split()[1]) for ln in f if ln.startswith("summary:")))
        empty = counts[0]
        res = {}
        annotate = shutil.which("callgrind_annotate")
        for i, ((key, peer), n) in enumerate(zip(labels[1:], counts[1:]), start=2):
            res.setdefault(key, {})[peer] = {"ir": max(0, n - empty) / OVERHEAD_CALLS}
            if peer == "varnoth" and key in BREAKDOWN and annotate:
                res[key][peer]["parts"] = _parts("%s.%d" % (out, i), PARTS[BREAKDOWN[key]], annotate)
        floor = min((v["ir"] for v in res.get("floor", {}).values()), default=0.0)
        for key, row in res.items():
            for v in row.values():
                v["net"] = v["ir"] - floor if key != "floor" else v["ir"]
    return res, ("callgrind, %d calls per case, the floor (an empty lambda call in the same loop) "
                 "subtracted in the net figures" % OVERHEAD_CALLS)


def _parts(dump, parts, annotate):
    r = subprocess.run([annotate, "--inclusive=yes", "--threshold=100", dump],
                       capture_output=True, text=True)
    found = []
    for name, needle in parts:
        n = 0
        for ln in r.stdout.splitlines():
            if needle in ln and "[clone" not in ln.split(needle, 1)[1].split("[", 1)[0]:
                head = ln.strip().split()[0].replace(",", "")
                if head.isdigit():
                    n = max(n, int(head))
        found.append((name, n / OVERHEAD_CALLS))
    return found


def _overhead_child(regions_path, names):
    sys.path.insert(0, HERE)
    import importlib

    import overhead as oh
    import peers  # noqa: F401  (puts the bench's own site directory on the path)

    mods = {}
    for p in names:
        try:
            mods[p] = importlib.import_module(p)
        except ImportError:
            pass
    runs = oh.loops(mods)
    gc.disable()
    labels = []
    os.getppid()
    os.getpgrp()
    labels.append(("empty", ""))
    for k, fn in runs.items():
        fn(100)
        os.getppid()
        fn(OVERHEAD_CALLS)
        os.getpgrp()
        labels.append(k)
    with open(regions_path, "w") as f:
        json.dump(labels, f)


def profile(workload, peer, outdir, python=sys.executable):
    """Keep the callgrind dumps of one workload for one peer, for callgrind_annotate.

    Build varnoth with ``-Csetup-args=-Ddebug=true`` first for line numbers.
    """
    sys.path.insert(0, HERE)
    import workloads

    os.makedirs(outdir, exist_ok=True)
    w = workloads.build([workload])[0]
    data = os.path.join(outdir, "workload.pickle")
    with open(data, "wb") as f:
        pickle.dump((w.name, w.desc, w.obj, w.kind, w.json_ok, w.object_heavy), f, protocol=5)
    out = os.path.join(outdir, "cg.out")
    subprocess.run([available(), "--tool=callgrind", "--zero-before=getppid", "--dump-before=getpgrp",
                    "--dump-instr=yes"] + (["--cache-sim=yes"] if os.environ.get("BENCH_CACHE_SIM") else []) + ["--callgrind-out-file=" + out, python, os.path.abspath(__file__),
                    "--child", data, os.path.join(outdir, "regions.json"), peer], check=True, env=CHILD_ENV)
    with open(os.path.join(outdir, "regions.json")) as f:
        labels = json.load(f)
    for i, (_, _, op, *_) in enumerate(labels[1:], start=2):
        print("%s %s %s: %s.%d" % (workload, peer, op, out, i))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        _child(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif sys.argv[1:2] == ["--overhead-child"]:
        _overhead_child(sys.argv[2], sys.argv[3:])
    elif sys.argv[1:2] == ["--overhead"]:
        res, note = overhead(["varnoth", "msgspec"])
        print(note)
        print(json.dumps(res, indent=1))
    elif sys.argv[1:2] == ["--profile"]:
        # icount.py --profile WORKLOAD PEER OUTDIR: then callgrind_annotate --inclusive=yes FILE
        profile(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.path.insert(0, HERE)
        import workloads

        res, note = run(workloads.build(sys.argv[1:] or None), DEFAULT_PEERS)
        print(note)
        print(json.dumps(res, indent=1))
