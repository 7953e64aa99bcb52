# bench/scaling.py: throughput of 1..N threads packing and unpacking the records workload, beside a control loop.
"""Multi-core scaling.

Cases, each for encode and decode:

- ``own``: every thread has its own list of dicts (equal copies of the
  records workload) and its own encoded bytes, and its own encoder object;
- ``shared``: all threads encode one shared list of dicts and decode one
  shared bytes object (each thread still has its own encoder object).

Each thread does the same number of operations (weak scaling), started
together on a barrier; aggregate throughput is operations over wall time,
and speed-up is throughput over the one-thread throughput of the same case.

The machine's own scaling moves with the other work on it, so every run of a
case is followed by a run of the control loop (pure Python, allocates and
shares nothing) at the same thread count: the figure that matters is the
case's speed-up over the control's, measured side by side: the median over
the rounds of (case over control at n threads) over the median of (case
over control at one thread), each case run paired with the control run
right after it; at one thread several pairs a round, each pinned to a CPU
of its own.
The speed-ups themselves are the best of the runs, for the case and the
control alike: other load only ever slows a run down.

Every thread also records its minor page faults and voluntary context
switches (getrusage of the thread): many switches per operation mean the
threads sleep on a contended lock, many faults mean fresh memory from the
kernel on every call, which serialises on the process's memory map.

The ``probes`` vary the shared encode of varnoth to tell its causes apart:
the same records reached through a tuple (no reference taken on each dict),
as tuples of their values (no dict lock), both, and the shared dicts walked
in a different order by each thread (no two threads on one dict at once);
and two shared containers of leaves, a list and a dict, whose walks take
their one lock in runs: a speed-up under one there means the threads queue
on it.
"""

import gc
import os
import pickle
import random
import resource
import statistics
import threading
import time

import workloads

# 'C' is the number of cores: 8 threads and 4x the cores are the figures
# the report sets beside the control.
THREADS = "1,2,4,8,4C"
QUICK_THREADS = "1,8,4C"
# Pairs of case and control at one thread per round (see _curve).
BASE_PAIRS = 3
CASES = [("shared", "encode"), ("own", "encode"), ("shared", "decode"), ("own", "decode")]
# Peers raced in every case; json in shared-input encoding only.
# marshal, a C serializer that takes no lock, is in every case too: beside
# the control loop (which touches almost no memory) it shows what the
# machine gives to work that walks as much memory as ours.
FULL_PEERS = ("varnoth", "msgspec", "marshal")
SHARED_ENCODE_PEERS = ("json",)
# pickle builds the same 10,000 dicts in C from its own bytes: in the decode
# cases it is the oracle for what building that much memory costs the
# machine at each thread count, which no decoder can avoid.
DECODE_PEERS = ("pickle",)


def thread_counts(spec):
    cores = os.cpu_count() or 1
    out = []
    for part in str(spec).split(","):
        part = part.strip().upper()
        n = int(part[:-1] or 1) * cores if part.endswith("C") else int(part)
        if n not in out:
            out.append(n)
    return sorted(out)


def _records():
    rng = random.Random(workloads.SEED + 1)  # the records workload's own seed
    return [workloads.record(rng, i) for i in range(10_000)]


def _run_threads(n, make_fn, ops, pin=None):
    """Start n threads on a barrier, each calling its fn ``ops`` times (on CPU ``pin`` if given).

    Returns (wall seconds, CPU utilisation, faults per op, voluntary switches
    per op). Utilisation is the threads' summed CPU time over n x wall: low
    means they waited (a lock, or other load on the machine), high with a
    poor speed-up means they ran but got in each other's way.
    """
    fns = [make_fn(i) for i in range(n)]
    barrier = threading.Barrier(n)
    start, done, cpu, faults, switches = [], [], [], [], []
    who = resource.RUSAGE_THREAD

    def work(fn):
        if pin is not None:
            os.sched_setaffinity(0, {pin})  # this thread only
        # One call first, out of the timing: a fresh encoder or decoder
        # allocates its buffers on its first call, which in a short run would
        # weigh as much as the steady state being measured.
        fn()
        barrier.wait()
        # Each thread stamps its own start: the first one may be at work
        # before any other thread is scheduled again.
        start.append(time.perf_counter())
        c0 = time.thread_time()
        r0 = resource.getrusage(who)
        for _ in range(ops):
            fn()
        r1 = resource.getrusage(who)
        cpu.append(time.thread_time() - c0)
        done.append(time.perf_counter())
        faults.append(r1.ru_minflt - r0.ru_minflt)
        switches.append(r1.ru_nvcsw - r0.ru_nvcsw)

    threads = [threading.Thread(target=work, args=(fn,)) for fn in fns]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = max(done) - min(start)
    return wall, sum(cpu) / (n * wall), sum(faults) / (n * ops), sum(switches) / (n * ops)


