# tests/test_unpacker.py: the streaming decoder: construction, its input buffer, the reading methods.
#
# Threads sharing one Unpacker are in tests/test_threads.py.
import gc
import io
import pickle
import re
import struct
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import varnoth
import varnoth._cvarnoth as core
from varnoth import BufferFull, ExtType, FormatError, OutOfData, StackError, Timestamp
from varnoth._cvarnoth import Unpacker, unpackb

import reference

FEED_BUSY = "Unpacker.feed() cannot be called while unpacking is in progress"
READ_BYTES_BUSY = "Unpacker.read_bytes() cannot be called while unpacking is in progress"
INIT_BUSY = "Unpacker.__init__() cannot be called while unpacking is in progress"
RECURSIVE = "Unpacker cannot be called recursively while unpacking is in progress"
SWITCH = "Cannot switch unpacking methods while an object is incomplete"
NO_MORE_DATA = "No more data to unpack."


def exactly(message):
    return "^" + re.escape(message) + "$"


# --- test data: values of every kind, in wire forms drawn at random ---

# An explicit character range: for a bare text strategy Debian's hypothesis builds a large table.
text = st.text(st.characters(max_codepoint=0x10FFFF, exclude_categories=["Cs"]), max_size=40)

scalars = st.one_of(
    st.none(), st.booleans(), st.integers(-(2**63), 2**64 - 1), text, st.binary(max_size=40),
    st.floats(allow_nan=False), st.floats(width=32, allow_nan=False),
    st.builds(ExtType, st.integers(0, 127), st.binary(max_size=20)),
    st.builds(Timestamp,
              st.one_of(st.integers(0, 2**32 - 1), st.integers(0, 2**34 - 1), st.integers(-(2**40), 2**40)),
              st.one_of(st.just(0), st.integers(0, 999_999_999))),
)
# Maps as pairs, so that a key may repeat.
values = st.recursive(
    scalars,
    lambda inner: st.lists(inner, max_size=6)
    | st.lists(st.tuples(text, inner), max_size=5).map(reference.Pairs),
    max_leaves=20,
)


@st.composite
def mp_object(draw):
    """One object's bytes, each item in a form drawn from all that can hold it."""
    return reference.pack(draw(values), choose=lambda forms: draw(st.sampled_from(forms)))


def split(data, cuts):
    """`data` cut at the given offsets (any order, repeats allowed)."""
    points = [0, *sorted(cuts), len(data)]
    return [data[a:b] for a, b in zip(points, points[1:])]


def drain(unpacker, mode):
    """Everything `unpacker` yields now, with tell() after each object."""
    out = []
    if mode == "iter":
        for obj in unpacker:
            out.append((obj, unpacker.tell()))
        return out
    method = {"unpack": unpacker.unpack, "skip": unpacker.skip}[mode]
    while True:
        try:
            obj = method()
        except OutOfData:
            return out
        out.append((obj, unpacker.tell()))


def expected_stream(encodings, mode):
    out, pos = [], 0
    for enc in encodings:
        pos += len(enc)
        out.append((None if mode == "skip" else unpackb(enc), pos))
    return out


# --- streaming equals one-shot ---


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    encodings=st.lists(mp_object(), min_size=1, max_size=6),
    data=st.data(),
    mode=st.sampled_from(["unpack", "iter", "skip"]),
)
def test_streaming_in_random_chunks_equals_one_shot(encodings, data, mode):
    stream = b"".join(encodings)
    cuts = data.draw(st.lists(st.integers(0, len(stream)), max_size=12))
    u = Unpacker()
    got = []
    for chunk in split(stream, cuts):
        u.feed(chunk)
        got += drain(u, mode)
    assert got == expected_stream(encodings, mode)


# Long arrays are read item by item while their items are numbers: columns
# of numbers in every wire form, with other items among them, nested, and
# cut anywhere.
numbers = st.one_of(st.integers(-(2**63), 2**64 - 1), st.integers(-40, 130), st.floats(),
                    st.floats(width=32))
columns = st.lists(st.one_of(numbers, numbers, numbers, values), min_size=15, max_size=70)


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(obj=st.one_of(columns, st.lists(columns, min_size=1, max_size=3)), data=st.data(),
       mode=st.sampled_from(["unpack", "skip"]), use_list=st.booleans())
def test_columns_of_numbers_whole_and_in_chunks(obj, data, mode, use_list):
    enc = reference.pack(obj, choose=lambda forms: data.draw(st.sampled_from(forms)))
    expected = reference.unpackb(enc, use_list=use_list)
    assert reference.same(unpackb(enc, use_list=use_list), expected)
    u = Unpacker(use_list=use_list)
    got = []
    for chunk in split(enc, data.draw(st.lists(st.integers(0, len(enc)), max_size=12))):
        u.feed(chunk)
        got += drain(u, mode)
    assert [pos for _, pos in got] == [len(enc)]
    assert got[0][0] is None if mode == "skip" else reference.same(got[0][0], expected)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(encodings=st.lists(mp_object(), min_size=1, max_size=8), data=st.data())
