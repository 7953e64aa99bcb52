# tests/test_nomemory.py: every public operation with its Nth allocation failed, for each N until it completes.
#
# _testcapi.set_nomemory(start, stop) fails allocations start..stop-1 (counted
# from 0 at the call; stop 0: every one from start on) in the raw, mem and
# object domains, until remove_mem_hooks(). For each case the sweep fails one
# allocation, and separately every allocation from N on, for N = 0, 1, ...
# until the call completes. After each injected call, with the hooks removed,
# the call must have given the exact result or MemoryError (never a wrong
# result, another error or SystemError), the object it used and the module
# functions must then work exactly (nothing poisoned), and over the sweep no
# reference or block may be left behind.
import datetime
import gc
import sys
import threading

import pytest

from varnoth import (
    BufferFull,
    ExtType,
    FormatError,
    OutOfData,
    Packer,
    Timestamp,
    Unpacker,
    packb,
    unpackb,
)
from varnoth._cvarnoth import default_read_extended_type

_testcapi = pytest.importorskip("_testcapi")
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("_testcapi has no set_nomemory", allow_module_level=True)

set_nomemory = _testcapi.set_nomemory
remove_mem_hooks = _testcapi.remove_mem_hooks

# A sweep that never completes would be a call that retries failed
# allocations for ever.
MAX_N = 20000


def inject(call, start, stop):
    """(result, exception) of call() with allocations start..stop-1 failing."""
    result = exc = None
    set_nomemory(start, stop)
    try:
        result = call()
    except BaseException as e:  # noqa: BLE001 - judged by the caller, hooks off
        exc = e
    remove_mem_hooks()
    return result, exc


def chain(exc):
    """`exc` and every exception it was raised from or while handling."""
    seen, todo = [], [exc]
    while todo:
        e = todo.pop()
        if e is None or any(e is s for s in seen):
            continue
        seen.append(e)
        todo += [e.__cause__, e.__context__]
    return seen


def same(a, b):
    """Equal, and of the same types all the way down (1 is not True, a list not a tuple)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return len(a) == len(b) and all(
            same(ka, kb) and same(va, vb) for (ka, va), (kb, vb) in zip(a.items(), b.items())
        )
    if isinstance(a, float) and a != a:
        return b != b
    return a == b


def check_outcome(case, n, mode, result, exc):
    """The injected call gave the exact result, its expected error, or MemoryError."""
    where = f"{case.name}: allocation {n} ({mode})"
    if exc is None:
        assert case.expect_exc is None, f"{where}: returned {result!r}, expected {case.expect_exc}"
        assert same(result, case.expected), f"{where}: returned {result!r}, not {case.expected!r}"
        return False
    members = chain(exc)
    kinds = [type(e) for e in members]
    strays = [
        e for e in members
        if not isinstance(e, MemoryError)
        and not (case.expect_exc is not None and isinstance(e, case.expect_exc))
    ]
    assert not strays, f"{where}: raised {kinds} ({strays[0]!r})"
    if not any(isinstance(e, MemoryError) for e in members):
        # The call's own error, met before any allocation failed.
        assert str(exc) == case.expect_msg, f"{where}: {exc!r}"
        return False
    return True


def level(collect):
    """References (debug interpreters) or allocated blocks."""
    if collect:
        gc.collect()
    if hasattr(sys, "gettotalrefcount"):
        return sys.gettotalrefcount()
    return sys.getallocatedblocks()


UNSET = object()


class Case:
    """One call to fail allocations in.

    setup() makes the call's state outside the hooks (fresh for each N);
    call(state) is the call injected; after(state, failed) checks, with the
    hooks off, that the state and the module then work exactly.
    """

    def __init__(self, name, setup, call, after=None, expect_exc=None, step=1):
        self.name, self.setup, self.call, self.after = name, setup, call, after
        self.expect_exc, self.step = expect_exc, step
        self.check_leaks = True
        # Each call on a thread of its own, whose first call makes the
        # thread's own state under the failing allocations.
        self.fresh_thread = False
        self.expected = UNSET  # the clean call's result, unless a factory knows it
        self.expect_msg = None

    def clean(self):
        """The call's outcome with no allocation failing."""
        state = self.setup()
        try:
            result = self.call(state)
        except BaseException as e:  # noqa: BLE001
            assert self.expect_exc is not None and isinstance(e, self.expect_exc), (
                f"{self.name}: {e!r} without a failed allocation"
            )
            self.expect_msg = str(e)
            result = None
        else:
            assert self.expect_exc is None, f"{self.name}: no {self.expect_exc} raised"
        if self.after is not None:
            self.after(state, False)
        return result

    def run(self, n, mode, stop):
        """One injected call and the checks after it; whether it failed."""
        state = self.setup()
        result, exc = inject(lambda: self.call(state), n, stop)
        failed = check_outcome(self, n, mode, result, exc)
        # The traceback holds inject's frame, which holds the exception: a
        # cycle that the collector frees only in part when many MemoryErrors
        # go at once (3.14).
        for e in chain(exc):
            e.__traceback__ = None
        del result, exc
        if self.after is not None:
            self.after(state, failed)
        return failed

    def run_in_thread(self, n, mode, stop):
        box = []

        def body():
            try:
                box.append(self.run(n, mode, stop))
            except BaseException as e:  # noqa: BLE001 - raised again below
                box.append(e)

        t = threading.Thread(target=body)
        t.start()
        t.join()
        if isinstance(box[0], BaseException):
            raise box[0]
        return box[0]

    def sweep(self):
        """Runs every N; returns how many allocations the call makes."""
        run = self.run_in_thread if self.fresh_thread else self.run
        n = 0
        while True:
            for mode, stop in (("one", n + 1), ("from", 0)):
                failed = run(n, mode, stop)
            # Done when the call completes with every allocation from n on failing.
            if not failed:
                return n
            n += self.step if n >= 64 else 1
            assert n < MAX_N, f"{self.name}: still failing at allocation {n}"


