# bench/workloads.py: the benchmark data, generated from a fixed seed so every lane sees the same objects.
"""Deterministic workloads.

Every workload is built by ``random.Random(SEED + k)``, whose output is stable
across CPython versions, so the free-threaded lane and the 3.14 lane measure
the same objects; ``fingerprint()`` lets the report show that they did.
"""

import hashlib
import random

SEED = 20261218
CHUNK = 64 * 1024

ASCII = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _-."
# Latin-1, Greek, Cyrillic, CJK and an astral-plane symbol: 2, 3 and 4 byte UTF-8.
NON_ASCII = "éüßñøåçðþλπΩжщЯ中文字漢語日本한국어€✓🙂🚀"
MIXED = ASCII + NON_ASCII * 2
CITIES = ["Lisboa", "Zürich", "Kraków", "São Paulo", "Москва", "東京", "Reykjavík", "Austin"]


def _text(rng, lo, hi, non_ascii_share):
    n = rng.randint(lo, hi)
    if rng.random() < non_ascii_share:
        return "".join(rng.choices(MIXED, k=n))
    return "".join(rng.choices(ASCII, k=n))


def small_message(rng, i):
    """About ten mixed fields, the shape of an RPC or event message."""
    return {
        "id": i,
        "type": rng.choice(["create", "update", "delete", "ping"]),
        "user": _text(rng, 4, 16, 0.2),
        "active": rng.random() < 0.5,
        "score": rng.uniform(-1000.0, 1000.0),
        "count": rng.randint(0, 200),
        "parent": None if rng.random() < 0.3 else rng.randint(1, 2**31),
        "tags": [_text(rng, 3, 8, 0.0) for _ in range(rng.randint(0, 4))],
        "ts": rng.randint(1_600_000_000_000, 1_800_000_000_000),
        "meta": {"v": rng.randint(1, 9), "region": rng.choice(CITIES)},
    }


def record(rng, i):
    """Eight str keys and mixed scalars, like one row of an API response."""
    return {
        "id": i,
        "name": _text(rng, 5, 20, 0.1),
        "email": _text(rng, 8, 24, 0.0) + "@example.com",
        "age": rng.randint(18, 99),
        "balance": round(rng.uniform(-10_000.0, 100_000.0), 2),
        "active": rng.random() < 0.7,
        "city": rng.choice(CITIES),
        "note": None if rng.random() < 0.6 else _text(rng, 0, 40, 0.3),
    }


# (lowest, count) per MessagePack int form: fixint, negative fixint, uint8..uint64, int8..int64.
INT_RANGES = [(0, 128), (-32, 32), (128, 128), (256, 65280), (65536, 2**32 - 65536),
              (2**32, 2**63 - 2**32), (-128, 96), (-32768, 32640), (-(2**31), 2**31 - 32768),
              (-(2**63), 2**63 - 2**31)]


def mixed_int(rng):
    """An int whose MessagePack form is drawn evenly from fixint up to 64-bit, both signs."""
    lo, span = INT_RANGES[rng.randrange(len(INT_RANGES))]
    return lo + rng.randrange(span)


def ten_fields(rng):
    """A flat dict of ten fields: str keys, the common scalar kinds and one short list."""
    return {
        "id": rng.randint(1, 2**31),
        "name": _text(rng, 5, 16, 0.0),
        "email": _text(rng, 8, 16, 0.0) + "@example.com",
        "age": rng.randint(18, 99),
        "score": rng.uniform(0.0, 100.0),
        "active": True,
        "city": rng.choice(CITIES),
        "parent": None,
        "tags": ["a", "b"],
        "ts": rng.randint(1_600_000_000_000, 1_800_000_000_000),
    }


def deep(levels):
    """Alternating dicts and lists, ``levels`` containers deep, with a few scalars at each level."""
    node = {"leaf": True, "value": 1.5}
    for level in range(levels - 2, 0, -1):
        if level % 2:
            node = [level, "item %d" % level, node, None]
        else:
            node = {"level": level, "name": "node %d" % level, "child": node, "ok": False}
    return {"root": True, "child": node}