def _spin():
    x = 0
    for i in range(20000):
        x += i
    return x


def _curve(make, counts, duration, repeats, t1):
    """One case's points beside the control's, run alternately at each thread count."""
    ops = max(3, int(duration / max(t1, 1e-6)))
    ctl_ops = max(3, int(duration / max(_time1(_spin), 1e-6)))
    pts = {n: {"runs": [], "util": [], "faults": [], "switches": [], "control_runs": []}
           for n in counts}
    cpus = sorted(os.sched_getaffinity(0))
    # Rounds over all thread counts, so slow spells of the machine fall on
    # every count alike, and on the case and its control alike.
    for r in range(repeats):
        for n in counts:
            # One thread's speed depends on which virtual CPU it lands on (by
            # up to 2.4x here): the one-thread base is BASE_PAIRS pairs a
            # round, the case and its control pinned to the same CPU, a
            # different one for each pair.
            pairs = BASE_PAIRS if n == 1 else 1
            for j in range(pairs):
                cpu = cpus[(r * pairs + j) % len(cpus)] if n == 1 else None
                wall, util, faults, sw = _run_threads(n, make, ops, cpu)
                p = pts[n]
                p["runs"].append(n * ops / wall)
                p["util"].append(util)
                p["faults"].append(faults)
                p["switches"].append(sw)
                wall, _, _, _ = _run_threads(n, lambda i: _spin, ctl_ops, cpu)
                p["control_runs"].append(n * ctl_ops / wall)
    for n in counts:
        p = pts[n]
        best = max(range(len(p["runs"])), key=lambda i: p["runs"][i])
        p["throughput"] = p["runs"][best]
        p["cpu_util"] = p["util"][best]
        p["faults_per_op"] = p["faults"][best]
        p["switches_per_op"] = p["switches"][best]
        p["control_throughput"] = max(p["control_runs"])
        del p["faults"], p["switches"]
    one = pts[counts[0]]
    base = one["throughput"] / counts[0]
    cbase = one["control_throughput"] / counts[0]
    # The case over the control run right after it, at the first count: the
    # median of all its pairs.
    one_vs = statistics.median([a / b for a, b in zip(one["runs"], one["control_runs"])])
    for n in counts:
        p = pts[n]
        p["speedup"] = p["throughput"] / base
        p["control_speedup"] = p["control_throughput"] / cbase
        # Against the control pair by pair: the case over the control run
        # right after it, at n threads (each round's), over the same at the
        # first count. The machine's speed of the moment cancels in each
        # quotient, where the best runs of four separate series could each
        # come from a fast spell of its own (the control's own one-thread
        # figure moved by 1.8x between cases of one run).
        rounds = sorted(a / b / one_vs for a, b in zip(p["runs"], p["control_runs"]))
        p["vs_control"] = statistics.median(rounds)
        p["vs_control_rounds"] = rounds
    return pts


def _fmt(curve):
    return "  ".join("%d:x%.2f, ctl x%.2f, vs ctl %.2f (%.0f%% cpu, %.2g sw/op)" % (
        n, c["speedup"], c["control_speedup"], c["vs_control"], 100 * c["cpu_util"],
        c["switches_per_op"]) for n, c in sorted(curve.items()))


