# bench/measure.py: correctness check, timing and decode peak memory for one lane.
"""Measurement.

Every (workload, peer) pair is checked first: the decoded object must equal
the input (and varnoth's bytes must read back in the other MessagePack peers
and theirs in varnoth). Only pairs that pass are timed. Timing runs with the
garbage collector off, workloads in random order, and each workload's
samples in rounds: a round times every pair of the workload once (the
encoders together, then the decoders, each in shuffled order), so the
samples that are compared are taken within a second of each other.

A ratio between two pairs is the median, over the rounds, of the ratio of
their samples in that round. This VM's speed comes in spells: a few samples
of any pair run up to 1.7x faster than the rest. The fastest sample of each
pair then depends on which pair caught a fast spell (one ratio moved by 0.4
between two runs of the same code), while a spell that falls on both
samples of a round cancels in their ratio, and one that falls on a single
sample makes an outlier that the median passes over. The fastest sample is
kept as each pair's time.
"""

import array
import gc
import random
import time
import tracemalloc


class Case:
    """One (workload, peer) pair ready to time."""

    def __init__(self, workload, peer):
        self.w = workload
        self.p = peer
        self.status = "ok"
        self.encode = None  # zero-argument callables
        self.decode = None
        self.encoded = None  # what decode() reads: bytes, or a list of bytes for "each"
        self.size = None  # bytes per item ("each") or in total
        self.times = {}  # op -> fastest seconds per item
        self.samples = {}
        self.loops = {}
        self.peak = None
        self.cross = {}


def _reason_missing(peer, op):
    return peer.missing or (peer.encode_missing if op == "encode" else peer.decode_missing)


def prepare(workload, peer, check=True):
    """Build the callables of one pair and check its round trip; sets ``status`` when it fails.

    ``check=False`` skips the comparison (for runs under callgrind, where the
    main process has already checked the same pair).
    """
    c = Case(workload, peer)
    if peer.missing:
        c.status = "missing"
        return c
    why = peer.supports(workload)
    if why:
        c.status = "n/a: " + why
        return c
    if peer.encode_missing or peer.decode_missing:
        # Half a peer cannot round-trip, so neither side is timed.
        c.status = "missing: " + (peer.encode_missing or peer.decode_missing)
        return c
    obj = workload.obj
    try:
        if workload.kind == "each":
            enc, dec = peer.encoder(), peer.decoder()
            blobs = [enc(x) for x in obj]
            back = [dec(b) for b in blobs] if check else obj
            c.encoded = blobs
            c.size = sum(map(len, blobs)) / len(blobs)

            def encode(enc=enc, items=obj):
                for x in items:
                    enc(x)

            def decode(dec=dec, blobs=blobs):
                for b in blobs:
                    dec(b)

        elif workload.kind == "stream":
            data, run = peer.stream_decoder(obj)
            items = obj
            enc_peer = peer

            def encode():
                return enc_peer.stream_encode(items)

            back = run() if check else obj
            if check and encode() != data:
                raise AssertionError("stream encoding is not deterministic")
            c.encoded = data
            c.size = len(data)
            decode = run
        else:
            enc, dec = peer.encoder(), peer.decoder()
            data = enc(obj)
            back = dec(data) if check else obj
            c.encoded = data
            c.size = len(data)

            def encode(enc=enc, obj=obj):
                return enc(obj)

            def decode(dec=dec, data=data):
                return dec(data)

    except Exception as e:  # a peer that cannot carry the data is reported, not fatal
        c.status = "error: %s: %s" % (e.__class__.__name__, str(e)[:120])
        return c
    if check and back != obj:
        c.status = "wrong: decoded object differs from the input"
        return c
    c.encode, c.decode = encode, decode
    return c


def cross_check(cases):
    """varnoth's bytes must decode in every other MessagePack peer, and theirs in varnoth."""
    by_peer = {c.p.name: c for c in cases if c.status == "ok"}
    v = by_peer.get("varnoth")
    if not v or v.w.kind == "stream":
        return
    for name, c in by_peer.items():
        if name == "varnoth" or c.p.wire != "msgpack" or c.p.api == "functions":
            continue
        for label, src, dst in (("theirs->varnoth", c, v), ("varnoth->theirs", v, c)):
            dec = dst.p.decoder()
            try:
                if v.w.kind == "each":
                    ok = [dec(b) for b in src.encoded] == v.w.obj
                else:
                    ok = dec(src.encoded) == v.w.obj
                res = "ok" if ok else "differs"
            except Exception as e:
                res = "%s: %s" % (e.__class__.__name__, str(e)[:80])
            v.cross["%s %s" % (name, label)] = res


