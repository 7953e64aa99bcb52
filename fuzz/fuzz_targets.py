"""fuzz/fuzz_targets.py: the per-input checks of the fuzz targets (called by fuzz/harness.cpp).

Each function takes the fuzzer's input bytes and returns normally when
varnoth behaved; any exception escaping one of them is a finding (the
harness aborts and libFuzzer saves the input). Decisions that are not
the MessagePack bytes themselves (chunk sizes, which reading method to
use next, which option sets to try) come from a generator seeded with
the input's CRC, so every input replays exactly.

- unpackb_input:   unpackb under many option sets, against fuzz/reference.py.
- unpacker_input:  the same bytes streamed into an Unpacker in chunks, mixing
                   unpack/next/skip/the header readers/read_bytes, against the
                   reference and unpackb; past a failed call too, which must
                   skip the rest of its object and go on after it (or refuse
                   to go on, after a reserved byte inside it).
- roundtrip_input: every value that decodes is packed (several Packer setups,
                   subclassed and buffer-typed variants) to the reference
                   bytes and decodes back to itself.
- encoder_input:   the bytes describe an object graph whose packing hooks
                   mutate it (fuzz/mutation.py); packing must fail cleanly or
                   give bytes that match states the graph had.

Two oracles hold for every decoding input as well:
- memory: no unpackb call and no Unpacker pass over the input makes the
  traced peak (tracemalloc, which sees PyMem and PyObject blocks, and so
  varnoth's buffers) grow by more than MEMORY_PER_BYTE times the input's
  length plus MEMORY_SLACK. VARNOTH_FUZZ_MEMORY=0 turns it off (to measure
  what it costs).
- across calls: after each input, a fixed probe whose keys and short str
  values go through the key cache must still decode to its value, through
  unpackb and, after a stream that ended cleanly, through the same Unpacker:
  nothing an input does may change what later calls return. Some unpackb
  inputs are decoded from a bytearray that the hooks rewrite mid-decode
  (writing probe strings into it); that call may return anything, the probe
  after it may not.
"""

import codecs
import os
import random
import sys
import tracemalloc
import zlib

import varnoth
from varnoth import ExtraData, ExtType, FormatError, OutOfData, unpackb

import mutation
import reference
from reference import Decoder, Incomplete, Options, same, same_exception

# The reference decoder recurses once per nesting level (up to 1024) and
# the variant builder below once more.
sys.setrecursionlimit(10000)


class Finding(AssertionError):
    pass


def check(cond, *what):
    if not cond:
        raise Finding(" ".join(repr(w) for w in what))


# Memory.

MEMORY_ORACLE = os.environ.get("VARNOTH_FUZZ_MEMORY", "1") != "0"
MEMORY_PER_BYTE = 256
MEMORY_SLACK = 1 << 20


class bounded_memory:
    """Fails when the traced peak inside the block grows past the bound for `n` input bytes."""

    def __init__(self, n, *what):
        self.n = n
        self.what = what

    # Tracing runs only inside the block: tracing the reference decoder's
    # allocations too made the targets four times slower. Blocks freed in
    # the block that were allocated before it are not subtracted, so the
    # figure can only be too high, by what the call releases.
    def __enter__(self):
        if MEMORY_ORACLE:
            tracemalloc.start(1)

    def __exit__(self, *exc):
        if MEMORY_ORACLE:
            grew = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
            check(grew <= MEMORY_PER_BYTE * self.n + MEMORY_SLACK, "peak memory grew by", grew,
                  "for", self.n, "input bytes in", *self.what)
        return False


# Across calls: a probe decoded after every input.

PROBE_KEYS = ["", "a", "id", "key", "name", "type", "é", "日本", "k" * 40, "k~" + "k" * 38,
              "x" * 48, "x" * 49, "kk"]
PROBE_STRS = ["ok", "id", "key", "value", "é!", "日本語", "k" * 40, "k~" + "k" * 38, "x" * 48,
              "kk", "abcdefgh", "abcdefgi"]
# Keys first, then enough short str values that the value cache is in use
# for the later ones.
PROBE_VALUE = dict({k: i for i, k in enumerate(PROBE_KEYS)}, values=PROBE_STRS * 16,
                   mixed={k: v for k, v in zip(PROBE_KEYS, PROBE_STRS * 2)})
