# bench/scaling.py: throughput of 1..N threads packing and unpacking the records workload.
"""Multi-core scaling.

Two cases, each for encode and decode:

- ``own``: every thread has its own list of dicts (built from the same seed)
  and its own encoded bytes, and its own encoder object;
- ``shared``: all threads encode one shared list of dicts and decode one
  shared bytes object (each thread still has its own encoder object).

Each thread does the same number of operations (weak scaling), started
together on a barrier; aggregate throughput is operations over wall time,
and speed-up is throughput over the one-thread throughput of the same case.
Each point is the best of its runs: other load on the machine only ever
slows a run down, and taking the best for every thread count alike keeps
that load out of the one-thread base as well as out of the top.
"""

import gc
import random
import threading
import time

import workloads


def _records(seed_offset):
    rng = random.Random(workloads.SEED + 1)  # the records workload's own seed
    return [workloads.record(rng, i) for i in range(10_000)]


def _run_threads(n, make_fn, ops):
    """Start n threads on a barrier, each calling its fn ``ops`` times.

    Returns (wall seconds, CPU utilisation): the threads' summed CPU time over
    n x wall. Low utilisation means the threads waited (a lock, or other load
    on the machine took the cores); high utilisation with a poor speed-up
    means they ran but got in each other's way (shared cache lines, allocator).
    """
    fns = [make_fn(i) for i in range(n)]
    barrier = threading.Barrier(n)
    start, done, cpu = [], [], []

    def work(fn):
        barrier.wait()
        # Each thread stamps its own start: the first one may be at work
        # before any other thread is scheduled again.
        start.append(time.perf_counter())
        c0 = time.thread_time()
        for _ in range(ops):
            fn()
        cpu.append(time.thread_time() - c0)
        done.append(time.perf_counter())

    threads = [threading.Thread(target=work, args=(fn,)) for fn in fns]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = max(done) - min(start)
    return wall, sum(cpu) / (n * wall)


def run(peers, thread_counts, duration, repeats, progress=None):
    """Return {case: {peer: {op: {threads: {"throughput", "speedup", "runs"}}}}} for thread-safe peers."""
    peers = [p for p in peers if not p.missing and p.thread_safe
             and not p.encode_missing and not p.decode_missing]
    if not peers:
        return {}
    shared = _records(0)
    n_max = max(thread_counts)
    # The own case gets a separate, equal list per thread; built once, reused by every peer.
    own = [shared] + [_records(i) for i in range(1, n_max)]
    assert own[1] == shared and own[1] is not shared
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
            t1 = min(_time1(lambda: enc0(shared)), _time1(lambda: p.decoder()(blob)))
            ops = max(3, int(duration / max(t1, 1e-6)))
            for case in ("own", "shared"):
                for op in ("encode", "decode"):
                    if op == "encode":
                        if case == "own":
                            def make(i):
                                enc, obj = p.encoder(), own[i]
                                return lambda: enc(obj)
                        else:
                            def make(i):
                                enc = p.encoder()
                                return lambda: enc(shared)
                    else:
                        if case == "own":
                            def make(i):
                                dec, data = p.decoder(), own_blobs[i]
                                return lambda: dec(data)
                        else:
                            def make(i):
                                dec = p.decoder()
                                return lambda: dec(blob)
                    curve = {n: {"runs": [], "util": []} for n in thread_counts}
                    # Rounds over all thread counts, so slow spells of the
                    # machine fall on every count alike.
                    for _ in range(repeats):
                        for n in thread_counts:
                            wall, util = _run_threads(n, make, ops)
                            curve[n]["runs"].append(n * ops / wall)
                            curve[n]["util"].append(util)
                            gc.collect()
                    for n in thread_counts:
                        best = max(range(repeats), key=lambda i: curve[n]["runs"][i])
                        curve[n]["throughput"] = curve[n]["runs"][best]
                        curve[n]["cpu_util"] = curve[n]["util"][best]
                    base = curve[thread_counts[0]]["throughput"] / thread_counts[0]
                    for n in thread_counts:
                        curve[n]["speedup"] = curve[n]["throughput"] / base
                    result[case].setdefault(p.name, {})[op] = curve
                    if progress:
                        progress("%s %s %s: %s" % (case, p.name, op, "  ".join(
                            "%d:x%.2f(%.0f%%)" % (n, curve[n]["speedup"], 100 * curve[n]["cpu_util"]) for n in thread_counts)))
        result["control"] = _control(thread_counts, duration, repeats)
        if progress:
            progress("control (pure Python loop): %s" % "  ".join(
                "%d:x%.2f(%.0f%%)" % (n, c["speedup"], 100 * c["cpu_util"])
                for n, c in result["control"].items()))
    finally:
        if was:
            gc.enable()
    return result


def _control(thread_counts, duration, repeats):
    """The same harness on a loop that allocates nothing and shares nothing.

    Its speed-up is what the machine offers at that moment: on an idle machine
    with enough cores it is close to linear, and when other work holds cores
    it drops, telling apart a busy machine from contention in a serializer.
    """
    def spin():
        x = 0
        for i in range(20000):
            x += i
        return x

    t1 = _time1(spin)
    ops = max(3, int(duration / max(t1, 1e-6)))
    curve = {n: {"runs": [], "util": []} for n in thread_counts}
    for _ in range(repeats):
        for n in thread_counts:
            wall, util = _run_threads(n, lambda i: spin, ops)
            curve[n]["runs"].append(n * ops / wall)
            curve[n]["util"].append(util)
    for n in thread_counts:
        best = max(range(repeats), key=lambda i: curve[n]["runs"][i])
        curve[n]["throughput"] = curve[n]["runs"][best]
        curve[n]["cpu_util"] = curve[n]["util"][best]
    base = curve[thread_counts[0]]["throughput"] / thread_counts[0]
    for n in thread_counts:
        curve[n]["speedup"] = curve[n]["throughput"] / base
    return curve


def _copy(b):
    """An equal but distinct bytes (or str, for json) object."""
    return (b + " ")[:-1] if isinstance(b, str) else bytes(bytearray(b))


def _time1(fn):
    fn()
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t