# --- the module functions: afterwards a plain call of each still works ---

PROBE = {"k": [1, "é" * 40, b"x" * 600]}
PROBE_BYTES = b"\x81\xa1k\x93\x01\xd9\x50" + "é".encode() * 40 + b"\xc5\x02\x58" + b"x" * 600
# Past the call's own array: written in the thread's block.
LONG = list(range(600))
LONG_BYTES = b"\xdc\x02\x58" + bytes(range(128)) + b"".join(
    (b"\xcc" + bytes([i]) if i < 256 else b"\xcd" + i.to_bytes(2, "big")) for i in range(128, 600)
)


def module_works():
    assert packb(PROBE) == PROBE_BYTES
    assert same(unpackb(PROBE_BYTES), PROBE)
    assert packb(LONG) == LONG_BYTES


def fresh_text(prefix, n):
    """A str made now, so that its UTF-8 form is not cached yet."""
    return "".join([prefix] * n)


class Custom:
    def __init__(self, v):
        self.v = v


def to_list(o):
    if isinstance(o, Custom):
        return ["custom", o.v]
    raise TypeError(o)


class IntSub(int):
    pass


class StrSub(str):
    pass


class DictSub(dict):
    pass


UTC = datetime.timezone.utc
MAP_300 = {f"key{i}": i for i in range(300)}
NESTED = {"a": [1, 2.5, {"b": (None, True, "c" * 40)}], "d": {"e": {"f": [b"g", []]}}}

# (name, make the value (fresh for each call), packb options)
PACK_VALUES = [
    ("int-fix", lambda: 7, {}),
    ("int-neg", lambda: -32, {}),
    ("int-u8", lambda: 255, {}),
    ("int-i8", lambda: -128, {}),
    ("int-u16", lambda: 65535, {}),
    ("int-i16", lambda: -32768, {}),
    ("int-u32", lambda: 2**32 - 1, {}),
    ("int-i32", lambda: -(2**31), {}),
    ("int-u64", lambda: 2**64 - 1, {}),
    ("int-i64", lambda: -(2**63), {}),
    ("int-subclass", lambda: IntSub(300), {}),
    ("bool-none", lambda: [True, False, None], {}),
    ("float", lambda: 1.5, {}),
    ("float-single", lambda: 1.5, {"use_single_float": True}),
    ("str-ascii", lambda: fresh_text("a", 10), {}),
    ("str-ascii-long", lambda: fresh_text("ab", 40000), {}),
    ("str-nonascii", lambda: fresh_text("é", 10), {}),
    ("str-nonascii-long", lambda: fresh_text("€", 300), {}),
    ("str-subclass", lambda: StrSub("sub"), {}),
    ("str-surrogate", lambda: fresh_text("\ud800", 3), {"unicode_errors": "surrogatepass"}),
    ("str-no-bin", lambda: b"bytes", {"use_bin_type": False}),
    ("bytes", lambda: b"\x00" * 40, {}),
    ("bytes-large", lambda: b"\x01" * 70000, {}),
    ("bytearray", lambda: bytearray(b"abc" * 20), {}),
    ("memoryview", lambda: memoryview(b"abcdef"), {}),
    ("list-small", lambda: [1, "a", 2.0], {}),
    ("list-mixed", lambda: [1, "a", 2.0, [3], {"x": 4}, b"y"], {}),
    ("list-long", lambda: list(range(40)) + ["s" * 40] * 5, {}),
    ("tuple", lambda: (1, (2, 3), "x"), {}),
    ("dict-small", lambda: {"a": 1, "b": [2], "c": {"d": 3}}, {}),
    ("dict-300", lambda: dict(MAP_300), {}),
    ("dict-300-nested", lambda: {k: [v] for k, v in MAP_300.items()}, {}),
    ("dict-int-keys", lambda: {i: str(i) for i in range(20)}, {}),
    ("dict-tuple-keys", lambda: {(1, "a"): 1, (2, b"b"): 2}, {}),
    ("dict-subclass", lambda: DictSub(a=1, b=2), {}),
    ("nested", lambda: [NESTED, NESTED], {}),
    ("deep", lambda: [[[[[[[[[[["deep"]]]]]]]]]]], {}),
    ("ext", lambda: ExtType(5, b"payload"), {}),
    ("ext-large", lambda: ExtType(-3, b"z" * 300), {}),
    ("timestamp-32", lambda: Timestamp(5), {}),
    ("timestamp-64", lambda: Timestamp(5, 7), {}),
    ("timestamp-96", lambda: Timestamp(2**40, 9), {}),
    ("timestamp-96-negative", lambda: Timestamp(-(2**40), 9), {}),
    ("datetime", lambda: datetime.datetime(2024, 5, 6, 7, 8, 9, 123456, tzinfo=UTC),
     {"datetime": True}),
    ("datetime-offset", lambda: datetime.datetime(1960, 1, 1, tzinfo=datetime.timezone(
        datetime.timedelta(hours=5))), {"datetime": True}),
    ("default", lambda: [Custom(1), {"c": Custom("x" * 50)}], {"default": to_list}),
    # A packb from the hook, while the outer call has the thread's block.
    ("default-packb", lambda: [Custom("y" * 600)] * 2 + ["z" * 600],
     {"default": lambda o: ExtType(1, packb(o.v))}),
    ("strict-types", lambda: [1, "a", {"b": (2, 3)}], {"strict_types": True, "default": list}),
    ("big-output", lambda: ["x" * 1000] * 300, {}),
    ("buf-size", lambda: ["x" * 100] * 30, {"buf_size": 16}),
]

