# tests/test_leaks.py: every public operation, on success and on each failure path, repeated without growth.
#
# Growth is measured with tracemalloc (every PyMem/PyObject block), with
# sys.gettotalrefcount() on a debug interpreter (the ASan lane runs one), and
# once with the resident set size over a mixed workload.
import datetime
import gc
import io
import os
import pickle
import sys
import tracemalloc

import pytest

from varnoth import (
    BufferFull,
    ExtraData,
    ExtType,
    FormatError,
    OutOfData,
    Packer,
    StackError,
    Timestamp,
    Unpacker,
    packb,
    unpackb,
)
from varnoth._cvarnoth import default_read_extended_type

ROUNDS = 1000


class HookError(Exception):
    pass


def raises(exc, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except exc:
        return
    raise AssertionError(f"{fn} did not raise {exc}")


def growth(fn, rounds=ROUNDS):
    """(traced bytes, total references) gained over `rounds` calls after a warm-up."""
    gc.collect()
    tracemalloc.start()
    try:
        for _ in range(rounds // 4):
            fn()
        gc.collect()
        mem = tracemalloc.get_traced_memory()[0]
        refs = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0
        for _ in range(rounds):
            fn()
        gc.collect()
        refs = (sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0) - refs
        mem = tracemalloc.get_traced_memory()[0] - mem
    finally:
        tracemalloc.stop()
    return mem, refs


def assert_no_leak(fn):
    mem, refs = growth(fn)
    # One leaked object per call would be at least 16 bytes and one reference.
    assert mem < 8 * ROUNDS, f"{mem} bytes traced after {ROUNDS} calls"
    assert refs < ROUNDS // 10, f"{refs} references gained after {ROUNDS} calls"


SAMPLE = {
    "int": [0, -1, 2**64 - 1, -(2**63)],
    "float": 1.5,
    "str": "héllo" * 10,
    "bytes": b"\x00" * 40,
    "nested": [[1, [2, {"x": (3, 4)}]]],
    "ext": ExtType(3, b"abc"),
    "ts": Timestamp(2**34, 5),
    "mv": memoryview(b"view"),
    "ba": bytearray(b"ba"),
}
SAMPLE_BYTES = Packer().pack({k: v for k, v in SAMPLE.items() if k != "mv"})
UTC = datetime.timezone.utc
# A non-contiguous view of SAMPLE_BYTES: decoding copies it first.
STRIDED = memoryview(bytes(b for x in SAMPLE_BYTES for b in (x, 0)))[::2]


class Unsupported:
    pass


class BadExt(ExtType):
    __slots__ = ()

    @property
    def data(self):
        return 5


def pack_fails(exc, obj, **opts):
    return lambda: raises(exc, Packer(**opts).pack, obj)


def deep(n):
    v = 1
    for _ in range(n):
        v = [v]
    return v


def export_blocks_pack():
    p = Packer(autoreset=False)
    p.pack(1)
    with p.getbuffer():
        raises(BufferError, p.pack, 2)
        raises(BufferError, p.reset)
    p.reset()


def raising_default(o):
    raise HookError


PACKER_CASES = {
    "pack": lambda: Packer().pack(SAMPLE),
    "pack-options": lambda: Packer(use_single_float=True, use_bin_type=False,
                                   unicode_errors="surrogatepass").pack(["\udc80", 1.5, b"x"]),
    "pack-datetime": lambda: Packer(datetime=True).pack(datetime.datetime(2000, 1, 1, tzinfo=UTC)),
    "pack-accumulate": lambda: (lambda p: (p.pack(SAMPLE), p.pack(1), p.bytes(), p.reset()))(
        Packer(autoreset=False, buf_size=0)),
    "pack-default": lambda: Packer(default=lambda o: [1, "x"]).pack([Unsupported()]),
    "pack-map-pairs": lambda: Packer().pack_map_pairs([(1, [2]), ("a", b"b")]),
    "headers-and-ext": lambda: (lambda p: (p.pack_array_header(3), p.pack_map_header(70000),
                                           p.pack_ext_type(-1, b"abcd"), p.pack_ext_type(5, "asc")))(
        Packer()),
    "getbuffer": lambda: (lambda p: (p.pack(b"x" * 100), bytes(p.getbuffer()), bytes(p)))(
        Packer(autoreset=False)),
    "reinit": lambda: (lambda p: (p.__init__(default=str, unicode_errors=b"ignore"),
                                  p.__init__(unicode_errors=bytearray(b"strict"))))(Packer()),
    # failure paths
    "unsupported": pack_fails(TypeError, [1, Unsupported()]),
    "strict-types": pack_fails(TypeError, {"a": (1, 2)}, strict_types=True),
    "int-overflow": pack_fails(OverflowError, [2**64]),
    "int-overflow-default": pack_fails(OverflowError, [2**64], default=lambda o: o),
    "float32-overflow": pack_fails(OverflowError, [1e300], use_single_float=True),
    "too-deep": pack_fails(ValueError, deep(1100)),
    "bad-surrogate": pack_fails(UnicodeEncodeError, ["ok", "\udc80"]),
    "default-raises": pack_fails(HookError, {"k": Unsupported()}, default=raising_default),
    "naive-datetime": pack_fails(ValueError, [datetime.datetime(2000, 1, 1)], datetime=True),
    "bad-ext-data": pack_fails(TypeError, BadExt(1, b"")),
    "non-contiguous-view": pack_fails(BufferError, memoryview(b"abcd")[::2]),
    "dict-resized-by-hook": lambda: (lambda d: raises(
        RuntimeError, Packer(default=lambda o: d.setdefault("z", 1)).pack, d))(
        {"a": Unsupported()}),
    "bad-pairs": lambda: raises(ValueError, Packer().pack_map_pairs, [(1, 2, 3)]),
    "header-errors": lambda: (raises(ValueError, Packer().pack_array_header, -1),
                              raises(ValueError, Packer().pack_map_header, 2**32),
                              raises(OverflowError, Packer().pack_ext_type, 128, b"")),
    "export-refusal": export_blocks_pack,
    "bad-options": lambda: (raises(TypeError, Packer, default=5),
                            raises(TypeError, Packer, unicode_errors=5),
                            raises(UnicodeEncodeError, Packer, unicode_errors="é")),
    "pickle": lambda: raises(TypeError, pickle.dumps, Packer()),
    # packb's output moves out of the call's stack array as it grows, into the
    # thread's block or, while an outer call has that, into one of its own
    "packb": lambda: packb(SAMPLE),
    "packb-grown": lambda: packb([b"x" * 1000, SAMPLE]),
    "packb-nested-grown": lambda: packb([b"x" * 1000, Unsupported()],
                                        default=lambda o: packb([b"y" * 1000])),
    "packb-grown-fails": lambda: raises(TypeError, packb, [b"x" * 1000, Unsupported()]),
}


def hook_raising_on(n):
    calls = [0]

    def hook(*args):
        calls[0] += 1
        if calls[0] == n:
            raise HookError
        return args[0]

    return hook


UNPACKB_CASES = {
    "unpackb": lambda: unpackb(SAMPLE_BYTES),
    "unpackb-options": lambda: unpackb(SAMPLE_BYTES, use_list=False, raw=True, timestamp=3),
    "unpackb-timestamps": lambda: [unpackb(b"\xd7\xff" + bytes(7) + b"\x01", timestamp=m)
                                   for m in range(4)],
    "unpackb-hooks": lambda: unpackb(SAMPLE_BYTES, object_hook=dict, list_hook=tuple,
                                     ext_hook=lambda c, d: (c, d)),
    "unpackb-pairs": lambda: unpackb(b"\x82\x01\x02\x01\x03", object_pairs_hook=list,
                                     strict_map_key=False),
    "unpackb-views": lambda: (unpackb(bytearray(SAMPLE_BYTES)), unpackb(STRIDED)),
    # short arrays of scalars: built, or left to the walker for a later item
    "unpackb-short-arrays": lambda: (unpackb(b"\x93\xa3abc\xcb" + bytes(8) + b"\xc3"),
                                     unpackb(b"\x93\xa3abc\xcd\x01\x00\x91\x01"),
                                     unpackb(b"\x92\xa3abc\xa2\xc3\xa9")),
    "short-array-failures": lambda: (raises(ExtraData, unpackb, b"\x92\xa3abc\x01\x02"),
                                     raises(ValueError, unpackb, b"\x93\xa3abc\x01")),
    # failure paths, each after partial containers were built
    "extra-data": lambda: raises(ExtraData, unpackb, SAMPLE_BYTES + b"\x01"),
    "incomplete": lambda: raises(ValueError, unpackb, SAMPLE_BYTES[:-1]),
    "format-error": lambda: raises(FormatError, unpackb, b"\x93\xa1a\x91\x01\xc1"),
    "stack-error": lambda: raises(StackError, unpackb, b"\x91" * 1025 + b"\x01"),
    "str-limit": lambda: raises(ValueError, unpackb, b"\x92\xa1a\xa3abc", max_str_len=2),
    "array-limit": lambda: raises(ValueError, unpackb, b"\x91\x92\x01\x02", max_array_len=1),
    "map-limit": lambda: raises(ValueError, unpackb, b"\x91\x82\x01\x02\x03\x04", max_map_len=1,
                                strict_map_key=False),
    "bin-limit": lambda: raises(ValueError, unpackb, b"\x91\xc4\x02ab", max_bin_len=1),
    "ext-limit": lambda: raises(ValueError, unpackb, b"\x91\xd5\x01ab", max_ext_len=1),
    "object-hook-raises": lambda: raises(HookError, unpackb, b"\x92\x81\xa1a\x01\x81\xa1b\x02",
                                         object_hook=hook_raising_on(2)),
    "list-hook-raises": lambda: raises(HookError, unpackb, b"\x92\x91\x01\x91\x02",
                                       list_hook=hook_raising_on(2)),
    "ext-hook-raises": lambda: raises(HookError, unpackb, b"\x92\xd4\x01a\xd4\x02b",
                                      ext_hook=hook_raising_on(2)),
    "pairs-hook-raises": lambda: raises(HookError, unpackb, b"\x91\x81\xa1a\x01",
                                        object_pairs_hook=hook_raising_on(1)),
    "strict-key": lambda: raises(ValueError, unpackb, b"\x81\xa1a\x81\x01\x02"),
    "unhashable-key": lambda: raises(TypeError, unpackb, b"\x81\x91\x01\x02",
                                     strict_map_key=False),
    "bad-utf8": lambda: raises(UnicodeDecodeError, unpackb, b"\x92\xa1a\xa1\xff"),
    "bad-timestamp": lambda: raises(ValueError, unpackb, b"\x91\xd5\xff\x00\x00"),
    "timestamp-overflow": lambda: raises(OverflowError, unpackb,
                                         b"\xc7\x0c\xff" + bytes(4) + b"\x7f" + bytes(7),
                                         timestamp=3),
    "no-ext-hook": lambda: raises(AssertionError, unpackb, b"\x91\xd4\x01a", ext_hook=None),
    "bad-options": lambda: (raises(TypeError, unpackb, b"\x01", object_hook=1),
                            raises(TypeError, unpackb, b"\x01", object_hook=dict,
                                   object_pairs_hook=list),
                            raises(ValueError, unpackb, b"\x01", timestamp=4),
                            raises(TypeError, unpackb, b"\x01", unicode_errors=5),
                            raises(BufferError, unpackb, memoryview(b"ab").cast("H"))),
    "default-read-extended-type": lambda: raises(NotImplementedError,
                                                 default_read_extended_type, 1, b""),
}


def fed(data, **kwargs):
    up = Unpacker(**kwargs)
    up.feed(data)
    return up


def stream_all(data, chunk, **kwargs):
    up = Unpacker(read_size=16, **kwargs)
    for i in range(0, len(data), chunk):
        up.feed(data[i:i + chunk])
        for _ in up:
            pass


class FailingFile:
    def read(self, n):
        raise HookError


def reentry_refused():
    # The hook closes over its Unpacker: a cycle the collector must free.
    def hook(d):
        raises(RuntimeError, up.unpack)
        raises(RuntimeError, up.feed, b"\x01")
        return d

    up = Unpacker(object_hook=hook)
    up.feed(b"\x81\xa1a\x01")
    up.unpack()


UNPACKER_CASES = {
    "stream": lambda: stream_all(SAMPLE_BYTES * 3, 7),
    "stream-options": lambda: stream_all(SAMPLE_BYTES, 5, use_list=False, raw=True, timestamp=2,
                                         object_hook=dict, list_hook=list,
                                         unicode_errors=bytearray(b"replace")),
    "file": lambda: list(Unpacker(io.BytesIO(SAMPLE_BYTES * 3), read_size=5)),
    "skip-headers-bytes": lambda: (lambda up: (up.read_map_header(), up.skip(), up.skip(),
                                               up.read_bytes(3), up.tell()))(
        fed(SAMPLE_BYTES)),
    "array-header": lambda: (lambda up: (up.read_array_header(), up.unpack()))(fed(b"\x91\x01")),
    # an object left half-built is released by __init__ and by deallocation
    "pending-reinit": lambda: (lambda up: (raises(OutOfData, up.unpack), up.__init__()))(
        fed(SAMPLE_BYTES[:-3])),
    "pending-dealloc": lambda: raises(OutOfData, fed(b"\x93\xa3abc\x81\xa1k\x91").unpack),
    "pending-skip": lambda: raises(OutOfData, fed(b"\x93\xa3abc\x81\xa1k").skip),
    "format-error": lambda: raises(FormatError, fed(b"\x93\xa1a\x91\x01\xc1").unpack),
    "stack-error": lambda: raises(StackError, fed(b"\x91" * 1025 + b"\x01").unpack),
    "limit": lambda: raises(ValueError, fed(b"\x92\xa1a\xa3abc", max_str_len=2).unpack),
    "hook-raises": lambda: raises(HookError, fed(b"\x92\x81\xa1a\x01\x81\xa1b\x02",
                                                 object_hook=hook_raising_on(2)).unpack),
    "file-raises": lambda: raises(HookError, Unpacker(FailingFile()).unpack),
    "buffer-full": lambda: raises(BufferFull, fed(b"\x01" * 8, max_buffer_size=10).feed,
                                  b"\x02" * 8),
    "switch-refused": lambda: (lambda up: (raises(OutOfData, up.unpack),
                                           raises(ValueError, up.skip),
                                           raises(ValueError, up.read_bytes, 1)))(
        fed(b"\x92\x01")),
    "reentry-refused": reentry_refused,
    "bad-options": lambda: (raises(TypeError, Unpacker, object_hook=1),
                            raises(ValueError, Unpacker, read_size=10, max_buffer_size=5),
                            raises(TypeError, Unpacker, unicode_errors=5),
                            raises(AttributeError, Unpacker, object())),
    "reinit-bad-options": lambda: (lambda up: raises(TypeError, up.__init__, list_hook=1,
                                                     unicode_errors="replace"))(fed(b"\x91")),
    "pickle": lambda: raises(TypeError, pickle.dumps, Unpacker()),
}


@pytest.mark.parametrize("name", list(PACKER_CASES))
def test_packer_does_not_leak(name):
    PACKER_CASES[name]()  # the case itself must work
    assert_no_leak(PACKER_CASES[name])


@pytest.mark.parametrize("name", list(UNPACKB_CASES))
def test_unpackb_does_not_leak(name):
    UNPACKB_CASES[name]()
    assert_no_leak(UNPACKB_CASES[name])


@pytest.mark.parametrize("name", list(UNPACKER_CASES))
def test_unpacker_does_not_leak(name):
    UNPACKER_CASES[name]()
    assert_no_leak(UNPACKER_CASES[name])


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(os.environ.get("VARNOTH_SANITIZER") is not None or sys.platform != "linux",
                    reason="resident size is not meaningful under sanitizers")
def test_resident_size_stays_flat():
    cases = list(PACKER_CASES.values()) + list(UNPACKB_CASES.values()) + list(
        UNPACKER_CASES.values())

    def workload():
        for _ in range(30):
            for case in cases:
                case()
        gc.collect()

    workload()
    workload()
    before = rss()
    for _ in range(5):
        workload()
    # Five more rounds of every case may not add more than allocator slack.
    assert rss() - before < 16 << 20
