# tests/test_hostile.py: hostile input to both decoders and the packer: each gets its documented error, memory stays small.
import datetime
import os
import random
import sys
import threading
import tracemalloc

import pytest

from varnoth import (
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

import reference

INCOMPLETE = "Unpack failed: incomplete input"
# RSS is not meaningful under ASan (shadow memory, quarantine).
MEASURE_RSS = os.environ.get("VARNOTH_SANITIZER") is None and sys.platform == "linux"


def h(text):
    return bytes.fromhex(text)


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.fixture
def stays_small():
    """The test body may not leave the process more than 64 MiB bigger."""
    before = rss() if MEASURE_RSS else 0
    yield
    if MEASURE_RSS:
        assert rss() - before < 64 << 20


def stream(data, **kwargs):
    """Everything an Unpacker fed `data` one byte at a time yields, and how it stopped."""
    up = Unpacker(**kwargs)
    out = []
    for b in data:
        up.feed(bytes((b,)))
        out.extend(up)
    try:
        up.unpack()
    except OutOfData:
        return out, "end"
    raise AssertionError("unpack() after the end did not raise OutOfData")


# Every length header at its largest value, with nothing behind it.
HUGE_HEADERS = [
    "d9 ff", "da ff ff", "db ff ff ff ff",  # str 8/16/32
    "c4 ff", "c5 ff ff", "c6 ff ff ff ff",  # bin 8/16/32
    "c7 ff 01", "c8 ff ff 01", "c9 ff ff ff ff 01",  # ext 8/16/32
    "dc ff ff", "dd ff ff ff ff",  # array 16/32
    "de ff ff", "df ff ff ff ff",  # map 16/32
]


@pytest.mark.parametrize("header", HUGE_HEADERS)
def test_oversized_headers(header, stays_small):
    data = h(header) + b"\x01" * 16
    with pytest.raises(ValueError) as err:
        unpackb(data)
    # Containers fail on the count at the header, bodies wait for their bytes.
    assert str(err.value) == INCOMPLETE or "exceeds max_" in str(err.value)

    # Limits far above the input: nothing may be reserved for the announced size.
    big = dict(max_str_len=2**40, max_bin_len=2**40, max_array_len=2**40, max_map_len=2**40,
               max_ext_len=2**40, strict_map_key=False)
    with pytest.raises(ValueError, match=INCOMPLETE):
        unpackb(data, **big)
    for method in ("unpack", "skip"):
        up = Unpacker(max_buffer_size=0, **big)
        up.feed(data)
        with pytest.raises(OutOfData):
            getattr(up, method)()


@pytest.mark.parametrize("header", ["dd ff ff ff ff", "df ff ff ff ff"])
def test_oversized_container_over_the_unpacker_limit(header):
    up = Unpacker(max_buffer_size=1000)
    up.feed(h(header) + b"\x01")
    with pytest.raises(ValueError, match=r"^4294967295 exceeds max_(array|map)_len\((1000|500)\)$"):
        up.unpack()


# Nested headers that each announce more items than the input holds. Every
# open container may presize only from what the input could still fill, and
# all of them together share that: the 1 MB one once reached 7.6 GB.
PRESIZE_BOMBS = [
    pytest.param(h("dd 00 0f 42 40") * 1000 + b"\xc0" * 10**6, {}, id="array32-1MB"),
    pytest.param(h("dd 00 01 86 a0") * 100 + b"\xc0" * 10**5, {"use_list": False}, id="tuple32"),
    pytest.param(h("dc ff ff") * 300 + b"\xc0" * 10**5, {}, id="array16"),
    pytest.param(h("df 00 01 86 a0 c0") * 100 + b"\xc0" * 10**5,
                 {"object_pairs_hook": list}, id="pairs32"),
    pytest.param(h("dd 00 01 86 a0 df 00 01 86 a0 c0") * 50 + b"\xc0" * 10**5,
                 {"object_pairs_hook": list}, id="array-pairs"),
]


@pytest.mark.parametrize("feed", ["unpackb", "whole", "chunks"])
@pytest.mark.parametrize("data, kwargs", PRESIZE_BOMBS)
def test_nested_headers_presize_no_more_than_the_input_holds(data, kwargs, feed):
    kwargs = dict(kwargs, strict_map_key=False, max_array_len=2**32, max_map_len=2**32)
    tracemalloc.start()
    try:
        if feed == "unpackb":
            with pytest.raises(ValueError, match=INCOMPLETE):
                unpackb(data, **kwargs)
        else:
            up = Unpacker(**kwargs)
            step = len(data) if feed == "whole" else 4096
            for at in range(0, len(data), step):
                up.feed(data[at : at + step])
                with pytest.raises(OutOfData):
                    up.unpack()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < min(64 << 20, 256 * len(data) + (1 << 20))


def traced_peak(fn):
    """The peak traced memory while fn() runs."""
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def ext5(payload):
    return reference.pack(ExtType(5, payload))


def test_hooks_that_decode_their_payload_stay_within_the_input_bound():
    # Each level is a nested call with a context of its own: it must cost
    # about what its input could fill, not a full-depth context (an 876-byte
    # chain of 240 once peaked at 13 MiB). 100 levels stay clear of the C
    # recursion limit of sanitizer builds.
    data = b"\x01"
    for _ in range(100):
        data = ext5(data)

    def hook(code, payload):
        return unpackb(payload, ext_hook=hook)

    got = []
    peak = traced_peak(lambda: got.append(unpackb(data, ext_hook=hook)))
    assert got == [1]
    assert peak < 256 * len(data) + (1 << 20)


def test_a_recursive_hook_stays_small_until_its_recursion_error():
    data = b"\x81\xa1k\x01"  # once 55 MiB at the default recursion limit

    def hook(d):
        return unpackb(data, object_hook=hook)

    def run():
        with pytest.raises(RecursionError):
            unpackb(data, object_hook=hook)

    assert traced_peak(run) < 8 << 20


def nested(depth, leaf=b"\x01", opener=b"\x91"):
    return opener * depth + leaf


NESTINGS = [
    pytest.param(b"\x91", b"\x01", 1024, id="arrays"),
    pytest.param(b"\x81\xa1k", b"\x01", 1024, id="maps"),
    pytest.param(b"\x92\xc0", b"\x01", 1024, id="last-array-item"),
    # an empty container is a level of its own
    pytest.param(b"\xdc\x00\x01", b"\x90", 1023, id="array16-empty-leaf"),
    pytest.param(b"\xde\x00\x01\xc4\x00", b"\x80", 1023, id="map16-empty-leaf"),
]


@pytest.mark.parametrize("opener, leaf, levels", NESTINGS)
def test_nesting_at_and_past_the_limit(opener, leaf, levels):
    ok = nested(levels, leaf, opener)
    deep = nested(levels + 1, leaf, opener)
    unpackb(ok)
    with pytest.raises(StackError):
        unpackb(deep)
    for method in ("unpack", "skip"):
        up = Unpacker()
        up.feed(ok + deep)
        getattr(up, method)()
        assert up.tell() == len(ok)
        with pytest.raises(StackError):
            getattr(up, method)()
    out, _ = stream(ok)
    assert len(out) == 1


def test_nesting_far_past_the_limit_is_refused_without_recursion(stays_small):
    deep = b"\x91" * 200_000 + b"\x01"
    with pytest.raises(StackError):
        unpackb(deep)
    up = Unpacker()
    up.feed(deep)
    with pytest.raises(StackError):
        up.skip()

    value = 1
    for _ in range(200_000):
        value = [value]
    with pytest.raises(ValueError, match=r"^recursion limit exceeded\.$"):
        Packer().pack(value)
    # The packer is still usable and its buffer was emptied.
    p = Packer(autoreset=False)
    with pytest.raises(ValueError):
        p.pack(value)
    assert p.bytes() == b""
    p.pack(1)
    assert p.bytes() == b"\x01"


# One of each wire family, nested: every proper prefix is incomplete.
EVERYTHING = h(
    "8a"
    "a1 61 cf ff ff ff ff ff ff ff ff"
    "a1 62 d3 80 00 00 00 00 00 00 00"
    "a1 63 cb 40 09 21 fb 54 44 2d 18"
    "a1 64 ca 3f c0 00 00"
    "a1 65 db 00 00 00 02 c3 a9"
    "a1 66 c6 00 00 00 01 00"
    "a1 67 dd 00 00 00 02 c0 c3"
    "a1 68 df 00 00 00 01 c4 01 6b c2"
    "a1 69 c9 00 00 00 02 05 41 42"
    "a1 6a c7 0c ff 00 00 00 01 ff ff ff ff ff ff ff ff"
)


def test_everything_fixture_is_what_it_says():
    value = unpackb(EVERYTHING, strict_map_key=False)
    assert value["j"] == Timestamp(-1, 1)
    assert value["i"] == ExtType(5, b"AB")
    assert len(value) == 10


def test_truncated_at_every_offset():
    expected = unpackb(EVERYTHING)
    # limits of the whole input, not of the prefix
    limits = dict(max_str_len=99, max_bin_len=99, max_array_len=99, max_map_len=99,
                  max_ext_len=99)
    for cut in range(len(EVERYTHING)):
        with pytest.raises(ValueError, match=INCOMPLETE):
            unpackb(EVERYTHING[:cut], **limits)
        up = Unpacker()
        up.feed(EVERYTHING[:cut])
        with pytest.raises(OutOfData):
            up.unpack()
        assert up.tell() <= cut
        up.feed(EVERYTHING[cut:])
        assert up.unpack() == expected
        assert up.tell() == len(EVERYTHING)


def test_truncated_stream_of_many_objects():
    data = EVERYTHING * 3
    out, how = stream(data)
    assert out == [unpackb(EVERYTHING)] * 3 and how == "end"


# 0xc1 where a type byte belongs, in each position class; as payload it is data.
RESERVED = [
    ("c1", 0),
    ("92 01 c1", 2),
    ("81 c1 01", 1),
    ("81 a1 61 c1", 3),
    ("dc 00 02 90 c1", 4),
    ("91" * 1023 + "c1", 1023),
    ("82 a1 61 91 c1 a1 62 02", 4),
]


@pytest.mark.parametrize("hexdata, offset", RESERVED, ids=[r[0][:16] for r in RESERVED])
def test_reserved_byte_in_every_position(hexdata, offset):
    data = h(hexdata)
    with pytest.raises(FormatError):
        unpackb(data)
    up = Unpacker()
    up.feed(data)
    for _ in range(2):  # it stays unconsumed, so it is met again
        with pytest.raises(FormatError):
            up.unpack()
    assert up.tell() == offset
    with pytest.raises(FormatError):
        up.skip()


@pytest.mark.parametrize("hexdata, value", [
    ("a1 c1", None),
    ("c4 01 c1", b"\xc1"),
    ("d4 01 c1", ExtType(1, b"\xc1")),
    ("d4 c1 00", ExtType(-63, b"\x00")),
])
def test_reserved_byte_as_payload_is_data(hexdata, value):
    if value is None:
        with pytest.raises(UnicodeDecodeError):
            unpackb(h(hexdata))
        assert unpackb(h(hexdata), raw=True) == b"\xc1"
    else:
        assert unpackb(h(hexdata)) == value


def test_reserved_byte_after_a_complete_object():
    up = Unpacker()
    up.feed(b"\x01\xc1")
    assert up.unpack() == 1
    with pytest.raises(FormatError):
        up.unpack()
    assert up.read_bytes(1) == b"\xc1"
    with pytest.raises(OutOfData):
        up.unpack()


BAD_TIMESTAMPS = [
    ("d4 ff 00", ValueError, "invalid timestamp data (length 1)"),
    ("d5 ff 00 00", ValueError, "invalid timestamp data (length 2)"),
    ("c7 00 ff", ValueError, "invalid timestamp data (length 0)"),
    ("c7 03 ff 00 00 00", ValueError, "invalid timestamp data (length 3)"),
    ("d8 ff" + "00" * 16, ValueError, "invalid timestamp data (length 16)"),
    ("c9 00 00 00 0d ff" + "00" * 13, ValueError, "invalid timestamp data (length 13)"),
    ("d7 ff ee 6b 28 00 00 00 00 00", ValueError,
     "nanoseconds must be a non-negative integer not greater than 999999999."),
    ("c7 0c ff ff ff ff ff 00 00 00 00 00 00 00 00", ValueError,
     "nanoseconds must be a non-negative integer not greater than 999999999."),
]


@pytest.mark.parametrize("hexdata, exc, message", BAD_TIMESTAMPS)
@pytest.mark.parametrize("mode", [0, 1, 2, 3])
def test_bad_timestamps_in_every_mode(hexdata, exc, message, mode):
    data = h(hexdata)
    with pytest.raises(exc) as err:
        unpackb(data, timestamp=mode)
    assert str(err.value) == message
    up = Unpacker(timestamp=mode)
    up.feed(b"\x92" + data + b"\x01")
    with pytest.raises(exc):
        up.unpack()
    # skip() does not look inside extension data
    up = Unpacker(timestamp=mode)
    up.feed(data)
    assert up.skip() is None


@pytest.mark.parametrize("seconds", [2**63 - 1, -(2**63)])
def test_extreme_timestamps_in_datetime_mode(seconds):
    data = b"\xc7\x0c\xff" + bytes(4) + seconds.to_bytes(8, "big", signed=True)
    assert unpackb(data) == Timestamp(seconds, 0)
    assert unpackb(data, timestamp=2) == seconds * 10**9
    with pytest.raises(OverflowError):
        unpackb(data, timestamp=3)


def test_datetime_mode_edges_of_the_range():
    first = b"\xc7\x0c\xff" + bytes(4) + (-62135596800).to_bytes(8, "big", signed=True)
    assert unpackb(first, timestamp=3) == datetime.datetime(1, 1, 1, tzinfo=datetime.timezone.utc)
    with pytest.raises(OverflowError):
        unpackb(b"\xc7\x0c\xff" + bytes(4) + (-62135596801).to_bytes(8, "big", signed=True),
                timestamp=3)


@pytest.mark.parametrize("header", ["c9 ff ff ff ff", "c9 7f ff ff ff", "c8 ff ff"])
def test_huge_ext_lengths(header, stays_small):
    data = h(header) + b"\x05" + b"x" * 64
    with pytest.raises(ValueError, match=INCOMPLETE):
        unpackb(data)
    up = Unpacker(max_buffer_size=0, max_ext_len=2**40)
    up.feed(data)
    with pytest.raises(OutOfData):
        up.unpack()
    # The body is checked against the limit once it is all there.
    up = Unpacker(max_ext_len=10)
    up.feed(h("c7 0b 05") + b"y" * 11)
    with pytest.raises(ValueError, match=r"^12 exceeds max_ext_len\(10\)$"):
        up.unpack()


INVALID_UTF8 = [
    b"\xff",  # never valid
    b"\xc3",  # cut short
    b"\xc0\xaf",  # overlong
    b"\xed\xa0\x80",  # surrogate
    b"\xf4\x90\x80\x80",  # beyond U+10FFFF
    b"ab\x80cd",  # stray continuation
    b"\xe0\x80\xaf",  # overlong, three bytes
    b"\xf0\x80\x80\xaf",  # overlong, four bytes
    b"\xf5\x80\x80\x80",  # a lead byte past U+10FFFF
    b"\xe2\x82",  # three bytes cut short
    b"\xf0\x9f\x99",  # four bytes cut short
    b"\xe2\x28\xa1",  # no continuation where one is due
    b"\xc3\xa9\xff",  # valid, then not
]
ERRORS = [
    (None, UnicodeDecodeError),
    ("strict", UnicodeDecodeError),
    ("replace", "replace"),
    ("ignore", "ignore"),
    ("surrogateescape", "surrogateescape"),
    ("backslashreplace", "backslashreplace"),
    (b"replace", "replace"),
    (bytearray(b"ignore"), "ignore"),
    ("no-such-handler", LookupError),
]


@pytest.mark.parametrize("raw_text", INVALID_UTF8)
@pytest.mark.parametrize("errors, outcome", ERRORS, ids=[repr(e[0]) for e in ERRORS])
def test_invalid_utf8_with_every_error_mode(raw_text, errors, outcome):
    packed = bytes((0xA0 | len(raw_text),)) + raw_text
    as_key = b"\x81" + packed + b"\x01"
    up = Unpacker(unicode_errors=errors)
    up.feed(packed + as_key)
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            unpackb(packed, unicode_errors=errors)
        with pytest.raises(outcome):
            up.unpack()
        return
    want = raw_text.decode("utf-8", outcome)
    assert unpackb(packed, unicode_errors=errors) == want
    assert up.unpack() == want
    assert up.unpack() == {want: 1}
    assert unpackb(packed, raw=True, unicode_errors=errors) == raw_text


# Pieces at the edges of each sequence length, of the overlong and surrogate
# ranges and of U+10FFFF, plus stray and cut-short bytes.
UTF8_PIECES = [b"a", b"\x7f", b"\xc2\x80", b"\xdf\xbf", b"\xc0\x80", b"\xc1\xbf",
               b"\xe0\xa0\x80", b"\xe0\x9f\xbf", b"\xed\x9f\xbf", b"\xed\xa0\x80",
               b"\xed\xbf\xbf", b"\xef\xbf\xbf", b"\xf0\x90\x80\x80", b"\xf0\x8f\xbf\xbf",
               b"\xf4\x8f\xbf\xbf", b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xff", b"\x80",
               b"\xc3", b"\xe2\x82", b"\xf0\x9f\x98", "\xff".encode(), "\u0100".encode()]


@pytest.mark.parametrize("errors", [None, "replace", "surrogateescape", "surrogatepass"])
def test_short_text_decodes_as_the_codec_does(errors):
    # Random text up to and just past the length the decoder handles itself,
    # as a value and as a map key, against bytes.decode.
    rng = random.Random(20261219)
    kw = {} if errors is None else {"unicode_errors": errors}
    for _ in range(1500):
        raw_text = b"".join(rng.choice(UTF8_PIECES) for _ in range(rng.randrange(1, 50)))
        raw_text = raw_text[: rng.choice([31, 127, 128, 129, 255])]
        packed = (bytes((0xA0 | len(raw_text),)) if len(raw_text) < 32 else bytes((0xD9, len(raw_text)))) + raw_text
        try:
            want = raw_text.decode("utf-8", errors or "strict")
        except UnicodeDecodeError:
            with pytest.raises(UnicodeDecodeError):
                unpackb(packed, **kw)
            continue
        got = unpackb(b"\x92" + packed + packed, **kw)
        # str equality compares kinds too: one stored wider than it needs differs.
        assert got == [want, want], raw_text
        assert unpackb(b"\x81" + packed + b"\x01", **kw) == {want: 1}, raw_text


def test_hostile_batch_stays_small(stays_small):
    # Every case above, many times over, in one process.
    cases = [h(x) + b"\x00" * 8 for x in HUGE_HEADERS]
    cases += [nested(1025), h("92 01 c1"), EVERYTHING[:-3], b"\xa2\xff\xfe"]
    cases += [h(x) for x, _, _ in BAD_TIMESTAMPS]
    for _ in range(300):
        for data in cases:
            try:
                unpackb(data)
            except ValueError:
                pass
            up = Unpacker(max_buffer_size=4096)
            up.feed(data)
            try:
                up.unpack()
            except (ValueError, OutOfData):
                pass


# Packer inputs that lie about themselves.

class LyingDict(dict):
    def __len__(self):
        return 1

    def items(self):
        return [("a", 1), ("b", 2), ("c", 3)]


class ShortDict(dict):
    def __len__(self):
        return 3

    def items(self):
        return iter([("a", 1)])


class LongList(list):
    def __iter__(self):
        return iter([1, 2, 3, 4])


class BadPairs(dict):
    def items(self):
        return [("a", 1, 2)]


@pytest.mark.parametrize("obj", [LyingDict(), ShortDict(), LongList([1])],
                         ids=["more-pairs", "fewer-pairs", "more-items"])
def test_containers_whose_walk_disagrees_with_their_length(obj):
    # Either refused, or the output is one well-formed object.
    try:
        out = Packer().pack(obj)
    except (ValueError, RuntimeError, TypeError):
        return
    unpackb(out, strict_map_key=False)


def test_items_that_are_not_pairs():
    with pytest.raises(ValueError):
        Packer().pack(BadPairs(a=1))
    p = Packer()
    with pytest.raises(ValueError):
        p.pack_map_pairs([(1, 2, 3)])
    assert p.pack(1) == b"\x01"


def test_default_hook_that_returns_its_argument():
    obj = object()
    with pytest.raises(TypeError, match=r"^can not serialize 'object' object$"):
        Packer(default=lambda o: o).pack(obj)


def test_default_hook_that_builds_deeper_and_deeper():
    class Node:
        pass

    with pytest.raises(ValueError, match=r"^recursion limit exceeded\.$"):
        Packer(default=lambda o: [Node()]).pack(Node())


@pytest.mark.parametrize("seconds, days", [
    (-185542587273599, -2147483649),  # truncated days fit a C int; the borrow did not
    (-86400 * 1000000000 + 1, -1000000000),
    (86400 * 1000000000, 1000000000),
])
def test_datetime_mode_days_past_timedelta_range(seconds, days):
    data = b"\xc7\x0c\xff" + bytes(4) + seconds.to_bytes(8, "big", signed=True)
    with pytest.raises(OverflowError) as err:
        unpackb(data, timestamp=3)
    assert str(err.value) == f"days={days}; must have magnitude <= 999999999"


# Entries of the thread-state dict that are not ours.


class CollidesWith:
    """A key that hashes as `text` does and fails every comparison."""

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        raise ZeroDivisionError("compared")


@pytest.mark.parametrize("foreign", ["str", "capsule", "colliding-key"])
def test_thread_state_dict_entries_that_are_not_ours(foreign, thread_state_dict):
    # Code with the C API may put anything under our keys, or beside them:
    # the calls then work in memory of their own, leave no exception set and
    # leave the entries alone.
    keys = ["varnoth._cvarnoth.key_cache", "varnoth.packb"]
    entries = {
        "str": {k: "not ours" for k in keys},
        "capsule": {k: datetime.datetime_CAPI for k in keys},  # a capsule of another name
        "colliding-key": {CollidesWith(k): 1 for k in keys},
    }[foreign]
    data = h("82 a3 6b 65 79 01 a1 6b 92 01 a1 76")
    value = {"key": [7, "v" * 40]}
    got = []

    def body():
        state = thread_state_dict()
        state.update(entries)
        before = list(state.items())
        for _ in range(3):  # the first call finds the entry; later ones too
            got.append((unpackb(data), packb(value)))
        got.append(list(state.items()) == before)

    t = threading.Thread(target=body)  # a thread whose calls have not yet looked
    t.start()
    t.join()
    assert got == [({"key": 1, "k": [1, "v"]}, reference.pack(value))] * 3 + [True]