# The interpreter's own datetime subtraction leaks when its allocations fail
# (datetime - datetime, no varnoth involved).
INTERPRETER_LEAKS = {"datetime-offset", "timestamp-from-datetime"}

# Calls that fail on their own, and must fail the same way (or with MemoryError).
PACK_ERRORS = [
    ("int-overflow", lambda: [1, 2**64], {}, OverflowError),
    ("unsupported", lambda: [1, {"a": object()}], {}, TypeError),
    ("default-raises", lambda: [Custom(1)], {"default": lambda o: 1 / 0}, ZeroDivisionError),
    ("naive-datetime", lambda: datetime.datetime(2024, 1, 1), {"datetime": True}, ValueError),
    ("bad-surrogate", lambda: ["ok", fresh_text("\udcff", 2)], {}, UnicodeEncodeError),
    ("strict-subclass", lambda: [IntSub(1)], {"strict_types": True}, TypeError),
    ("memoryview-strided", lambda: [memoryview(b"abcdef")[::2]], {}, BufferError),
]


def packb_case(name, make, opts, exc=None):
    case = Case(
        f"packb-{name}",
        lambda: make(),
        lambda value: packb(value, **opts),
        lambda state, failed: module_works(),
        expect_exc=exc,
    )
    case.check_leaks = name not in INTERPRETER_LEAKS
    return case


def packer_case(name, make, opts, exc=None, warm=False, autoreset=True):
    """Packer.pack on a Packer with `opts`; `warm`: one output made before."""
    packed = None if exc else packb(make(), **{k: v for k, v in opts.items() if k != "buf_size"})

    def setup():
        p = Packer(autoreset=autoreset, **opts)
        if warm:
            p.pack("warm")
            p.reset()
        return p, make()

    def after(state, failed):
        p, _ = state
        left = p.bytes()
        if failed or exc:
            # A failed encoding empties the buffer; an output whose bytes
            # could not be made stays whole.
            allowed = [b""] if exc or not autoreset else [b"", packed]
        else:
            allowed = [b""] if autoreset else [packed]
        assert left in allowed, f"{case.name}: {left[:40]!r} left in the buffer"
        p.reset()
        if not exc:
            out = p.pack(make())
            assert (out if autoreset else p.bytes()) == packed, case.name
        module_works()

    def call(state):
        p, value = state
        return p.pack(value)

    label = ("warm-" if warm else "") + ("" if autoreset else "noreset-")
    case = Case(f"packer-{label}{name}", setup, call, after, expect_exc=exc)
    case.check_leaks = name not in INTERPRETER_LEAKS
    if not exc:
        case.expected = packed if autoreset else None
    return case


def packer_method_cases():
    def fresh():
        return Packer(autoreset=False)

    def holds(*allowed):
        def after(p, failed):
            assert p.bytes() in allowed, p.bytes()
            p.reset()
            assert p.pack_array_header(3) is None and p.bytes() == b"\x93"
            module_works()
        return after

    pairs = [("a", 1), ("b", [2, 3]), ("c", {"d": b"e"})] * 30
    pairs_bytes = bytes([0xDE, 0, 90]) + b"".join(
        packb(k) + packb(v) for k, v in pairs)
    return [
        Case("packer-array-header", fresh, lambda p: p.pack_array_header(2**20),
             holds(b"", b"\xdd\x00\x10\x00\x00")),
        Case("packer-map-header", fresh, lambda p: p.pack_map_header(70000),
             holds(b"", b"\xdf\x00\x01\x11\x70")),
        Case("packer-ext-bytes", fresh, lambda p: p.pack_ext_type(3, b"abcd"),
             holds(b"", b"\xd6\x03abcd")),
        Case("packer-ext-str", fresh, lambda p: p.pack_ext_type(3, "abcdefgh"),
             holds(b"", b"\xd7\x03abcdefgh")),
        Case("packer-ext-bytearray", fresh, lambda p: p.pack_ext_type(3, bytearray(b"ab")),
             holds(b"", b"\xd5\x03ab")),
        Case("packer-map-pairs", fresh, lambda p: p.pack_map_pairs(pairs),
             holds(b"", pairs_bytes)),
        Case("packer-bytes", lambda: _filled(), lambda p: p.bytes(), holds(b"\x93\x01\x02\x03")),
        Case("packer-getbuffer", lambda: _filled(), lambda p: bytes(p.getbuffer()),
             holds(b"\x93\x01\x02\x03")),
        Case("packer-memoryview", lambda: _filled(), lambda p: bytes(memoryview(p)),
             holds(b"\x93\x01\x02\x03")),
        Case("packer-reset", lambda: _filled(), lambda p: p.reset(), holds(b"", b"\x93\x01\x02\x03")),
        Case("packer-sizeof", fresh, lambda p: p.__sizeof__() > 0, holds(b"")),
        Case("packer-exported", _exported, lambda p: p[0].pack(1),
             lambda p, f: (p[1].release(), holds(b"\x93\x01\x02\x03")(p[0], f)),
             expect_exc=BufferError),
    ]