PROBE = reference.pack(PROBE_VALUE)
# One small map per object, for the Unpacker (whose limits follow the input).
PROBE_PAIRS = [reference.pack({k: v}) for k, v in zip(PROBE_KEYS * 2, PROBE_STRS * 3)]


def check_probe(where):
    got = unpackb(PROBE)
    check(same(got, PROBE_VALUE), "the probe decodes to", got, "after", where)


def check_unpacker_probe(up, opts, n):
    """Feeds `up` the probe objects its limits (those of an n-byte input) allow; checks each."""
    for blob in PROBE_PAIRS:
        if len(blob) > n + 1:  # beyond max_buffer_size
            continue
        try:
            want = Decoder(blob, Options(n, **opts)).decode(0)[0]
        except Exception:
            continue  # a limit the input's length sets
        up.feed(blob)
        got = up.unpack()
        check(same(got, want), "the Unpacker's probe", blob, "decodes to", got, "not", want)


# Rewrites the bytearray being decoded; set while such a call runs.
_rewrite = None
REWRITE_HANDLER = "varnoth.fuzz-rewrite"


def _rewrite_handler(exc):
    if _rewrite is not None:
        _rewrite()
    return "\ufffd", exc.end


codecs.register_error(REWRITE_HANDLER, _rewrite_handler)


def rewriting_call(data, rng):
    """unpackb over a bytearray of `data` that its hooks rewrite: with probe strings, or a byte."""
    global _rewrite
    buf = bytearray(data)
    words = [k.encode() for k in PROBE_KEYS + PROBE_STRS]

    def rewrite():
        i = rng.randrange(len(buf))
        if rng.random() < 0.7:
            word = rng.choice(words)[:len(buf) - i]
            buf[i:i + len(word)] = word  # the same length: the buffer is exported
        else:
            buf[i] = rng.randrange(256)

    def hook(obj):
        rewrite()
        return obj

    def ext_hook(code, payload):
        rewrite()
        return ExtType(code, payload)

    opts = {"object_hook": hook, "list_hook": hook, "ext_hook": ext_hook,
            "unicode_errors": REWRITE_HANDLER, "raw": False}
    if rng.random() < 0.3:
        opts["strict_map_key"] = False
    _rewrite = rewrite
    with bounded_memory(len(data), "unpackb of a rewritten bytearray"):
        try:
            unpackb(buf, **opts)
        except Exception:  # the input changed under the call: any result or error will do
            pass
        finally:
            _rewrite = None
    check_probe("an unpackb whose hooks rewrote its bytearray")


# Hooks that return odd objects: a str subclass (refused as a strict map
# key), an unhashable list (refused as any key), None, a dict, a tuple.
class OddStr(str):
    pass


class HookError(Exception):
    pass


def odd_hooks():
    def object_hook(d):
        return OddStr(len(d)) if len(d) % 2 else [d]

    def list_hook(seq):
        return (len(seq), "list") if len(seq) % 2 else None

    def ext_hook(code, data):
        return {code: data} if code % 2 else OddStr(data.hex())

    return {"object_hook": object_hook, "list_hook": list_hook, "ext_hook": ext_hook}


def pairs_hooks():
    return {"object_pairs_hook": tuple, "list_hook": tuple}


def raising_hooks():
    # Fails on the third container, so the error strikes mid-object.
    calls = [0]

    def hook(obj, *rest):
        calls[0] += 1
        if calls[0] == 3:
            raise HookError(calls[0])
        return obj

    return {"object_hook": hook, "list_hook": hook, "ext_hook": hook}


# Each entry makes a fresh option set (hooks keep per-decode counters).
OPTION_SETS = [
    lambda: {"raw": True},
    lambda: {"use_list": False, "strict_map_key": False},
    lambda: {"strict_map_key": False},
    lambda: {"max_str_len": 3, "max_bin_len": 3, "max_array_len": 2, "max_map_len": 1,
             "max_ext_len": 5},
    lambda: {"max_str_len": -2, "max_bin_len": 0, "max_array_len": 0, "max_map_len": -2},
    lambda: {"timestamp": 1},
    lambda: {"timestamp": 2},
    lambda: {"timestamp": 3},
    lambda: odd_hooks(),
    lambda: dict(odd_hooks(), strict_map_key=False, use_list=False),
    lambda: pairs_hooks(),
    lambda: dict(pairs_hooks(), strict_map_key=False),
    lambda: raising_hooks(),
    lambda: {"ext_hook": None},
    lambda: {"unicode_errors": "surrogateescape"},
    lambda: {"unicode_errors": b"replace", "raw": False},
    lambda: {"unicode_errors": bytearray(b"ignore"), "use_list": False},
]
SETS_PER_INPUT = 3