def test_each_object_read_its_own_way_in_random_chunks(encodings, data):
    # Every object starts from what the one before it left, whichever method
    # read that one: a partial object is resumed by the same method.
    methods = data.draw(st.lists(st.sampled_from(["unpack", "next", "skip", "read_bytes"]),
                                 min_size=len(encodings), max_size=len(encodings)))
    stream = b"".join(encodings)
    chunks = split(stream, data.draw(st.lists(st.integers(0, len(stream)), max_size=12)))
    u = Unpacker()
    fed = pos = 0
    for enc, method in zip(encodings, methods):
        while method == "read_bytes" and fed < pos + len(enc):
            fed += len(chunks[0])
            u.feed(chunks.pop(0))
        while True:
            try:
                got = {"unpack": u.unpack, "next": lambda: next(u), "skip": u.skip,
                       "read_bytes": lambda: u.read_bytes(len(enc))}[method]()
                break
            except (OutOfData, StopIteration):
                fed += len(chunks[0])
                u.feed(chunks.pop(0))
        assert got == (None if method == "skip" else enc if method == "read_bytes" else unpackb(enc))
        pos += len(enc)
        assert u.tell() == pos
    assert not chunks or not b"".join(chunks)


@settings(max_examples=100, deadline=None)
@given(encodings=st.lists(mp_object(), min_size=1, max_size=6), mode=st.sampled_from(["unpack", "skip"]))
def test_streaming_one_byte_at_a_time_equals_one_shot(encodings, mode):
    u = Unpacker()
    got = []
    for byte in b"".join(encodings):
        u.feed(bytes([byte]))
        got += drain(u, mode)
    assert got == expected_stream(encodings, mode)


@settings(max_examples=100, deadline=None)
@given(encodings=st.lists(mp_object(), min_size=1, max_size=6), read_size=st.integers(1, 64))
def test_streaming_from_a_file_equals_one_shot(encodings, read_size):
    u = Unpacker(io.BytesIO(b"".join(encodings)), read_size=read_size)
    assert drain(u, "iter") == expected_stream(encodings, "unpack")


@pytest.mark.skipif(not hasattr(varnoth, "packb"), reason="needs the Packer")
@settings(max_examples=100, deadline=None)
@given(
    objs=st.lists(
        st.recursive(
            st.none() | st.booleans() | st.integers(-(2**63), 2**64 - 1) | text | st.binary(),
            lambda inner: st.lists(inner, max_size=4) | st.dictionaries(text, inner, max_size=4),
            max_leaves=12,
        ),
        max_size=5,
    ),
    chunk=st.integers(1, 16),
)
def test_packed_objects_stream_back(objs, chunk):
    stream = b"".join(varnoth.packb(o) for o in objs)
    u = Unpacker()
    got = []
    for i in range(0, len(stream), chunk):
        u.feed(stream[i : i + chunk])
        got += list(u)
    assert got == objs


# --- construction ---


class Reads:
    """A file that serves `data` and records the size of every read."""

    def __init__(self, data=b"", step=None):
        self.data, self.step, self.asked = data, step, []

    def read(self, n):
        self.asked.append(n)
        take = n if self.step is None else min(n, self.step)
        out, self.data = self.data[:take], self.data[take:]
        return out


@pytest.mark.parametrize(
    "kwargs, read_size, array_limit, map_limit",
    [
        ({}, 1048576, 104857600, 52428800),
        ({"max_buffer_size": 0}, 1048576, 2147483647, 1073741823),
        ({"max_buffer_size": 1000}, 1000, 1000, 500),
        ({"max_buffer_size": 1001}, 1001, 1001, 500),
        ({"max_buffer_size": 1000, "read_size": 7}, 7, 1000, 500),
        ({"max_buffer_size": 1000, "max_array_len": 3, "max_map_len": 9}, 1000, 3, 9),
    ],
)
def test_defaults_and_derived_limits(kwargs, read_size, array_limit, map_limit):
    f = Reads()
    u = Unpacker(f, **kwargs)
    with pytest.raises(OutOfData):
        u.unpack()
    assert f.asked == [read_size]
    assert u.tell() == 0
    for header, limit, kind in [(b"\xdd", array_limit, "array"), (b"\xdf", map_limit, "map")]:
        u = Unpacker(**kwargs)
        u.feed(header + struct.pack(">I", limit + 1))
        with pytest.raises(ValueError, match=rf"^{limit + 1} exceeds max_{kind}_len\({limit}\)$"):
            u.unpack()


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"read_size": 10, "max_buffer_size": 5}, ValueError,
         "read_size should be less or equal to max_buffer_size"),
        ({"read_size": 2147483648, "max_buffer_size": 0}, ValueError,
         "read_size should be less or equal to max_buffer_size"),
        ({"max_buffer_size": -1}, ValueError, "read_size should be less or equal to max_buffer_size"),
        ({"read_size": -10, "max_buffer_size": -5}, MemoryError, "Unable to allocate internal buffer."),
        ({"read_size": -1}, MemoryError, "Unable to allocate internal buffer."),
        ({"file_like": object()}, AttributeError, None),
        ({"file_like": type("F", (), {"read": 3})()}, TypeError, "`file_like.read` must be a callable."),
        ({"object_hook": len, "object_pairs_hook": len}, TypeError,
         "object_pairs_hook and object_hook are mutually exclusive."),
        ({"object_hook": 1}, TypeError, "object_hook must be a callable."),
        ({"ext_hook": 1}, TypeError, "ext_hook must be a callable."),
        ({"timestamp": 4}, ValueError, "timestamp must be 0..3"),
        ({"timestamp": -1}, ValueError, "timestamp must be 0..3"),
        ({"timestamp": 2**31}, OverflowError, None),
        ({"timestamp": "1"}, TypeError, None),
        ({"read_size": 1.0}, TypeError, None),
        ({"max_str_len": 2**63}, OverflowError, None),
        ({"max_buffer_size": "big"}, TypeError, None),
        ({"unicode_errors": "ïgnore"}, UnicodeEncodeError, None),
        ({"unicode_errors": 1}, TypeError, None),
    ],
)
def test_construction_refused(kwargs, exc, message):
    with pytest.raises(exc) as info:
        Unpacker(**kwargs)
    if message is not None:
        assert str(info.value) == message