def _exported():
    p = _filled()
    return p, memoryview(p)


def _filled():
    p = Packer(autoreset=False)
    p.pack([1, 2, 3])
    return p


def made_packer(opts):
    def call(_):
        p = Packer(**opts)
        p.reset()
        return p.pack({"a": [1, "x" * 40]})
    return call


class PackerSub(Packer):
    def __init__(self, **kw):
        super().__init__(**kw)


PACKER_OPTIONS = [
    {},
    {"buf_size": 1000},
    {"default": str, "use_single_float": True, "use_bin_type": False, "strict_types": True,
     "datetime": True, "unicode_errors": "surrogatepass", "buf_size": 64},
    {"unicode_errors": b"replace"},
    {"unicode_errors": bytearray(b"ignore")},
]


def construction_cases():
    cases = []
    for i, opts in enumerate(PACKER_OPTIONS):
        cases.append(Case(f"packer-new-{i}", lambda: None, made_packer(opts),
                          lambda s, f: module_works()))
    def packer_reinit_after(p, failed):
        try:
            p.pack([1, "x"])
        except (TypeError, ValueError):
            pass
        p.__init__()  # keeps the buffer's content
        p.reset()
        assert p.pack({"a": [1, "x" * 40]}) == packb({"a": [1, "x" * 40]})
        module_works()

    cases.append(Case("packer-reinit", lambda: _filled(),
                      lambda p: p.__init__(default=str, unicode_errors="replace", autoreset=False),
                      packer_reinit_after))
    cases.append(Case("packer-subclass", lambda: None,
                      lambda _: PackerSub(buf_size=100).pack(1), lambda s, f: module_works()))
    return cases


# --- unpacking ---

def ts_bytes(seconds, nanoseconds):
    return packb(Timestamp(seconds, nanoseconds))


# (name, wire bytes, unpackb options)
WIRE = [
    ("nil-bool", b"\x93\xc0\xc2\xc3", {}),
    ("fixint", b"\x05", {}),
    ("uint8-64", b"\x94\xcc\xff\xcd\xff\xff\xce\xff\xff\xff\xff\xcf" + b"\xff" * 8, {}),
    ("int8-64", b"\x94\xd0\x80\xd1\x80\x00\xd2\x80\x00\x00\x00\xd3\x80" + b"\x00" * 7, {}),
    ("float32-64", b"\x92\xca\x3f\xc0\x00\x00\xcb\x3f\xf8" + b"\x00" * 6, {}),
    ("fixstr", b"\xa3abc", {}),
    ("fixstr-nonascii", b"\xa5" + "é€".encode(), {}),
    ("str8", b"\xd9\x28" + b"s" * 40, {}),
    ("str16", b"\xda\x01\x2c" + "é".encode() * 150, {}),
    ("str32", b"\xdb\x00\x01\x00\x00" + b"t" * 65536, {}),
    ("str-raw", b"\xa3abc", {"raw": True}),
    ("str-bad-utf8", b"\xa2\xff\xfe", {"unicode_errors": "surrogateescape"}),
    ("bin8", b"\xc4\x03abc", {}),
    ("bin16", b"\xc5\x01\x00" + b"b" * 256, {}),
    ("bin32", b"\xc6\x00\x01\x00\x00" + b"c" * 65536, {}),
    ("fixarray", b"\x93\x01\xa1x\x90", {}),
    ("array16", b"\xdc\x00\x14" + bytes(range(20)), {}),
    ("array16-floats", b"\xdc\x00\x12" + b"\xcb\x3f\xf8" + b"\x00" * 6 + (b"\xcb\x40\x00" + b"\x00" * 6) * 17, {}),
    ("array32", b"\xdd\x00\x00\x00\x02\xc0\xa0", {}),
    ("array-tuple", b"\x93\x01\x92\x02\x03\xa0", {"use_list": False}),
    ("flat-array", b"\x95\x01\xcd\x01\x00\xa1a\xcb\x3f\xf8" + b"\x00" * 6 + b"\xc3", {}),
    ("fixmap", b"\x82\xa1a\x01\xa1b\x92\x02\x03", {}),
    ("map16", packb(dict(MAP_300)), {}),
    ("map16-repeats", packb([{"k": "v" * 5, "n": i} for i in range(200)]), {}),
    ("map32", b"\xdf\x00\x00\x00\x01\xa1a\xc0", {}),
    ("map-int-keys", b"\x82\x01\xa1a\x02\xa1b", {"strict_map_key": False}),
    ("map-array-keys", b"\x81\x92\x01\x02\xa1v", {"strict_map_key": False, "use_list": False}),
    ("map-bin-keys", b"\x81\xc4\x01k\x01", {"strict_map_key": False}),
    ("fixext", b"\x95\xd4\x01a\xd5\x01ab\xd6\x01abcd\xd7\x01" + b"8" * 8 + b"\xd8\x01" + b"f" * 16, {}),
    ("ext8-32", b"\x93\xc7\x03\x02abc\xc8\x00\x02\x02ab\xc9\x00\x00\x00\x01\x02a", {}),
    ("timestamps", b"\x93" + ts_bytes(5, 0) + ts_bytes(5, 7) + ts_bytes(-(2**40), 9), {}),
    ("timestamp-1", ts_bytes(2**33, 5), {"timestamp": 1}),
    ("timestamp-2", ts_bytes(2**33, 5), {"timestamp": 2}),
    ("timestamp-3", b"\x92" + ts_bytes(2**33, 5000) + ts_bytes(-(2**30), 9000), {"timestamp": 3}),
    ("nested", packb([NESTED, NESTED]), {}),
    ("deep", b"\x91" * 200 + b"\xa4deep", {}),
    ("object-hook", packb([{"a": 1}, {"b": {"c": 2}}]), {"object_hook": lambda d: ("h", d)}),
    ("object-pairs-hook", packb({"a": 1, "b": {"c": 2}}), {"object_pairs_hook": list}),
    ("list-hook", packb([[1], [2, [3]]]), {"list_hook": tuple}),
    ("ext-hook", b"\x92\xd4\x05a\xc7\x03\x06abc", {"ext_hook": lambda c, d: (c, d)}),
    ("nested-unpackb", packb([{"x": 1}, {"y": 2}]),
     {"object_hook": lambda d: unpackb(packb([d, "x" * 40]))}),
    ("limits", packb([b"ab", "cd", [1], {"e": 1}, ExtType(1, b"f")]),
     {"max_str_len": 10, "max_bin_len": 10, "max_array_len": 10, "max_map_len": 10,
      "max_ext_len": 10}),
]