def expect_unpackb(data, opts):
    """('ok', value) or ('err', exception) as unpackb must give it."""
    dec = Decoder(data, Options(len(data), **opts))
    try:
        value, end = dec.decode(0)
    except Incomplete:
        return "err", ValueError("Unpack failed: incomplete input")
    except Exception as e:  # whatever the reference raised is the prediction
        return "err", e
    if end < len(data):
        return "err", ExtraData(value, data[end:])
    return "ok", value


def check_unpackb(data, make_opts):
    kind, expected = expect_unpackb(data, make_opts())
    opts = make_opts()
    error = None
    with bounded_memory(len(data), "unpackb", opts):
        try:
            got = unpackb(data, **opts)
        except Exception as e:
            error = e
    if error is not None:
        e = error
        check(kind == "err", "unpackb raised", e, "reference gave", expected)
        check(same_exception(e, expected), "unpackb raised", e, "reference raised", expected)
        if isinstance(e, ExtraData):
            check(same(e.unpacked, expected.unpacked), "ExtraData.unpacked", e.unpacked,
                  expected.unpacked)
            check(e.extra == expected.extra, "ExtraData.extra", e.extra, expected.extra)
        return
    check(kind == "ok", "unpackb returned", got, "reference raised", expected)
    check(same(got, expected), "unpackb returned", got, "reference gave", expected)


def unpackb_input(data):
    rng = random.Random(zlib.crc32(data))
    check_unpackb(data, dict)
    for make_opts in rng.sample(OPTION_SETS, SETS_PER_INPUT):
        check_unpackb(data, make_opts)
    # Non-bytes inputs take the same path through the buffer protocol.
    if len(data) > 1 and rng.random() < 0.1:
        check_unpackb(bytearray(data), dict)
        doubled = bytes(b for pair in zip(data, data) for b in pair)
        check_unpackb_view(memoryview(doubled)[::2], data)
    if data and rng.random() < 0.15:
        rewriting_call(data, rng)
    check_probe("this input")


def check_unpackb_view(view, data):
    with bounded_memory(len(data), "unpackb of a strided view"):
        try:
            got = ("ok", unpackb(view))
        except Exception as e:
            got = ("err", type(e), str(e))
    try:
        want = ("ok", unpackb(data))
    except Exception as e:
        want = ("err", type(e), str(e))
    check(got[0] == want[0] and (same(got[1], want[1]) if got[0] == "ok" else got == want),
          "strided view", got, want)


class ChunkedFile:
    """A file whose read() hands out short, input-chosen pieces."""

    def __init__(self, data, rng):
        self.data = data
        self.rng = rng
        self.pos = 0

    def read(self, n):
        check(n > 0, "file asked for", n)
        k = min(n, self.rng.randint(1, 9))
        piece = self.data[self.pos:self.pos + k]
        self.pos += len(piece)
        return piece


METHODS = ["unpack", "unpack", "next", "skip", "array", "map", "bytes"]
READING = [m for m in METHODS if m != "bytes"]


def unpacker_input(data):
    rng = random.Random(zlib.crc32(data) ^ 0x5A5A5A5A)
    check_stream(data, rng)
    check_unpacker_memory(data, rng)
    check_probe("this input")


def check_unpacker_memory(data, rng):
    """An Unpacker fed `data` in a few chunks and read to its end, within the memory bound."""
    n = len(data)
    opts = {"use_list": rng.random() < 0.7, "strict_map_key": False}
    if rng.random() < 0.3:
        opts["object_pairs_hook"] = list
    chunks = [0, *sorted(rng.randrange(n + 1) for _ in range(rng.randrange(3))), n]
    with bounded_memory(n, "an Unpacker", opts):
        up = varnoth.Unpacker(max_buffer_size=n + 1, read_size=rng.randint(1, n + 1), **opts)
        for start, end in zip(chunks, chunks[1:]):
            up.feed(data[start:end])
            try:
                for _ in up:
                    pass
            except Exception:  # checked by check_stream; what follows a failure is not
                break
        del up