def test_argument_binding():
    Unpacker(None, 16)
    with pytest.raises(TypeError):
        Unpacker(None, 16, True)  # only file_like and read_size are positional
    with pytest.raises(TypeError):
        Unpacker(nonsense=1)


@pytest.mark.parametrize("errors", ["ignore", b"ignore", bytearray(b"ignore")])
def test_unicode_errors_forms(errors):
    u = Unpacker(unicode_errors=errors)
    u.feed(b"\xa3a\xffb")
    assert u.unpack() == "ab"


def test_unicode_errors_bytearray_is_copied():
    name = bytearray(b"replace")
    u = Unpacker(unicode_errors=name)
    name[:] = b"strict" * 1000  # moves the bytearray's storage
    u.feed(b"\xa2a\xff")
    assert u.unpack() == "a\ufffd"


def test_timestamp_option_takes_int_conversion():
    u = Unpacker(timestamp=1.9)  # truncated to 1: float seconds
    u.feed(b"\xd6\xff\x00\x00\x00\x05")
    assert u.unpack() == 5.0


def test_reinit_discards_data_and_pending_object():
    u = Unpacker()
    u.feed(b"\x93\x01\x02")
    with pytest.raises(OutOfData):
        u.unpack()
    assert u.tell() == 3
    u.__init__()
    assert u.tell() == 0
    with pytest.raises(OutOfData):
        u.unpack()
    u.feed(b"\xc3")
    assert u.skip() is None  # the pending list is gone, so skip() is not refused
    u.__init__(use_list=False)
    u.feed(b"\x92\x01\x02")
    assert u.unpack() == (1, 2)


def test_failed_reinit_never_uses_released_hooks_or_storage():
    class Hook:
        def __call__(self, obj):
            return "old"

    hook = Hook()
    alive = weakref.ref(hook)
    u = Unpacker(list_hook=hook, unicode_errors=bytearray(b"ignore"))
    u.feed(b"\x91\x01")
    del hook
    with pytest.raises(ValueError):
        u.__init__(read_size=10, max_buffer_size=5)  # fails after the hooks were replaced
    gc.collect()
    assert alive() is None
    u.feed(b"\x91\x01\xa2a\xff")  # the released storage is not written through
    assert u.unpack() == [1]
    assert isinstance(u.unpack(), str)


def test_failed_reinit_in_init_ctx_keeps_a_valid_error_handler():
    u = Unpacker(unicode_errors="ignore")
    with pytest.raises(TypeError):
        u.__init__(unicode_errors="replace", object_hook=1)
    gc.collect()
    u.feed(b"\xa2a\xff")
    assert u.unpack() in ("a", "a\ufffd")


def test_new_without_init():
    u = Unpacker.__new__(Unpacker)
    u.feed(b"")
    with pytest.raises(BufferFull):
        u.feed(b"\x01")
    with pytest.raises(OutOfData):
        u.unpack()
    assert u.read_bytes(3) == b""
    assert u.tell() == 0


def test_pickling_refused():
    u = Unpacker()
    message = "self.ctx cannot be converted to a Python object for pickling"
    for call in (lambda: pickle.dumps(u), u.__reduce__, lambda: u.__setstate__({})):
        with pytest.raises(TypeError, match=exactly(message)):
            call()
    with pytest.raises(TypeError):
        u.__setstate__()


def test_cycle_through_the_file_is_collected():
    class File:
        def read(self, n):
            return b""

    f = File()
    u = Unpacker(f)
    f.unpacker = u
    alive = weakref.ref(f)
    del f, u
    gc.collect()
    assert alive() is None


class Falsy:
    def __bool__(self):
        return False

    def read(self, n):
        raise AssertionError("a false file is never read")


class BadTruth(Falsy):
    def __bool__(self):
        raise ZeroDivisionError


class NoRead:
    pass


@pytest.mark.parametrize("new_file, exc", [(Falsy(), None), (BadTruth(), ZeroDivisionError),
                                            (NoRead(), AttributeError)])
def test_reinit_never_keeps_the_previous_files_reader(new_file, exc):
    old = Reads(b"\x01\x02")
    u = Unpacker(old)
    assert u.unpack() == 1
    if exc is None:
        u.__init__(new_file)
    else:
        with pytest.raises(exc):
            u.__init__(new_file)
    with pytest.raises(TypeError):  # reads through None, as a new Unpacker(new_file) would
        u.unpack()
    assert len(old.asked) == 1


@pytest.mark.parametrize(
    "chunks",
    [
        [b"\x92\xd4\x01x"],  # an ext in a half-built list
        [b"\x92", b"\xd4\x01x"],  # ... in one that grows from no slots
        [b"\x81\xd4\x01x"],  # ... as a pending map key
        [b"\x83\xa1a\x01\xa1b\xd4\x01x"],  # ... as a map value
    ],
)
@pytest.mark.parametrize("kwargs", [{}, {"use_list": False}, {"object_pairs_hook": list}])
def test_cycle_through_a_half_built_object_is_collected(chunks, kwargs):
    class Node:
        pass

    nodes = []

    def ext_hook(code, data):
        node = Node()
        node.unpacker = u  # refers back to the Unpacker that holds it
        nodes.append(weakref.ref(node))
        return node

    u = Unpacker(ext_hook=ext_hook, strict_map_key=False, **kwargs)
    for chunk in chunks:
        u.feed(chunk)
        with pytest.raises(OutOfData):
            u.unpack()
    repr(gc.get_referents(u))  # shows no container with empty slots
    del u
    gc.collect()
    assert len(nodes) == 1 and nodes[0]() is None