WIRE_ERRORS = [
    ("extra-data", b"\x01\x02", {}, ValueError),
    ("truncated", b"\x92\x01", {}, ValueError),
    ("reserved", b"\x92\x01\xc1", {}, ValueError),
    ("bad-utf8", b"\x92\xa1a\xa2\xff\xfe", {}, UnicodeDecodeError),
    ("non-str-key", b"\x81\x01\x02", {}, ValueError),
    ("too-deep", b"\x91" * 2000 + b"\xc0", {}, ValueError),
    ("over-limit", b"\x92\xa1a\xa9" + b"x" * 9, {"max_str_len": 8}, ValueError),
    ("hook-raises", b"\x92\x81\xa1a\x01\x01", {"object_hook": lambda d: 1 / 0}, ZeroDivisionError),
    ("bad-timestamp", b"\xd5\xff\x00\x00", {}, ValueError),
    ("not-a-buffer", None, {}, TypeError),
    ("ext-hook-none", b"\xd4\x05a", {"ext_hook": None}, AssertionError),
]


def unpackb_case(name, data, opts, exc=None):
    call = (lambda _: unpackb(data, **opts)) if data is not None else (lambda _: unpackb(12))
    return Case(f"unpackb-{name}", lambda: None, call, lambda s, f: module_works(),
                expect_exc=exc, step=7 if data is not None and len(data) >= 2000 else 1)


def unpackb_views():
    data = packb(NESTED)
    return [
        unpackb_case("bytearray", bytearray(data), {}),
        unpackb_case("memoryview", memoryview(data), {}),
        # Not contiguous: decoded from a copy.
        unpackb_case("memoryview-strided", memoryview(bytes(b for x in data for b in (x, 0)))[::2], {}),
    ]


class Source:
    """A file whose read consumes nothing when it fails (io.BytesIO moves
    its position before it makes the bytes)."""

    def __init__(self, data, greed=1):
        self.data, self.pos, self.greed = data, 0, greed

    def read(self, n):
        chunk = self.data[self.pos:self.pos + n * self.greed]
        self.pos += len(chunk)
        return chunk


SENTINEL = [b"end", "sentinel"]
SENTINEL_BYTES = packb(SENTINEL)


def drain_all(u, exc=()):
    """What `u` yields now, with "error" for a call that raises `exc`."""
    out = []
    while True:
        try:
            out.append(u.unpack())
        except OutOfData:
            return out
        except exc:
            out.append("error")