def check_stream(data, rng):
    n = len(data)
    opts = {
        "use_list": rng.random() < 0.7,
        "raw": rng.random() < 0.2,
        "strict_map_key": rng.random() < 0.7,
        "timestamp": rng.randrange(4),
    }
    lim = Options(n)
    limits = {"max_str_len": lim.max_str_len, "max_bin_len": lim.max_bin_len,
              "max_array_len": lim.max_array_len, "max_map_len": lim.max_map_len,
              "max_ext_len": lim.max_ext_len}
    use_file = rng.random() < 0.25
    # One byte of slack, so that reading a file that ended is never BufferFull.
    max_buffer = n + 1
    read_size = rng.randint(1, min(max_buffer, 64))
    source = ChunkedFile(data, rng) if use_file else None
    up = varnoth.Unpacker(source, read_size=read_size, max_buffer_size=max_buffer, **opts, **limits)
    build = Decoder(data, Options(n, **opts))
    walk = Decoder(data, Options(n, **opts), construct=False)

    def predict(method, pos):
        try:
            if method in ("unpack", "next"):
                return ("ok",) + build.decode(pos)
            if method == "skip":
                return ("ok",) + walk.decode(pos)
            return ("ok",) + build.header(pos, method == "map")
        except Incomplete:
            return ("incomplete",)
        except Exception as e:
            return ("err", e)

    fed = 0
    pos = 0
    method = None
    # After a reading call failed inside an object the Unpacker skips the
    # rest of that object (which the model has stepped over already) and
    # refuses read_bytes until then; "dead": that rest runs past the data;
    # "broken": a reserved byte inside it, after which reading only raises
    # FormatError.
    skipping = dead = broken = False
    for _ in range(8 * n + 64):
        if method is None:
            method = rng.choice(READING if skipping or dead or broken else METHODS)
        if method == "bytes":
            k = rng.randint(0, 6)
            got = up.read_bytes(k)
            check(len(got) <= k and got == data[pos:pos + len(got)], "read_bytes", k, got, pos)
            if not use_file:
                check(len(got) == min(k, fed - pos), "read_bytes short", k, got, fed, pos)
            pos += len(got)
            check(up.tell() == pos, "tell after read_bytes", up.tell(), pos)
            method = None
            continue
        try:
            if method == "unpack":
                got = up.unpack()
            elif method == "next":
                got = next(up)
            elif method == "skip":
                got = up.skip()
            elif method == "array":
                got = up.read_array_header()
            else:
                got = up.read_map_header()
        except (OutOfData, StopIteration) as e:
            check(isinstance(e, StopIteration) == (method == "next"), method, "ended with", e)
            if not use_file and fed < n:
                k = rng.randint(1, max(1, n // 3))
                up.feed(data[fed:fed + k])
                fed = min(n, fed + k)
                continue
            check(not broken, method, "ran out of data in an object with a reserved byte")
            if dead:
                return
            want = predict(method, pos)
            check(want[0] == "incomplete", method, "ran out of data at", pos, "reference:", want)
            if not use_file and pos == n:
                check_unpacker_probe(up, opts, n)
            return
        except Exception as e:
            check(not dead, method, "raised", e, "while the failed object ran to the end")
            if broken:
                check(isinstance(e, FormatError), method, "raised", e, "after a reserved byte")
                return
            want = predict(method, pos)
            check(want[0] == "err" and same_exception(e, want[1]), method, "at", pos, "raised", e,
                  "reference:", want)
            skipping = False
            if method in ("array", "map"):
                method = None  # a header reader consumes nothing
                continue
            if data[pos] == 0xC1:
                method = "bytes"  # stays where an object begins; read_bytes steps over it
                continue
            try:
                pos = reference.extent(data, pos)
                skipping = True
            except FormatError:
                broken = True
            except Incomplete:
                dead = True
            method = None
            continue
        check(not (dead or broken), method, "returned", got,
              "after a failure the stream cannot pass")
        want = predict(method, pos)
        check(want[0] == "ok" and same(got, want[1]), method, "at", pos, "gave", got,
              "reference:", want)
        if pos == 0 and method == "unpack":
            check_first_against_unpackb(data, opts, limits, got)
        pos = want[2]
        check(up.tell() == pos, "tell", up.tell(), "expected", pos)
        skipping = False
        method = None
    raise Finding("Unpacker made no progress")


def check_first_against_unpackb(data, opts, limits, got):
    try:
        one = unpackb(data, **opts, **limits)
    except ExtraData as e:
        one = e.unpacked
    check(same(got, one), "first object", got, "unpackb", one)


# Round trip.

class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class ListSub(list):
    pass


class DictSub(dict):
    pass


def variant(v, rng):
    """The same value in other accepted shapes; packs to the same bytes when strict_types is off."""
    t = type(v)
    r = rng.random()
    if t is bool or v is None:
        return v
    if t is int:
        return IntSub(v) if r < 0.3 else v
    if t is float:
        return FloatSub(v) if r < 0.3 else v
    if t is str:
        return StrSub(v) if r < 0.3 else v
    if t is bytes:
        if r < 0.25:
            return bytearray(v)
        if r < 0.5:
            return memoryview(v)
        return BytesSub(v) if r < 0.6 else v
    if t in (list, tuple):
        items = [variant(x, rng) for x in v]
        return ListSub(items) if r < 0.3 else (tuple(items) if r < 0.6 else items)
    if t is dict:
        pairs = [(variant(k, rng), variant(x, rng)) for k, x in v.items()]
        try:
            return DictSub(pairs) if r < 0.3 else dict(pairs)
        except TypeError:  # a variant key (bytearray, memoryview of a hook) is unhashable
            return v
    return v


def has_tuple(v):
    todo = [v]
    while todo:
        v = todo.pop()
        if type(v) is tuple:
            return True
        if type(v) is list:
            todo.extend(v)
        elif type(v) is dict:
            todo.extend(v)
            todo.extend(v.values())
    return False


ROUNDTRIP_SETS = [
    {},
    {"use_list": False, "strict_map_key": False},
    {"raw": True},
    {"timestamp": 3, "strict_map_key": False},
    {"timestamp": 2},
]


def roundtrip_input(data):
    rng = random.Random(zlib.crc32(data) ^ 0x3C3C3C3C)
    for opts in ROUNDTRIP_SETS:
        try:
            value = unpackb(data, **opts)
        except ExtraData as e:
            value = e.unpacked
        except (ValueError, TypeError, OverflowError):
            continue
        check_roundtrip(value, opts, rng)


def check_roundtrip(value, opts, rng):
    dt = opts.get("timestamp") == 3
    try:
        want = reference.pack(value, datetime_=dt)
    except OverflowError:  # timestamp=2 makes ints past 64 bits
        try:
            varnoth.Packer(datetime=dt).pack(value)
        except OverflowError as e:
            check(str(e) == "Integer value out of range", "overflow message", e)
            return
        raise Finding("packed an int past 64 bits", value)
    packed = varnoth.Packer(datetime=dt).pack(value)
    check(packed == want, "pack", value, packed, "reference", want)
    back = unpackb(packed, **opts)
    check(same(back, value), "round trip", value, back)

    p = varnoth.Packer(autoreset=False, datetime=dt, buf_size=rng.randrange(0, 8))
    check(p.pack(value) is None, "autoreset=False returned bytes")
    p.pack(value)
    with memoryview(p) as view:
        check(view.tobytes() == want * 2, "accumulated buffer")
    check(p.bytes() == want * 2, "bytes()")
    p.reset()
    check(p.bytes() == b"", "reset")

    if type(value) is dict:
        pairs = varnoth.Packer(datetime=dt).pack_map_pairs(list(value.items()))
        check(pairs == want, "pack_map_pairs", pairs, want)
    if not has_tuple(value):
        strict = varnoth.Packer(datetime=dt, strict_types=True).pack(value)
        check(strict == want, "strict_types", strict, want)
    legacy = varnoth.Packer(use_bin_type=False, datetime=dt).pack(value)
    check(legacy == reference.pack(value, use_bin_type=False, datetime_=dt), "use_bin_type=False")

    shaped = variant(value, rng)
    got = varnoth.Packer(datetime=dt).pack(shaped)
    check(got == want, "subclassed variant", shaped, got, want)



# Encoder under mutation.

def encoder_input(data):
    mutation.run(data)