def run(peers, thread_counts, duration, repeats, progress=None, probes=True):
    """Return {"own"|"shared": {peer: {op: curve}}, "probes": {name: curve}}; curve = {threads: point}."""
    peers = [p for p in peers if not p.missing and p.thread_safe and p.api != "functions"
             and not p.encode_missing and not p.decode_missing
             and p.name in FULL_PEERS + SHARED_ENCODE_PEERS + DECODE_PEERS]
    if not peers:
        return {}
    shared = _records()
    n_max = max(thread_counts)
    # Each thread's own list: an equal copy with its own dicts, lists and
    # values (pickle builds every object anew), made once for every peer.
    dumped = pickle.dumps(shared, 5)
    own = [shared] + [pickle.loads(dumped) for _ in range(1, n_max)]
    assert own[1] == shared and own[1][0] is not shared[0]
    result = {"own": {}, "shared": {}}
    gc.collect()
    was = gc.isenabled()
    gc.disable()
    try:
        for p in peers:
            enc0 = p.encoder()
            blob = enc0(shared)
            if p.decoder()(blob) != shared:
                continue
            own_blobs = [_copy(blob) for _ in range(n_max)]
            t1 = {"encode": _time1(lambda: enc0(shared)), "decode": _time1(lambda: p.decoder()(blob))}
            for case, op in CASES:
                if p.name in SHARED_ENCODE_PEERS and (case, op) != ("shared", "encode"):
                    continue
                if p.name in DECODE_PEERS and op != "decode":
                    continue
                make = _maker(p, case, op, shared, own, blob, own_blobs)
                curve = _curve(make, thread_counts, duration, repeats, t1[op])
                result[case].setdefault(p.name, {})[op] = curve
                if progress:
                    progress("%s %s %s: %s" % (case, p.name, op, _fmt(curve)))
        v = next((p for p in peers if p.name == "varnoth"), None)
        if probes and v is not None:
            counts = sorted({thread_counts[0], 8, thread_counts[-1]})
            result["probes"] = {}
            for name, make in _probes(v, shared).items():
                curve = _curve(make, counts, duration, repeats, _time1(make(0)))
                result["probes"][name] = curve
                if progress:
                    progress("probe %s: %s" % (name, _fmt(curve)))
    finally:
        if was:
            gc.enable()
    return result


def _maker(p, case, op, shared, own, blob, own_blobs):
    if op == "encode":
        if case == "own":
            def make(i):
                enc, obj = p.encoder(), own[i]
                return lambda: enc(obj)
        else:
            def make(i):
                enc = p.encoder()
                return lambda: enc(shared)
    elif case == "own":
        def make(i):
            dec, data = p.decoder(), own_blobs[i]
            return lambda: dec(data)
    else:
        def make(i):
            dec = p.decoder()
            return lambda: dec(blob)
    return make


PROBES = {
    "tuple of the shared dicts": "no reference taken on each dict; its lock still taken",
    "list of shared tuples": "each record as a tuple of its values: a reference taken on each, no lock",
    "tuple of shared tuples": "neither a reference on each record nor a lock",
    "shared dicts, staggered": "each thread's own list of the shared dicts, rotated so that no two "
                               "threads walk one dict at once",
    "one list of 100,000 ints": "one shared list of leaves, which every thread walks from its start "
                                "(threads took turns on its lock for each run of items)",
    "one dict of 100,000 ints": "one shared dict of leaves: its lock taken for each run of entries "
                                "by every thread, so the threads take turns on it",
}


def _probes(v, shared):
    as_tuple = tuple(shared)
    tuples = [tuple(d.values()) for d in shared]
    tuple_tuples = tuple(tuples)
    n = len(shared)

    def fixed(obj):
        def make(i):
            enc = v.encoder()
            return lambda: enc(obj)
        return make

    def staggered(i):
        enc = v.encoder()
        # Starting points spread by a stride prime to the length: apart for any number of threads.
        k = (i * 7919) % n
        obj = shared[k:] + shared[:k]
        return lambda: enc(obj)

    # The records' ids, as ints from 256 on are: objects of their own, not
    # the interpreter's immortal small ints.
    ints = list(range(256, 256 + 100_000))
    return {"tuple of the shared dicts": fixed(as_tuple), "list of shared tuples": fixed(tuples),
            "tuple of shared tuples": fixed(tuple_tuples), "shared dicts, staggered": staggered,
            "one list of 100,000 ints": fixed(ints),
            "one dict of 100,000 ints": fixed(dict.fromkeys(ints, 1))}


def _copy(b):
    """An equal but distinct bytes (or str, for json) object."""
    return (b + " ")[:-1] if isinstance(b, str) else bytes(bytearray(b))


def _time1(fn):
    fn()
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t