def stream_case(name, data, opts, method="unpack", source="feed", read_size=0):
    """A reading method on an Unpacker holding `data` then a sentinel object."""
    obj = unpackb(data, **opts)
    end = unpackb(SENTINEL_BYTES, **opts)
    extra = {"read_size": read_size} if read_size else {}

    def setup():
        if source == "file":
            return Unpacker(Source(data + SENTINEL_BYTES), **extra, **opts)
        u = Unpacker(**extra, **opts)
        u.feed(data + SENTINEL_BYTES)
        return u

    def call(u):
        if method == "iter":
            return next(u)
        if method == "skip":
            return u.skip()
        return u.unpack()

    def after(u, failed):
        rest = drain_all(u)
        if failed:
            # The failed object is gone, or was not read at all.
            ok = same(rest, [end]) or same(rest, [obj, end])
        else:
            ok = same(rest, [end])
        assert ok, f"{case.name}: {rest!r} left after {'a failed' if failed else 'the'} call"
        if source == "feed":
            u.feed(data)
            assert same(u.unpack(), obj)
        module_works()

    case = Case(f"unpacker-{method}-{source}-{name}", setup, call, after,
                step=7 if len(data) > 2000 else 1)
    case.expected = None if method == "skip" else obj
    return case


def stream_error_case(name, data, opts, exc):
    """unpack() of an object that fails on its own, then a sentinel object."""
    end = unpackb(SENTINEL_BYTES, **opts)

    def setup():
        u = Unpacker(**opts)
        u.feed(data + SENTINEL_BYTES)
        return u

    def after_checked(u, failed):
        # Whether the object was consumed shows in what comes next.
        rest = drain_all(u, exc)
        assert rest in (["error", end], [end]), f"{name}: {rest!r} left"
        module_works()

    return Case(f"unpacker-error-{name}", setup, lambda u: u.unpack(), after_checked,
                expect_exc=exc)