def test_subclass_with_finaliser():
    seen = []

    class Sub(Unpacker):
        def __del__(self):
            seen.append(self.tell())

    s = Sub()
    s.feed(b"\x01\x93")
    assert s.unpack() == 1
    with pytest.raises(OutOfData):
        s.unpack()  # leaves a pending list for destruction to release
    del s
    gc.collect()
    assert seen == [2]


def test_subclass_resurrected_by_its_finaliser_goes_on():
    kept = []

    class Sub(Unpacker):
        def __del__(self):
            kept.append(self)

    s = Sub(use_list=False)
    s.feed(b"\x93\x01")
    with pytest.raises(OutOfData):
        s.unpack()
    del s
    gc.collect()
    (s,) = kept
    kept.clear()
    s.feed(b"\x02\xa1x")
    assert s.unpack() == (1, 2, "x")
    ref = weakref.ref(s)
    del s
    gc.collect()
    assert ref() is None and kept == []  # the finaliser runs once


def test_feed_whose_exporter_gives_the_unpacker_a_file():
    # The exporter's Python code re-initialises the Unpacker with a file: the
    # feed is refused, and the file is read as usual.
    u = Unpacker()

    class Exporter:
        def __buffer__(self, flags):
            u.__init__(io.BytesIO(b"\x01"))
            return memoryview(b"\x02")

    with pytest.raises(AssertionError, match="file_like"):
        u.feed(Exporter())
    assert list(u) == [1]


def test_docstrings():
    assert Unpacker.__doc__.startswith(
        "Unpacker(file_like=None, Py_ssize_t read_size=0, *, bool use_list=True, bool raw=False, "
        "int timestamp=0, bool strict_map_key=True, object_hook=None, object_pairs_hook=None, "
        "list_hook=None, unicode_errors=None, Py_ssize_t max_buffer_size=0x6400000, "
        "ext_hook=ExtType, Py_ssize_t max_str_len=-1, Py_ssize_t max_bin_len=-1, "
        "Py_ssize_t max_array_len=-1, Py_ssize_t max_map_len=-1, Py_ssize_t max_ext_len=-1)\n"
    )
    tail = "\n\nRaises `OutOfData` when there are no more bytes to unpack."
    assert Unpacker.unpack.__doc__ == "Unpacker.unpack(self)\n\nUnpack one object" + tail
    assert Unpacker.skip.__doc__ == (
        "Unpacker.skip(self)\n\nRead and ignore one object, returning None" + tail)
    assert Unpacker.read_array_header.__doc__ == (
        "Unpacker.read_array_header(self)\n\n"
        "assuming the next object is an array, return its size n, such that\n"
        "the next n unpack() calls will iterate over its contents." + tail)
    assert Unpacker.read_map_header.__doc__ == (
        "Unpacker.read_map_header(self)\n\n"
        "assuming the next object is a map, return its size n, such that the\n"
        "next n * 2 unpack() calls will iterate over its key-value pairs." + tail)
    assert Unpacker.feed.__doc__ == (
        "Unpacker.feed(self, next_bytes)\n\nAppend `next_bytes` to internal buffer.")
    assert Unpacker.read_bytes.__doc__ == (
        "Unpacker.read_bytes(self, Py_ssize_t nbytes)\n\n"
        "Read a specified number of raw bytes from the stream")
    assert Unpacker.tell.__doc__ == (
        "Unpacker.tell(self)\n\n"
        "Returns the current position of the Unpacker in bytes, i.e., the\n"
        "number of bytes that were read from the input, also the starting\n"
        "position of the next object.")
    assert Unpacker.__qualname__ == "Unpacker" and Unpacker.__module__ == "varnoth._cvarnoth"


def test_default_ext_hook_is_ext_type():
    u = Unpacker()
    u.feed(b"\xd4\x05\x07")
    assert u.unpack() == ExtType(5, b"\x07")
    u = Unpacker(ext_hook=lambda code, data: (code, data))
    u.feed(b"\xd4\x05\x07\xd6\xff\x00\x00\x00\x01")
    assert u.unpack() == (5, b"\x07")
    assert u.unpack() == Timestamp(1, 0)


# --- the input buffer ---


def test_buffer_full_keeps_what_was_fed():
    u = Unpacker(max_buffer_size=10)
    u.feed(b"\x01" * 6)
    with pytest.raises(BufferFull):
        u.feed(b"\x02" * 5)
    assert u.read_bytes(100) == b"\x01" * 6


def test_consumed_bytes_make_room():
    u = Unpacker(max_buffer_size=10)
    u.feed(b"\x01\x02\x03\x04\x05\x06")
    assert [u.unpack() for _ in range(4)] == [1, 2, 3, 4]
    u.feed(b"\x07\x08\x09\x0a\x0b")  # 2 + 5 unconsumed: the two move to the front
    assert list(u) == [5, 6, 7, 8, 9, 10, 11]
    assert u.tell() == 11


@pytest.mark.parametrize(
    "feeds, full_at",
    [
        ([10, 60, 30], None),  # grows 4 -> 20 -> 100 (capped, not 140)
        ([10, 60, 31], 2),     # 101 unconsumed bytes
        ([100], None),
        ([101], 0),
        ([0, 0, 100, 0], None),
    ],
)
def test_growth_and_limit(feeds, full_at):
    u = Unpacker(read_size=4, max_buffer_size=100)
    total = 0
    for i, n in enumerate(feeds):
        if i == full_at:
            with pytest.raises(BufferFull):
                u.feed(b"\x00" * n)
            break
        u.feed(b"\x00" * n)
        total += n
    assert u.read_bytes(1000) == b"\x00" * total