def _time_once(fn, loops):
    t0 = time.perf_counter_ns()
    for _ in range(loops):
        fn()
    return (time.perf_counter_ns() - t0) / loops / 1e9


def run_timing(tasks, repeats, min_sample, seed, slow=0.2, slow_repeats=None, progress=None):
    """Time ``tasks`` [(key, fn, per)] in rounds; return {key: (fastest, samples in round order, loops)}.

    ``key`` is (workload, peer, op); ``per`` divides the time of one call into the time per item. A task whose
    single call takes longer than ``slow`` seconds gets ``slow_repeats`` samples
    (its noise is small against its length, and it would dominate the run).
    """
    if slow_repeats is None:
        slow_repeats = max(3, repeats // 2)
    gc.collect()
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        loops, reps = {}, {}
        for key, fn, per in tasks:
            # The warm-up call keeps first-call costs (caches, lazily built
            # types) out of the samples, and sizes the loop.
            t = _time_once(fn, 1)
            if t < min_sample:
                t = _time_once(fn, 1)
            loops[key] = int(min_sample / max(t, 1e-9)) + 1 if t < min_sample else 1
            reps[key] = repeats if t < slow else min(repeats, slow_repeats)
        # Workloads in random order; each one's samples in rounds of one
        # sample per pair, so that sample i of every pair of a workload is
        # from round i (the ratios pair them up). The pairs of one workload
        # share the same heap history, which a 64 MiB workload run just
        # before would otherwise skew.
        rng = random.Random(seed)
        groups = {}
        for task in tasks:
            groups.setdefault(task[0][0], []).append(task)
        names = list(groups)
        rng.shuffle(names)
        order = []
        for name in names:
            group = groups[name]
            for r in range(max(reps[task[0]] for task in group)):
                by_op = {}
                for task in group:
                    if r < reps[task[0]]:
                        by_op.setdefault(task[0][2], []).append(task)
                ops = list(by_op)
                rng.shuffle(ops)
                for op in ops:
                    rng.shuffle(by_op[op])
                    order.extend(by_op[op])
        samples = {key: [] for key, _, _ in tasks}
        for i, (key, fn, per) in enumerate(order):
            samples[key].append(_time_once(fn, loops[key]) / per)
            if progress:
                progress(i, len(order))
    finally:
        if was_enabled:
            gc.enable()
    return {key: (min(s), s, loops[key]) for key, s in samples.items()}


def decode_peak(fn):
    """Peak bytes allocated through Python's allocators during one call of ``fn``, result included."""
    gc.collect()
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        result = fn()
        peak = tracemalloc.get_traced_memory()[1] - base
        del result
    finally:
        tracemalloc.stop()
    return peak


def memcpy_tasks(workload):
    """Floors for the bytes payloads, as {name: fn}.

    ``copy``: every payload copied once into a preallocated, already touched
    buffer (the machine's memcpy bandwidth); ``new_bytes``: the payloads
    copied into one new bytes object, the least an encoder returning bytes
    does; ``new_each``: each payload copied into a new bytes object of its
    own, the least a decoder does. The two ``new`` floors pay for fresh
    memory as the serializers do.
    """
    payloads = workload.obj
    total = sum(map(len, payloads))
    out = bytearray(total)
    view = memoryview(out)
    spans = []
    pos = 0
    for p in payloads:
        spans.append((pos, pos + len(p), p))
        pos += len(p)

    def copy():
        for a, b, p in spans:
            view[a:b] = p

    copy()

    def new_bytes():
        return bytes(out)

    def new_each():
        return [bytes(view[a:b]) for a, b, _ in spans]

    return {"copy": copy, "new_bytes": new_bytes, "new_each": new_each}


def floor_tasks(workload):
    """Floors for a list of floats or ints, as {op: fn}, or {}.

    ``decode``: ``array.tolist`` builds the same objects and the list from
    machine numbers, the least any decoder does. On a large list that is
    mostly fresh memory for the objects, which every decoder pays alike.
    (``array.array`` of the list is no floor for encoding: it converts item
    by item through the sequence protocol, slower than the encoders.)
    """
    code = {"floats": "d", "ints": "q"}.get(workload.name)
    if code is None:
        return {}
    try:
        a = array.array(code, workload.obj)
    except OverflowError:  # an int beyond int64: no machine array holds them all
        return {}
    return {"decode": a.tolist}