def unpacker_cases():
    cases = []
    for name, data, opts in WIRE:
        if name == "nested-unpackb":
            continue
        cases.append(stream_case(name, data, opts))
    for name in ("nested", "map16", "str32", "object-hook", "deep", "timestamps"):
        data, opts = next((d, o) for n, d, o in WIRE if n == name)
        cases.append(stream_case(name, data, opts, method="skip"))
        cases.append(stream_case(name, data, opts, method="iter"))
        cases.append(stream_case(name, data, opts, source="file"))
        if len(data) < 300:
            # Objects cut across many reads.
            cases.append(stream_case(f"{name}-short-reads", data, opts, source="file", read_size=3))

    for name, data, opts, exc in WIRE_ERRORS:
        if data is not None and name not in ("reserved", "extra-data", "truncated", "ext-hook-none"):
            cases.append(stream_error_case(name, data, opts, exc))

    def filled():
        u = Unpacker(read_size=16, max_buffer_size=100000)
        u.feed(b"\x92\x01")
        return u

    def fed_after(u, failed):
        # The feed went in whole or not at all; the array waits for its item.
        rest = drain_all(u)
        assert same(rest, []) if failed else same(rest, [[1, "x" * 3000]]), rest
        if failed:
            u.feed(tail)
            assert same(u.unpack(), [1, "x" * 3000])
        u.feed(SENTINEL_BYTES)
        assert same(u.unpack(), SENTINEL)
        module_works()

    tail = b"\xda\x0b\xb8" + b"x" * 3000
    cases.append(Case("unpacker-feed-grow", filled, lambda u: u.feed(tail), fed_after))
    cases.append(Case("unpacker-feed-bytearray", filled, lambda u: u.feed(bytearray(tail)), fed_after))
    cases.append(Case("unpacker-feed-strided", filled,
                      lambda u: u.feed(memoryview(bytes(b for x in tail for b in (x, 0)))[::2]),
                      fed_after))

    def pending():
        u = Unpacker()
        u.feed(b"\x92\xa1a")
        try:
            u.unpack()
        except OutOfData:
            pass
        u.feed(b"\x81\xd9\x28" + b"b" * 40 + b"\x01")
        return u

    def resumed_after(u, failed):
        rest = drain_all(u)
        done = ["a", {"b" * 40: 1}]
        assert any(same(rest, a) for a in ([[], [done]] if failed else [[]])), rest
        u.feed(SENTINEL_BYTES)
        assert same(u.unpack(), SENTINEL)
        module_works()

    cases.append(Case("unpacker-resume-pending", pending, lambda u: u.unpack(), resumed_after))

    def stored():
        u = Unpacker()
        u.feed(b"\x01" + b"r" * 300 + SENTINEL_BYTES)
        u.unpack()
        return u

    def read_after(u, failed):
        rest = u.read_bytes(300 if failed else 0)
        assert rest == (b"r" * 300 if failed else b""), rest
        assert same(u.unpack(), SENTINEL)
        assert u.tell() == 1 + 300 + len(SENTINEL_BYTES)
        module_works()

    rb = Case("unpacker-read-bytes", stored, lambda u: u.read_bytes(300), read_after)
    cases.append(rb)

    def file_stored():
        u = Unpacker(Source(b"\x01" + b"r" * 300), read_size=50)
        u.unpack()
        return u

    def file_read_after(u, failed):
        # Neither the buffered bytes nor those a failed call read from the file are lost.
        rest = u.read_bytes(400)
        assert rest == (b"r" * 300 if failed else b""), rest
        module_works()

    frb = Case("unpacker-read-bytes-file", file_stored, lambda u: u.read_bytes(300), file_read_after)
    cases.append(frb)

    # Floats read 3 bytes at a time into a block that must grow to hold one
    # whole: the stream stays whole however far the reads got.
    pairs = b"\xcb\x3f\xf8" + b"\x00" * 6 + b"\xcb\x40\x00" + b"\x00" * 6 + b"\xa4rest"

    def many(u):
        return [u.unpack(), u.unpack()]

    def whole_after(u, failed):
        try:
            u.read_bytes(0)
        except ValueError:  # an object cut by the failed read waits for its rest
            assert u.unpack() in (1.5, 2.0)
        taken = u.tell()
        assert u.read_bytes(1000) == pairs[taken:], taken
        module_works()

    cases.append(Case("unpacker-file-stream-whole",
                      lambda: Unpacker(Source(pairs), read_size=3, max_buffer_size=1000),
                      many, whole_after))
    # A file that returns more than it is asked for: the block grows with no
    # object pending, and read_bytes() must take the bytes it could not store.
    cases.append(Case("unpacker-file-stream-whole-greedy",
                      lambda: Unpacker(Source(pairs, greed=3), read_size=3, max_buffer_size=1000),
                      many, whole_after))

    def dropped_after(u, failed):
        # The bytes kept from the file go with the old stream, or the object.
        u.__init__()
        u.feed(NESTED_BYTES)
        assert same(u.unpack(), unpackb(NESTED_BYTES))
        module_works()

    cases.append(Case("unpacker-file-greedy-reinit",
                      lambda: Unpacker(Source(pairs, greed=3), read_size=3, max_buffer_size=1000),
                      many, dropped_after))
    cases.append(Case("unpacker-file-greedy-dropped",
                      lambda: Unpacker(Source(pairs, greed=3), read_size=3, max_buffer_size=1000),
                      many, lambda u, f: module_works()))

    def reinit_setup():
        u = Unpacker()
        u.feed(b"\x92\x01")  # a pending object, dropped by __init__
        try:
            u.unpack()
        except OutOfData:
            pass
        return u

    def reinit_after(u, failed):
        # A failed __init__ leaves an object that refuses or works, and that
        # a second __init__ makes whole.
        try:
            u.feed(NESTED_BYTES)
            u.unpack()
        except (OutOfData, TypeError, ValueError, AssertionError):
            pass
        u.__init__()
        u.feed(NESTED_BYTES)
        assert same(u.unpack(), unpackb(NESTED_BYTES))
        module_works()

    cases.append(Case("unpacker-reinit", reinit_setup,
                      lambda u: u.__init__(Source(NESTED_BYTES), 32, object_hook=dict,
                                           unicode_errors="replace", max_buffer_size=5000),
                      reinit_after))

    # The module's own exceptions, made under the failing allocations.
    def empty():
        return Unpacker()

    def still_empty(u, failed):
        u.feed(SENTINEL_BYTES)
        assert same(u.unpack(), SENTINEL)
        module_works()

    cases.append(Case("unpacker-out-of-data", empty, lambda u: u.unpack(), still_empty,
                      expect_exc=OutOfData))
    cases.append(Case("unpacker-stop-iteration", empty, lambda u: next(u), still_empty,
                      expect_exc=StopIteration))

    def small():
        u = Unpacker(max_buffer_size=8)
        u.feed(b"\x01\x02\x03")
        return u

    def not_full(u, failed):
        assert same(drain_all(u), [1, 2, 3])
        module_works()

    cases.append(Case("unpacker-buffer-full", small, lambda u: u.feed(b"\x00" * 6), not_full,
                      expect_exc=BufferFull))

    def broken():
        u = Unpacker()
        u.feed(b"\x92\x01\xc1")
        try:
            u.unpack()
        except FormatError:
            pass
        return u

    def still_broken(u, failed):
        with pytest.raises(FormatError):
            u.unpack()
        u.__init__()
        u.feed(SENTINEL_BYTES)
        assert same(u.unpack(), SENTINEL)
        module_works()

    cases.append(Case("unpacker-broken", broken, lambda u: u.unpack(), still_broken,
                      expect_exc=FormatError))

    class UnpackerSub(Unpacker):
        pass

    def sub_call(_):
        u = UnpackerSub(use_list=False)
        u.feed(NESTED_BYTES)
        return u.unpack()

    cases.append(Case("unpacker-subclass", lambda: None, sub_call, lambda s, f: module_works()))

    def told():
        u = Unpacker()
        u.feed(b"\x01" * 10)
        for _ in range(10):
            u.unpack()
        return u

    tl = Case("unpacker-tell", told, lambda u: u.tell(), lambda u, f: module_works())
    cases.append(tl)

    def headers():
        u = Unpacker()
        u.feed(b"\xdc\x01\x2c" + b"\x01" * 300 + b"\xde\x01\x2c")
        return u

    def header_after(u, failed):
        if failed:
            # Consumed or not: the header is read again or the items follow.
            first = u.unpack()
            assert same(first, [1] * 300) or same(first, 1), first
        module_works()

    ah = Case("unpacker-read-array-header", headers, lambda u: u.read_array_header(), header_after)
    cases.append(ah)

    def map_headers():
        u = Unpacker()
        u.feed(b"\xde\x01\x2c" + b"\xa1k\x01" * 300)
        return u

    def map_header_after(u, failed):
        if failed:
            first = u.unpack()
            assert first == "k" or len(first) == 1, first
        module_works()

    mh = Case("unpacker-read-map-header", map_headers, lambda u: u.read_map_header(), map_header_after)
    cases.append(mh)

    def unpacker_works(u, failed):
        module_works()

    def made(opts, file=False):
        def call(_):
            u = Unpacker(Source(NESTED_BYTES), **opts) if file else Unpacker(**opts)
            if not file:
                u.feed(NESTED_BYTES)
            return u.unpack()
        return call

    for i, (opts, file) in enumerate([
        ({}, False),
        ({"read_size": 16, "max_buffer_size": 1000}, True),
        ({"use_list": False, "raw": True, "timestamp": 3, "strict_map_key": False,
          "object_hook": dict, "list_hook": list, "unicode_errors": "strict",
          "ext_hook": ExtType, "max_str_len": 100, "max_bin_len": 100, "max_array_len": 100,
          "max_map_len": 100, "max_ext_len": 100}, False),
        ({"object_pairs_hook": dict, "unicode_errors": b"replace"}, False),
    ]):
        cases.append(Case(f"unpacker-new-{i}", lambda: None, made(opts, file), unpacker_works))
    return cases