@pytest.mark.parametrize(
    "chunk",
    [b"\x05", bytearray(b"\x05"), memoryview(b"\x00\x05")[1:], memoryview(b"\x05\x00\x00")[::2],
     memoryview(bytearray(b"\x05"))],
)
def test_feed_accepts_byte_buffers(chunk):
    u = Unpacker()
    u.feed(next_bytes=chunk)
    assert u.unpack() == 5


@pytest.mark.parametrize(
    "arg, exc",
    [(1, TypeError), ("text", TypeError), (memoryview(b"\x00\x00").cast("H"), BufferError)],
)
def test_feed_refuses_other_objects(arg, exc):
    u = Unpacker()
    with pytest.raises(exc):
        u.feed(arg)
    with pytest.raises(TypeError):
        u.feed()
    with pytest.raises(TypeError):
        u.feed(b"", b"")
    with pytest.raises(TypeError):
        u.feed(data=b"")


def test_feed_refused_with_a_file_until_it_ends():
    u = Unpacker(io.BytesIO(b"\x01"))
    with pytest.raises(AssertionError, match="^unpacker.feed\\(\\) is not be able to use with `file_like`.$"):
        u.feed(b"\x02")
    assert list(u) == [1]  # the file has ended now
    u.feed(b"\x02")
    assert u.unpack() == 2


def test_buffer_full_from_a_file():
    f = Reads(b"\xb4" + b"x" * 20, step=3)
    u = Unpacker(f, read_size=4, max_buffer_size=10, max_str_len=100)
    with pytest.raises(BufferFull):
        u.unpack()
    assert f.asked == [4, 4, 4, 2]  # nothing asked once 10 bytes are unconsumed
    assert len(f.data) == 10


def test_file_reads_never_exceed_the_room_left():
    f = Reads(b"\xb4" + b"x" * 20)
    u = Unpacker(f, read_size=8, max_buffer_size=12, max_str_len=100)
    with pytest.raises(BufferFull):
        u.unpack()
    assert f.asked == [8, 5]


@pytest.mark.parametrize("step", [None, 1, 2, 5])
def test_short_reads(step):
    data = b"".join([b"\x93\x01\xa3abc\xc3", b"\x81\xa1k\xcd\x01\x00", b"\xc0"])
    u = Unpacker(Reads(data, step=step), read_size=4)
    assert list(u) == [[1, "abc", True], {"k": 256}, None]
    assert u.tell() == len(data)


@pytest.mark.parametrize("end", [None, b"", bytearray()])
def test_false_read_result_ends_the_file(end):
    class File:
        def __init__(self):
            self.chunks = [b"\x01", end]

        def read(self, n):
            return self.chunks.pop(0)

    u = Unpacker(File())
    assert list(u) == [1]
    u.feed(b"\x02")  # file_like is None now
    assert list(u) == [2]


def test_read_returning_bytearray_is_refused():
    class File:
        def read(self, n):
            return bytearray(b"\x01")

    u = Unpacker(File())
    with pytest.raises(TypeError):
        u.unpack()


def test_read_exception_keeps_pending_object():
    class File:
        def __init__(self):
            self.chunks = [b"\x92\x01", OSError("disk"), b"\x02"]

        def read(self, n):
            chunk = self.chunks.pop(0)
            if isinstance(chunk, Exception):
                raise chunk
            return chunk

    u = Unpacker(File())
    with pytest.raises(OSError, match="disk"):
        u.unpack()
    assert u.tell() == 2
    assert u.unpack() == [1, 2]


def test_read_bytes_from_buffer():
    u = Unpacker()
    u.feed(b"\x01\x02\x03")
    assert u.read_bytes(0) == b""
    assert u.read_bytes(nbytes=5) == b"\x01\x02\x03"
    assert u.tell() == 3
    with pytest.raises(SystemError):
        u.read_bytes(-1)
    with pytest.raises(TypeError):
        u.read_bytes(1.0)
    assert u.tell() == 3


def test_read_bytes_then_file():
    f = Reads(b"\x04\x05\x06\x07")
    u = Unpacker(f, read_size=3)
    assert u.unpack() == 4  # buffers 04 05 06
    assert u.read_bytes(5) == b"\x05\x06\x07"
    assert f.asked == [3, 3]
    assert u.tell() == 4


def test_read_bytes_beyond_the_buffer_uses_file_read_now():
    class File:
        def __init__(self):
            self.asked = []

        def read(self, n):
            self.asked.append(n)
            return b"\x01\x02\x03" if len(self.asked) == 1 else b"F" * n

    f = File()
    u = Unpacker(f, max_buffer_size=3)
    assert u.unpack() == 1
    assert u.read_bytes(5) == b"\x02\x03FFF"  # not limited by max_buffer_size
    assert f.asked == [3, 3]
    assert u.tell() == 6


class Flaky:
    """A file whose reads return the given chunks in turn; an exception instance is raised."""

    def __init__(self, *chunks):
        self.chunks = list(chunks)

    def read(self, n):
        chunk = self.chunks.pop(0)
        if isinstance(chunk, Exception):
            raise chunk
        return chunk


