# bench/overhead.py: the fixed cost of one call, on the smallest inputs, beside msgspec's.
"""Per-call overhead.

Each case is one call repeated in a generated loop (``for _ in range(n):
f(arg, ...)``), so the loop adds only what any caller pays. The same loop
around an empty lambda is the floor; figures are reported raw and with the
floor subtracted. Rounds run the cases in shuffled order and keep each
case's fastest round: on a small call, noise only ever adds time.

The varnoth cases split the tiny message's cost into its parts as far as
Python can see them (the instruction counts of icount.overhead go further,
function by function):

- ``unpackb(b"\\x01")`` against ``unpackb(b"\\x01", use_list=True)``: what
  binding one keyword adds;
- ``Packer()`` alone, a reused ``Packer.pack(1)`` and ``packb(1)``: packb is
  a Packer built, used once and freed.
"""

import gc
import random
import time

# (key, what is measured, varnoth call, msgspec call); a call is
# (path from the module, positional args, keyword args), or None where the
# peer has no such call. "@" names an object made once before the loop.
CASES = [
    ("floor", "empty lambda call (the floor)", ("<lambda>", (), {}), ("<lambda>", (), {})),
    ("dec_1", "decode `b\"\\x01\"` (`unpackb` / `msgspec.msgpack.decode`)",
     ("unpackb", (b"\x01",), {}), ("msgpack.decode", (b"\x01",), {})),
    ("dec_1_kw", "the same with one keyword (`use_list=True` / `strict=True`): argument binding",
     ("unpackb", (b"\x01",), {"use_list": True}), ("msgpack.decode", (b"\x01",), {"strict": True})),
    ("dec_1_reused", "decode `b\"\\x01\"` with a reused decoder (- / `Decoder().decode`)",
     None, ("@decoder.decode", (b"\x01",), {})),
    ("new_packer", "`Packer()` / `msgspec.msgpack.Encoder()` construction alone",
     ("Packer", (), {}), ("msgpack.Encoder", (), {})),
    ("enc_1_reused", "encode `1` with a reused `Packer.pack` / `Encoder.encode`",
     ("@packer.pack", (1,), {}), ("@encoder.encode", (1,), {})),
    ("enc_1", "encode `1` (`packb` / `msgspec.msgpack.encode`)",
     ("packb", (1,), {}), ("msgpack.encode", (1,), {})),
    ("enc_tiny", "encode `[1, \"a\"]` (`packb` / `msgspec.msgpack.encode`)",
     ("packb", ([1, "a"],), {}), ("msgpack.encode", ([1, "a"],), {})),
    ("dec_tiny", "decode `[1, \"a\"]` (`unpackb` / `msgspec.msgpack.decode`)",
     ("unpackb", (b"\x92\x01\xa1a",), {}), ("msgpack.decode", (b"\x92\x01\xa1a",), {})),
]
PEERS = ("varnoth", "msgspec")
# Short names for the chart.
SHORT = {"dec_1": 'unpackb(b"\\x01")', "dec_1_kw": 'unpackb(b"\\x01", use_list=True)',
         "dec_1_reused": "reused Decoder (msgspec)", "new_packer": "Packer() / Encoder()",
         "enc_1_reused": "reused Packer.pack(1)", "enc_1": "packb(1)",
         "enc_tiny": 'packb([1, "a"])', "dec_tiny": 'unpackb([1, "a"])'}


def resolve(peer, mod, call):
    """The callable of one case for a peer's module, or None."""
    if call is None or mod is None:
        return None
    path = call[0]
    if path == "<lambda>":
        return lambda: None
    if path.startswith("@"):
        made, _, attr = path[1:].partition(".")
        if peer == "varnoth":
            obj = {"packer": lambda: mod.Packer()}[made]()
        else:
            obj = {"decoder": lambda: mod.msgpack.Decoder(),
                   "encoder": lambda: mod.msgpack.Encoder()}[made]()
        return getattr(obj, attr)
    obj = mod
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


def make_loop(fn, args, kwargs):
    """A function ``run(n)`` calling ``fn(*args, **kwargs)`` n times, the arguments bound as locals."""
    env = {"fn": fn}
    names = []
    for i, a in enumerate(args):
        env["a%d" % i] = a
        names.append("a%d" % i)
    for k, v in kwargs.items():
        env["k_" + k] = v
        names.append("%s=k_%s" % (k, k))
    params = ", ".join("%s=%s" % (n, n) for n in ["fn"] + ["a%d" % i for i in range(len(args))]
                       + ["k_" + k for k in kwargs])
    src = "def run(n, %s):\n    for _ in range(n):\n        fn(%s)\n" % (params, ", ".join(names))
    exec(src, env)
    return env["run"]


def loops(mods):
    """{(key, peer): run} for every case a peer has; mods is {peer: module or None}."""
    out = {}
    for key, _, *calls in CASES:
        for peer, call in zip(PEERS, calls):
            fn = resolve(peer, mods.get(peer), call)
            if fn is not None:
                out[(key, peer)] = make_loop(fn, call[1], call[2])
    return out


def run(mods, rounds=15, sample=0.004, seed=1):
    """Return {key: {peer: {"ns": raw ns per call, "net": ns over the floor}}}."""
    runs = loops(mods)
    gc.collect()
    was = gc.isenabled()
    gc.disable()
    try:
        sizes = {}
        for k, fn in runs.items():
            fn(200)
            t = time.perf_counter()
            fn(2000)
            per = (time.perf_counter() - t) / 2000
            sizes[k] = max(1000, int(sample / max(per, 1e-9)))
        best = {k: float("inf") for k in runs}
        order = list(runs)
        rng = random.Random(seed)
        for _ in range(rounds):
            rng.shuffle(order)
            for k in order:
                n = sizes[k]
                t = time.perf_counter_ns()
                runs[k](n)
                best[k] = min(best[k], (time.perf_counter_ns() - t) / n)
    finally:
        if was:
            gc.enable()
    # The floor loop is the same code for every peer: its best round is the floor of all.
    floor = min([ns for (key, _), ns in best.items() if key == "floor"] or [0.0])
    out = {}
    for (key, peer), ns in best.items():
        if key == "floor":
            ns = floor
        out.setdefault(key, {})[peer] = {"ns": ns, "net": ns - floor if key != "floor" else ns}
    return out


def labels():
    return {key: label for key, label, *_ in CASES}