def _depth(obj):
    d = 0
    while isinstance(obj, (dict, list)):
        d += 1
        obj = obj.get("child") if isinstance(obj, dict) else obj[2]
    return d


class Workload:
    """One benchmark input.

    ``kind`` says how the peers are driven: "one" passes ``obj`` to one call,
    "each" passes the items of ``obj`` one call at a time (the time reported
    is per item), "stream" encodes the items as consecutive messages and
    decodes the stream.
    """

    def __init__(self, name, desc, obj, kind="one", json_ok=True, object_heavy=True):
        self.name = name
        self.desc = desc
        self.obj = obj
        self.kind = kind
        self.json_ok = json_ok
        self.object_heavy = object_heavy

    @property
    def per(self):
        """How many items one timed operation handles (the divisor of per-item time)."""
        return len(self.obj) if self.kind == "each" else 1

    def fingerprint(self):
        h = hashlib.sha256()
        if self.name == "binary":
            for b in self.obj:
                h.update(b)
        else:
            h.update(repr(self.obj).encode("utf-8"))
        return h.hexdigest()[:16]


def build(names=None, scale=1.0):
    """Return the workloads in report order; ``scale`` shrinks the big ones (tests of the suite only)."""

    def n(count):
        return max(1, int(count * scale))

    makers = {
        "tiny": lambda rng: Workload(
            "tiny", "the message [1, \"a\"], one call at a time", [1, "a"]),
        "dict10": lambda rng: Workload(
            "dict10", "one flat dict of 10 fields, one call at a time", ten_fields(rng)),
        "small": lambda rng: Workload(
            "small", "1,000 messages of ~10 mixed fields, one call each (time per message)",
            [small_message(rng, i) for i in range(n(1000))], kind="each"),
        "records": lambda rng: Workload(
            "records", "10,000 dicts of 8 str keys and mixed scalars",
            [record(rng, i) for i in range(n(10_000))]),
        "ints": lambda rng: Workload(
            "ints", "1,000,000 ints, fixint to 64-bit, both signs",
            [mixed_int(rng) for _ in range(n(1_000_000))]),
        "floats": lambda rng: Workload(
            "floats", "1,000,000 floats of mixed magnitude",
            [rng.uniform(-1.0, 1.0) * 10.0 ** rng.randint(-30, 30) for _ in range(n(1_000_000))]),
        "strs": lambda rng: Workload(
            "strs", "200,000 short str, 30% with non-ASCII characters",
            [_text(rng, 1, 24, 0.3) for _ in range(n(200_000))]),
        "binary": lambda rng: Workload(
            "binary", "1,000 bytes payloads of 64 KiB",
            [rng.randbytes(64 * 1024) for _ in range(n(1000))], json_ok=False, object_heavy=False),
        "deep": lambda rng: Workload(
            "deep", "dicts and lists nested 100 levels deep", deep(100)),
        "stream": lambda rng: Workload(
            "stream", "30,000 records as one message stream (3.5 MiB of MessagePack), decoded from 64 KiB chunks",
            [record(rng, i) for i in range(n(30_000))], kind="stream"),
    }
    # Seed offsets stay with their workload (the scaling runs rebuild the
    # records from theirs); the two one-call workloads came later.
    seeds = {name: k for k, name in enumerate(list(makers)[2:])}
    seeds.update(tiny=len(seeds), dict10=len(seeds) + 1)
    out = []
    for name, make in makers.items():
        if names and name not in names:
            continue
        out.append(make(random.Random(SEED + seeds[name])))
    return out


NAMES = ["tiny", "dict10", "small", "records", "ints", "floats", "strs", "binary", "deep", "stream"]

if __name__ == "__main__":
    import time

    for w in build():
        t = time.perf_counter()
        fp = w.fingerprint()
        print(f"{w.name:8} {fp} {time.perf_counter() - t:.2f}s  {w.desc}")
    print("deep depth", _depth(build(["deep"])[0].obj))