@pytest.mark.parametrize("failure, exc", [(OSError("disk"), OSError), ("not bytes", TypeError)])
def test_read_bytes_keeps_the_buffered_bytes_when_the_file_fails(failure, exc):
    u = Unpacker(Flaky(b"\x01\x02\x03", failure, b"\x04\x05\x06"), read_size=3)
    assert u.unpack() == 1
    with pytest.raises(exc):
        u.read_bytes(5)
    assert u.tell() == 1
    assert u.read_bytes(5) == b"\x02\x03\x04\x05\x06"
    assert u.tell() == 6


# --- the reading methods ---


def test_typical_stream():
    u = Unpacker()
    u.feed(b"\x93\x01\x02")
    with pytest.raises(OutOfData) as info:
        u.unpack()
    assert info.value.args == (NO_MORE_DATA,)
    assert u.tell() == 3
    for refused in (u.skip, u.read_array_header, u.read_map_header, lambda: u.read_bytes(1)):
        with pytest.raises(ValueError, match=exactly(SWITCH)):
            refused()
    u.feed(b"\x03")
    assert u.unpack() == [1, 2, 3]
    assert u.tell() == 4


def test_pending_object_finished_by_iteration():
    u = Unpacker()
    u.feed(b"\x93\x01\x02")
    assert list(u) == []
    u.feed(b"\x03\x04")
    assert list(u) == [[1, 2, 3], 4]
    with pytest.raises(StopIteration) as info:
        next(u)
    assert info.value.args == (NO_MORE_DATA,)
    with pytest.raises(StopIteration):
        u.__next__()
    assert iter(u) is u


def test_headers_then_items():
    u = Unpacker()
    u.feed(b"\x92\x01\x02\x81\xa1a\xc2")
    assert u.read_array_header() == 2
    assert [u.unpack(), u.unpack()] == [1, 2]
    assert u.read_map_header() == 1
    assert [u.unpack(), u.unpack()] == ["a", False]
    assert u.tell() == 7


@pytest.mark.parametrize(
    "data, method, expected",
    [
        (b"\xdc\x01\x00", "read_array_header", 256),
        (b"\xdd\x00\x01\x00\x00", "read_array_header", 65536),
        (b"\xde\x00\x03", "read_map_header", 3),
        (b"\xdf\xff\xff\xff\xff", "read_map_header", 4294967295),
    ],
)
def test_header_widths(data, method, expected):
    u = Unpacker()
    u.feed(data)
    assert getattr(u, method)() == expected
    assert u.tell() == len(data)


def test_header_of_the_wrong_kind_consumes_nothing():
    u = Unpacker()
    u.feed(b"\x81\xa1a\x02")
    with pytest.raises(ValueError, match="^Unexpected type header on stream$"):
        u.read_array_header()
    assert u.tell() == 0
    assert u.unpack() == {"a": 2}


def test_incomplete_header_is_pending():
    u = Unpacker()
    u.feed(b"\xdc\x00")
    with pytest.raises(OutOfData):
        u.read_array_header()
    assert u.tell() == 0
    with pytest.raises(ValueError, match=exactly(SWITCH)):
        u.unpack()
    u.feed(b"\x02")
    assert u.read_array_header() == 2


def test_empty_unpacker_sets_nothing_pending():
    u = Unpacker()
    with pytest.raises(OutOfData):
        u.read_map_header()
    with pytest.raises(OutOfData):
        u.unpack()


def test_reserved_byte_stays_until_read_bytes():
    u = Unpacker()
    u.feed(b"\xc1\x07")
    for _ in range(2):
        with pytest.raises(FormatError):
            u.unpack()
    assert u.read_bytes(1) == b"\xc1"
    assert u.unpack() == 7


BROKEN = "Unpacker cannot continue after malformed data inside an object; call __init__() to reset it"


def test_reserved_byte_inside_an_object_breaks_the_unpacker():
    u = Unpacker()
    u.feed(b"\x92\x01\xc1")
    with pytest.raises(FormatError):
        u.unpack()
    assert u.tell() == 2  # the reserved byte is not consumed
    u.feed(b"\x05")  # feeding is still accepted
    for call in (u.unpack, u.skip, u.read_array_header, u.read_map_header, lambda: next(u),
                 lambda: u.read_bytes(1)):
        with pytest.raises(FormatError, match=exactly(BROKEN)):
            call()
    assert u.tell() == 2
    u.__init__()
    u.feed(b"\x05")
    assert u.unpack() == 5


# The rest of the object that failed is skipped, so the next call returns the
# object after it (7); tell() counts the whole failed object.
AFTER_FAILURE = [
    ({"max_str_len": 3}, b"\x92\xa4abcd\x05", ValueError),
    ({"max_str_len": 3}, b"\x92\xd9\x04abcd\x05", ValueError),
    # a key that fails after a pair of its map, then its value and more
    ({"max_str_len": 3}, b"\x92\x82\xa1a\x01\xa4abcd\x02\x03", ValueError),
    ({"object_hook": lambda d: 1 / 0}, bytes.fromhex("9281a1610102"), ZeroDivisionError),
    ({"list_hook": lambda lst: 1 / 0}, b"\x91\x91\x01", ZeroDivisionError),
    ({"ext_hook": lambda c, d: 1 / 0}, b"\xc7\x03\x01abc", ZeroDivisionError),
    ({"ext_hook": lambda c, d: 1 / 0}, b"\x82\xa1a\xd4\x01x\xa1b\x92\x01\x02", ZeroDivisionError),
    ({"max_array_len": 2}, b"\x92\xdc\x00\x03\x01\x02\x03\x04", ValueError),
    ({"max_map_len": 1}, b"\x91\x82\x01\x02\x03\x91\x04", ValueError),
    ({"strict_map_key": True}, b"\x81\x92\x01\x02\x03", ValueError),
    ({}, b"\x92" + b"\x91" * 1024 + b"\x01\xc3", StackError),
    ({}, b"\x91" * 1024 + b"\xdc\x00\x02" + b"\x81\xa1a\x02" * 2, StackError),
    # the skipped rest itself nests too deep: skipped all the same
    ({"max_str_len": 3}, b"\x92\xa4abcd" + b"\x91" * 1500 + b"\x01", ValueError),
]