NESTED_BYTES = packb(NESTED)


def ext_cases():
    cases = []
    for name, code, data in [("timestamp-32", -1, b"\x00\x00\x00\x05"),
                             ("timestamp-96", -1, b"\x00\x00\x00\x09" + (2**40).to_bytes(8, "big")),
                             ("ext", 5, b"abc")]:
        cases.append(Case(f"default-read-extended-type-{name}", lambda: None,
                          lambda _, code=code, data=data: default_read_extended_type(code, data),
                          lambda s, f: module_works(), expect_exc=NotImplementedError))
    return cases


TS = Timestamp(2**33, 123456789)
TS_WHEN = datetime.datetime(2024, 5, 6, 7, 8, 9, 123456, tzinfo=UTC)
# The value classes are Python code: a failure in them is the interpreter's,
# but what they return must still be exact.
EXT_HELPERS = [
    ("exttype", lambda: ExtType(5, b"abc")),
    ("timestamp-from-bytes", lambda: Timestamp.from_bytes(TS.to_bytes())),
    ("timestamp-to-bytes", lambda: TS.to_bytes()),
    ("timestamp-to-datetime", lambda: TS.to_datetime()),
    ("timestamp-from-datetime", lambda: Timestamp.from_datetime(TS_WHEN)),
    ("timestamp-unix-nano", lambda: Timestamp.from_unix_nano(TS.to_unix_nano())),
]


def fresh_thread_cases():
    cases = []
    for name in ("list-small", "big-output", "default-packb"):
        case = packb_case(*next(c for c in PACK_VALUES if c[0] == name))
        cases.append(case)
    for name in ("map16-repeats", "nested", "nested-unpackb", "flat-array"):
        cases.append(unpackb_case(*next(c for c in WIRE if c[0] == name)))
    for case in cases:
        case.name = "first-call-" + case.name
        case.fresh_thread = True
    return cases


def all_cases():
    cases = [packb_case(*c) for c in PACK_VALUES]
    cases += [packb_case(*c) for c in PACK_ERRORS]
    for c in PACK_VALUES:
        cases.append(packer_case(*c))
        cases.append(packer_case(*c, warm=True))
        cases.append(packer_case(*c, autoreset=False))
    cases += [packer_case(*c) for c in PACK_ERRORS]
    cases += packer_method_cases()
    cases += construction_cases()
    cases += [unpackb_case(*c) for c in WIRE]
    cases += [unpackb_case(*c) for c in WIRE_ERRORS]
    cases += unpackb_views()
    cases += unpacker_cases()
    cases += ext_cases()
    cases += fresh_thread_cases()
    for name, f in EXT_HELPERS:
        case = Case(f"ext-{name}", lambda: None, lambda _, f=f: f(), lambda s, f: module_works())
        case.check_leaks = name not in INTERPRETER_LEAKS
        cases.append(case)
    return cases


CASES = all_cases()


@pytest.fixture
def quiet():
    """No collection and no thread switch while allocations fail; unraisable errors kept."""
    unraisable = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = unraisable.append
    interval = sys.getswitchinterval()
    sys.setswitchinterval(10.0)
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield unraisable
    finally:
        remove_mem_hooks()
        if was_enabled:
            gc.enable()
        sys.setswitchinterval(interval)
        sys.unraisablehook = old_hook


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_failed_allocation(case, quiet):
    result = case.clean()
    if case.expected is UNSET:
        case.expected = result
    else:
        assert same(result, case.expected), f"{case.name}: {result!r}"
    module_works()
    # Warm every cache the call fills, then sweep until one sweep leaves the
    # level where it found it: freelists and caches settle within a few, a
    # leak grows with every one.
    count = case.sweep()
    grown = 0
    for attempt in range(6 if case.check_leaks else 0):
        # Collected only once a sweep seemed to leave something: a collection
        # costs more than most sweeps.
        before = level(attempt > 0)
        count = case.sweep()
        grown = level(attempt > 0) - before
        if grown <= 0:
            break
    assert not quiet, f"{case.name}: unraisable {[u.exc_value for u in quiet][:3]}"
    assert grown <= 0, f"{case.name}: {grown} references/blocks left per sweep of {count} allocations"