@pytest.mark.parametrize("kwargs, data, exc", AFTER_FAILURE)
@pytest.mark.parametrize("feed", ["whole", "bytewise", "file"])
def test_failed_object_is_skipped_to_the_next(kwargs, data, exc, feed):
    stream = data + b"\x07"
    if feed == "file":
        u = Unpacker(io.BytesIO(stream), read_size=3, **kwargs)
        with pytest.raises(exc):
            u.unpack()
    elif feed == "whole":
        u = Unpacker(**kwargs)
        u.feed(stream)
        with pytest.raises(exc):
            u.unpack()
        assert u.tell() == len(data)  # skipped at once as far as it is buffered
    else:
        u = Unpacker(**kwargs)
        failed = False
        for byte in data:  # 07 is held back: the skip must wait for the rest
            u.feed(bytes([byte]))
            try:
                if not failed:
                    u.unpack()
                    raise AssertionError("no failure")
            except OutOfData:
                pass
            except exc:
                failed = True
        assert failed
        u.feed(b"\x07")
    assert u.unpack() == 7
    assert u.tell() == len(stream)


def test_skipping_the_rest_waits_for_its_bytes():
    u = Unpacker(max_str_len=3)
    u.feed(b"\x93\xa4abcd")
    with pytest.raises(ValueError):
        u.unpack()
    assert u.tell() == 6
    with pytest.raises(ValueError, match=exactly(SWITCH)):
        u.read_bytes(1)  # the failed array is as incomplete as a pending one
    u.feed(b"\x01")
    with pytest.raises(OutOfData):
        u.read_map_header()  # any reading method goes on skipping it
    assert u.tell() == 7
    u.feed(b"\xa1x\x81\xa1k\x02")
    assert u.read_map_header() == 1
    assert u.tell() == 10
    assert [u.unpack(), u.unpack()] == ["k", 2]


@pytest.mark.parametrize("later", [False, True])
def test_reserved_byte_in_the_skipped_rest_breaks_the_unpacker(later):
    u = Unpacker(max_str_len=3)
    rest = b"\xc1\x07"
    u.feed(b"\x92\xa4abcd" + (b"" if later else rest))
    with pytest.raises(ValueError, match="max_str_len"):
        u.unpack()
    if later:
        u.feed(rest)
        with pytest.raises(FormatError):
            u.unpack()
    with pytest.raises(FormatError, match=exactly(BROKEN)):
        u.unpack()
    assert u.tell() == 6


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    encodings=st.lists(mp_object(), min_size=1, max_size=8),
    data=st.data(),
    source=st.sampled_from(["feed", "file"]),
)
def test_stream_with_failures_equals_one_shot(encodings, data, source):
    # Hooks and limits that fail on some objects at any depth: each failure is
    # reported once, in place of its object, and the stream goes on after it.
    def list_hook(lst):
        if len(lst) == 3:
            raise KeyError("three")
        return lst

    def ext_hook(code, payload):
        if code % 3 == 0:
            raise LookupError("code")
        return ExtType(code, payload)

    kwargs = dict(list_hook=list_hook, ext_hook=ext_hook, max_str_len=12, max_bin_len=30,
                  max_array_len=5, max_map_len=4)
    expected, pos = [], 0
    for enc in encodings:
        pos += len(enc)
        try:
            expected.append((unpackb(enc, **kwargs), pos))
        except Exception as e:  # noqa: BLE001 - compared by type
            expected.append((type(e), None))  # the rest may not have arrived yet
    stream = b"".join(encodings)
    if source == "file":
        u = Unpacker(Reads(stream, step=data.draw(st.integers(1, 9))), read_size=9, **kwargs)
        chunks = []
    else:
        u = Unpacker(**kwargs)
        chunks = split(stream, data.draw(st.lists(st.integers(0, len(stream)), max_size=12)))
    got = []

    def drain():
        while True:
            try:
                got.append((u.unpack(), u.tell()))
            except OutOfData:
                return
            except Exception as e:  # noqa: BLE001
                got.append((type(e), None))

    for chunk in chunks:
        u.feed(chunk)
        drain()
    drain()
    assert got == expected
    assert u.tell() == len(stream)


def test_exception_classes_looked_up_when_raised(monkeypatch):
    class Mine(Exception):
        pass

    monkeypatch.setattr(core, "OutOfData", Mine)
    monkeypatch.setattr(core, "FormatError", Mine)
    u = Unpacker()
    with pytest.raises(Mine) as info:
        u.unpack()
    assert info.value.args == (NO_MORE_DATA,)
    u.feed(b"\xc1")
    with pytest.raises(Mine) as info:
        u.unpack()
    assert info.value.args == ()


@pytest.mark.parametrize(
    "action, exc, message",
    [
        (lambda u: u.unpack(), RuntimeError, RECURSIVE),
        (lambda u: next(u), RuntimeError, RECURSIVE),
        (lambda u: u.skip(), RuntimeError, RECURSIVE),
        (lambda u: u.read_array_header(), RuntimeError, RECURSIVE),
        (lambda u: u.feed(b"\x01"), RuntimeError, FEED_BUSY),
        (lambda u: u.read_bytes(1), RuntimeError, READ_BYTES_BUSY),
        (lambda u: u.__init__(), RuntimeError, INIT_BUSY),
    ],
)
def test_reentry_from_a_hook_is_refused(action, exc, message):
    seen = []

    def hook(obj):
        seen.append(u.tell())
        if len(seen) == 1:
            action(u)
        return "map"

    u = Unpacker(object_hook=hook)
    u.feed(b"\x01\x92\x80\x02\x03")
    assert u.unpack() == 1
    with pytest.raises(exc, match=exactly(message)):
        u.unpack()
    assert seen == [1]  # tell() works in the hook and shows the position before the step
    assert u.tell() == 4  # the failed list, skipped to its end
    assert u.unpack() == 3


def test_file_stream_cut_short():
    u = Unpacker(io.BytesIO(b"\x01\x92\x02"))
    assert u.unpack() == 1
    with pytest.raises(OutOfData):
        u.unpack()
    u.feed(b"\x03")  # the file has ended
    assert u.unpack() == [2, 3]


# --- hostile input ---


@pytest.mark.parametrize(
    "header, kwargs",
    [
        (b"\xdd\x06\x40\x00\x00", ""),  # array 32 of max_array_len (104857600) items
        (b"\xdd\x06\x40\x00\x00", "use_list=False"),
        (b"\xdf\x03\x20\x00\x00", "object_pairs_hook=list"),  # max_map_len pairs
        (b"\xdf\x03\x20\x00\x00", ""),
    ],
)
@pytest.mark.parametrize("chunk", [5000, 5])
def test_nested_huge_headers_keep_memory_small(header, kwargs, chunk):
    # Resident memory is measured on a run without tracemalloc, whose own
    # bookkeeping would dominate it.
    code = textwrap.dedent(f"""
        import tracemalloc
        from varnoth import Unpacker, OutOfData
        hostile = {header!r} * 1000

        def run():
            u = Unpacker({kwargs})
            for i in range(0, len(hostile), {chunk}):
                u.feed(hostile[i : i + {chunk}])
                try:
                    u.unpack()
                except OutOfData:
                    pass

        run()
        # The peak resident size of this process image (ru_maxrss would
        # include the parent's, as it survives exec).
        with open("/proc/self/status") as status:
            rss = next(int(l.split()[1]) for l in status if l.startswith("VmHWM:"))
        tracemalloc.start()
        run()
        print(tracemalloc.get_traced_memory()[1], rss)
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    peak, max_rss_kib = map(int, proc.stdout.split())
    assert peak < 64 * 2**20
    assert max_rss_kib < 256 * 2**10


# --- recursion and small stacks ---


@pytest.mark.parametrize(
    "setup",
    [
        # object_hook decodes with a new Unpacker: unpack() is a method call
        "def hook(d):\n    u = Unpacker(object_hook=hook)\n    u.feed(DATA)\n    return u.unpack()\n"
        "start = lambda: hook(None)",
        # list_hook iterates a new Unpacker: next() reaches the decoder directly
        "def hook(lst):\n    u = Unpacker(list_hook=hook)\n    u.feed(b'\\x91\\x01')\n"
        "    return next(iter(u))\nstart = lambda: hook(None)",
        # the file's read decodes from another file
        "class File:\n    def read(self, n):\n        Unpacker(File(), read_size=1).unpack()\n"
        "start = lambda: Unpacker(File(), read_size=1).unpack()",
    ],
)
def test_recursive_unpackers_end_in_recursion_error(setup):
    code = "from varnoth import Unpacker\nDATA = b'\\x81\\xa1k\\x01'\n" + setup + textwrap.dedent("""
        try:
            start()
        except RecursionError:
            print("RecursionError")
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "RecursionError"


def test_deep_nesting_on_a_small_thread_stack():
    # The Unpacker's frames live in the object, not on the C stack.
    code = textwrap.dedent("""
        import threading
        from varnoth import Unpacker
        out = []
        def run():
            u = Unpacker()
            u.feed(b"\\x91" * 1024 + b"\\x01")
            v = u.unpack()
            for _ in range(1024):
                v = v[0]
            out.append(v)
        try:
            threading.stack_size(57344)
        except ValueError:
            raise SystemExit("small stacks refused")
        t = threading.Thread(target=run)
        t.start()
        t.join()
        print(out)
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    if "small stacks refused" in proc.stderr:
        pytest.skip("this interpreter's threads need a larger stack")
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "[1]"


# --- threads ---


def test_feed_rechecks_after_a_python_buffer_export():
    # A feed whose exporter blocks lets another thread start a step; the feed
    # must not then move the block that step is reading.
    exporting, export_go = threading.Event(), threading.Event()
    stepping, step_go = threading.Event(), threading.Event()

    class Exporter:
        def __buffer__(self, flags):
            exporting.set()
            export_go.wait(30)
            return memoryview(b"\x02" * 2_000_000)  # would grow the block

    def hook(lst):
        stepping.set()
        step_go.wait(30)
        return lst

    u = Unpacker(list_hook=hook)
    u.feed(b"\x91\x01")
    fed, read = [], []

    def feeder():
        try:
            u.feed(Exporter())
        except RuntimeError as e:
            fed.append(str(e))

    a = threading.Thread(target=feeder)
    b = threading.Thread(target=lambda: read.append(u.unpack()))
    a.start()
    try:
        assert exporting.wait(30)
        b.start()
        assert stepping.wait(30)
        export_go.set()
        a.join(30)
    finally:
        export_go.set()
        step_go.set()
        a.join(30)
        b.join(30)
    assert fed == [FEED_BUSY]
    assert read == [[1]]
