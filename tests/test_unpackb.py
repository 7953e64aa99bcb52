# tests/test_unpackb.py: unpackb over every wire form, its options, hooks, limits, failures, key sharing and threads.
import array
import datetime
import gc
import struct
import sys
import sysconfig
import threading
import tracemalloc
import weakref

import pytest

import varnoth
from varnoth import ExtraData, ExtType, FormatError, StackError, Timestamp
from varnoth._cvarnoth import default_read_extended_type, unpackb

import reference

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

INCOMPLETE = "Unpack failed: incomplete input"


def h(text):
    return bytes.fromhex(text)


FORMS = [
    # ints
    ("00", 0),
    ("7f", 127),
    ("ff", -1),
    ("e0", -32),
    ("cc ff", 255),
    ("cd 01 00", 256),
    ("cd ff ff", 65535),
    ("ce ff ff ff ff", 4294967295),
    ("cf ff ff ff ff ff ff ff ff", 2**64 - 1),
    ("cf 00 00 00 00 00 00 00 01", 1),
    ("d0 80", -128),
    ("d0 7f", 127),
    ("d1 80 00", -32768),
    ("d2 80 00 00 00", -(2**31)),
    ("d3 80 00 00 00 00 00 00 00", -(2**63)),
    ("d3 7f ff ff ff ff ff ff ff", 2**63 - 1),
    # floats
    ("ca 3f c0 00 00", 1.5),
    ("ca 7f 80 00 00", float("inf")),
    ("cb 40 09 21 fb 54 44 2d 18", 3.141592653589793),
    ("cb 80 00 00 00 00 00 00 00", -0.0),
    # singletons
    ("c0", None),
    ("c2", False),
    ("c3", True),
    # str
    ("a0", ""),
    ("a3 61 62 63", "abc"),
    ("bf" + "61" * 31, "a" * 31),
    ("d9 00", ""),
    ("d9 03 61 62 63", "abc"),
    ("da 00 02 c3 a9", "é"),
    ("db 00 00 00 04 f0 9f 98 80", "\U0001f600"),
    # bin
    ("c4 00", b""),
    ("c4 02 00 ff", b"\x00\xff"),
    ("c5 00 01 41", b"A"),
    ("c6 00 00 00 01 41", b"A"),
    # arrays
    ("90", []),
    ("92 01 02", [1, 2]),
    ("dc 00 01 c0", [None]),
    ("dd 00 00 00 02 a1 61 c2", ["a", False]),
    ("91 91 91 90", [[[[]]]]),
    # maps
    ("80", {}),
    ("81 a1 61 01", {"a": 1}),
    ("82 a1 61 01 a1 61 02", {"a": 2}),  # a later equal key wins
    ("de 00 01 c4 01 6b 90", {b"k": []}),
    ("df 00 00 00 01 a1 78 81 a1 79 c0", {"x": {"y": None}}),
    # ext
    ("d4 05 41", ExtType(5, b"A")),
    ("d5 fb 41 42", ExtType(-5, b"AB")),
    ("d6 01 00 00 00 00", ExtType(1, b"\0" * 4)),
    ("d7 01" + "00" * 8, ExtType(1, b"\0" * 8)),
    ("d8 7f" + "00" * 16, ExtType(127, b"\0" * 16)),
    ("c7 00 80", ExtType(-128, b"")),
    ("c8 00 01 02 41", ExtType(2, b"A")),
    ("c9 00 00 00 01 02 41", ExtType(2, b"A")),
]


@pytest.mark.parametrize("hexdata, expected", FORMS, ids=[f[0][:20] for f in FORMS])
def test_forms(hexdata, expected):
    got = unpackb(h(hexdata))
    assert type(got) is type(expected)
    assert got == expected or (got != got and expected != expected)
    if isinstance(expected, float):
        assert struct.pack(">d", got) == struct.pack(">d", expected)


def test_long_strings_and_containers():
    text = "é" * 40000
    body = text.encode()
    assert unpackb(b"\xdb" + struct.pack(">I", len(body)) + body) == text
    ascii_text = "x" * 70000
    assert unpackb(b"\xdb" + struct.pack(">I", 70000) + ascii_text.encode()) == ascii_text
    items = b"".join(bytes([i % 128]) for i in range(70000))
    assert unpackb(b"\xdd" + struct.pack(">I", 70000) + items) == [i % 128 for i in range(70000)]
    pairs = b"".join(b"\xcd" + struct.pack(">H", i) + b"\xc0" for i in range(20000))
    got = unpackb(b"\xde" + struct.pack(">H", 20000) + pairs, strict_map_key=False)
    assert got == dict.fromkeys(range(20000))


def test_use_list_false_gives_tuples():
    assert unpackb(h("92 01 91 90"), use_list=False) == (1, ((),))
    assert unpackb(h("90"), use_list=False) == ()
    # a tuple is hashable, so an array can be a key
    assert unpackb(h("81 92 01 02 c3"), use_list=False, strict_map_key=False) == {(1, 2): True}


def test_array_key_unhashable_with_lists():
    with pytest.raises(TypeError, match="unhashable"):
        unpackb(h("81 92 01 02 c3"), strict_map_key=False)


def test_raw_gives_bytes():
    assert unpackb(h("82 a1 61 a2 c3 a9 c4 01 62 a0"), raw=True) == {b"a": b"\xc3\xa9", b"b": b""}


@pytest.mark.parametrize(
    "errors, expected",
    [("replace", "a\ufffd"), (b"ignore", "a"), (bytearray(b"surrogateescape"), "a\udcff")],
)
def test_unicode_errors(errors, expected):
    assert unpackb(h("a2 61 ff"), unicode_errors=errors) == expected
    # the same bytes as a key
    assert unpackb(h("81 a2 61 ff 01"), unicode_errors=errors) == {expected: 1}


def test_invalid_utf8_is_strict_by_default():
    with pytest.raises(UnicodeDecodeError):
        unpackb(h("a2 61 ff"))
    with pytest.raises(UnicodeDecodeError):
        unpackb(h("81 a2 61 ff 01"))


# Code points at the edges of each UTF-8 length and of each str kind.
EDGE_TEXT = ["\x7f\x80", "\xff", "\u0100", "\u07ff\u0800", "\ud7ff\ue000", "\uffff",
             "\U00010000", "\U0010ffff", "aé中🙂"]


@pytest.mark.parametrize("text", EDGE_TEXT, ids=ascii)
@pytest.mark.parametrize("pad", [0, 100, 200])  # short text and long
def test_text_decodes_to_the_interpreters_own_str(text, pad):
    s = "x" * pad + text
    body = s.encode()
    packed = b"\xda" + struct.pack(">H", len(body)) + body
    # Equal strs have the same kind: one stored wider than it needs differs.
    assert unpackb(packed) == s
    assert unpackb(b"\x81" + packed + b"\x01") == {s: 1}


@pytest.mark.parametrize(
    "value, exc",
    [("é", UnicodeEncodeError), (1, TypeError), (memoryview(b"strict"), TypeError)],
)
def test_unicode_errors_argument_types(value, exc):
    with pytest.raises(exc):
        unpackb(b"\xc0", unicode_errors=value)


@pytest.mark.parametrize("value", ["replace\x00junk", b"ignore\x00", bytearray(b"\x00strict")])
def test_unicode_errors_with_a_nul_is_refused(value):
    # as a C string it would silently name another handler
    message = "embedded null character" if isinstance(value, str) else "embedded null byte"
    with pytest.raises(ValueError, match=f"^{message}$"):
        unpackb(h("a2 61 ff"), unicode_errors=value)
    with pytest.raises(ValueError, match=f"^{message}$"):
        varnoth.Unpacker(unicode_errors=value)


# -- failures -----------------------------------------------------------------


ENCODINGS = [
    "cf ff ff ff ff ff ff ff ff",
    "cb 40 09 21 fb 54 44 2d 18",
    "d9 03 61 62 63",
    "db 00 00 00 01 61",
    "c6 00 00 00 01 41",
    "c9 00 00 00 01 02 41",
    "d8 7f" + "00" * 16,
    "dd 00 00 00 02 a1 61 c2",
    "df 00 00 00 01 a1 78 81 a1 79 c0",
    "93 01 92 02 03 81 a1 61 c0",
]


@pytest.mark.parametrize("hexdata", ENCODINGS)
def test_every_proper_prefix_is_incomplete(hexdata):
    data = h(hexdata)
    unpackb(data)
    # limits as for the whole input, so that only the missing bytes matter
    limits = {f"max_{k}_len": len(data) for k in ("str", "bin", "array", "map", "ext")}
    for cut in range(len(data)):
        with pytest.raises(ValueError) as info:
            unpackb(data[:cut], **limits)
        assert type(info.value) is ValueError
        assert str(info.value) == INCOMPLETE


def test_extra_data():
    with pytest.raises(ExtraData) as info:
        unpackb(b"\x01\x02")
    assert info.value.args == (1, b"\x02")
    assert info.value.unpacked == 1 and info.value.extra == b"\x02"
    with pytest.raises(ExtraData) as info:
        unpackb(h("92 01 02 c0 c1"))
    assert info.value.args == ([1, 2], b"\xc0\xc1")


SCALAR_FORMS = [h(x) for x, v in FORMS if not isinstance(v, (list, dict))]


def short_arrays():
    # each scalar form alone, then the forms fifteen at a time, then arrays
    # that turn to other items after some scalars
    yield from (b"\x91" + f for f in SCALAR_FORMS)
    for i in range(0, len(SCALAR_FORMS), 15):
        chunk = SCALAR_FORMS[i : i + 15]
        yield bytes([0x90 | len(chunk)]) + b"".join(chunk)
    for later in ["91 02", "80", "c1", "a2 c3 a9", "c4 01 41", "d4 05 41", "d9 02 c3 a9"]:
        yield h("93 a3 61 62 63 cd 01 00") + h(later)


def outcome(data, **kwargs):
    try:
        return [(type(x), repr(x)) for x in unpackb(data, **kwargs)]
    except Exception as e:
        return type(e), e.args


@pytest.mark.parametrize("data", list(short_arrays()), ids=lambda d: d[:12].hex())
def test_short_arrays_of_scalars_decode_as_the_walker_does(data):
    # An option sends the call through the walker.
    variants = [data, data + b"\xc0", data + h("a1 61")] + [data[:cut] for cut in range(len(data))]
    for variant in variants:
        assert outcome(variant) == outcome(variant, use_list=True)
    if type(outcome(data)) is list:
        got = unpackb(data)
        assert gc.is_tracked(got) and got is not unpackb(data)


def test_hooks_decode_short_arrays_while_the_thread_decodes():
    inner = h("93 01 a1 61 c0")
    ext = b"\xc7" + bytes([len(inner)]) + b"\x05" + inner
    got = unpackb(b"\x92" + ext + ext, ext_hook=lambda code, data: unpackb(data))
    assert got == [[1, "a", None]] * 2


@pytest.mark.parametrize("hexdata", ["c1", "92 01 c1", "81 c1 01", "81 a1 61 c1"])
def test_reserved_byte_is_format_error(hexdata):
    with pytest.raises(FormatError) as info:
        unpackb(h(hexdata))
    assert info.value.args == ()


def test_nesting_limit():
    ok = b"\x91" * 1024 + b"\x01"
    value = unpackb(ok)
    for _ in range(1024):
        value = value[0]
    assert value == 1
    assert unpackb(b"\x81\xa0" * 1023 + b"\x90") is not None
    for innermost in (b"\x01", b"\x90", b"\x80", b"\xdc\x00\x00"):
        with pytest.raises(StackError) as info:
            unpackb(b"\x91" * 1024 + b"\x91" + innermost)
        assert info.value.args == ()
    with pytest.raises(StackError):
        unpackb(b"\x91" * 1024 + b"\x90")
    with pytest.raises(StackError):
        unpackb(b"\x81\xa0" * 1024 + b"\x80")


def test_exception_classes_are_looked_up_at_raise_time(monkeypatch):
    import varnoth._cvarnoth as core

    class Mine(Exception):
        pass

    monkeypatch.setattr(core, "FormatError", Mine)
    with pytest.raises(Mine):
        unpackb(b"\xc1")


def test_empty_input():
    with pytest.raises(ValueError, match=INCOMPLETE):
        unpackb(b"")


# -- limits ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "hexdata, kwargs, message",
    [
        ("dd ff ff ff ff", {}, "4294967295 exceeds max_array_len(5)"),
        ("df ff ff ff ff", {}, "4294967295 exceeds max_map_len(2)"),
        ("a6 61 61 61 61 61 61", {"max_str_len": 5}, "6 exceeds max_str_len(5)"),
        ("a0", {"max_str_len": -2}, "0 exceeds max_str_len(-2)"),
        ("c4 02 00 00", {"max_bin_len": 1}, "2 exceeds max_bin_len(1)"),
        ("c4 00", {"max_bin_len": -2}, "0 exceeds max_bin_len(-2)"),
        ("93 01 02 03", {"max_array_len": 2}, "3 exceeds max_array_len(2)"),
        ("90", {"max_array_len": -2}, "0 exceeds max_array_len(-2)"),
        ("82 01 01 02 02", {"max_map_len": 1, "strict_map_key": False}, "2 exceeds max_map_len(1)"),
        ("c7 05 01 00 00 00 00 00", {"max_ext_len": 4}, "6 exceeds max_ext_len(4)"),
        ("d4 01 00", {"max_ext_len": 0}, "2 exceeds max_ext_len(0)"),
        ("d6 ff 00 00 00 01", {"max_ext_len": 3}, "5 exceeds max_ext_len(3)"),
        ("91 a2 61 62", {"max_str_len": 1}, "2 exceeds max_str_len(1)"),
    ],
)
def test_limits(hexdata, kwargs, message):
    with pytest.raises(ValueError) as info:
        unpackb(h(hexdata), **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "hexdata, kwargs",
    [
        ("a5 61 61 61 61 61", {"max_str_len": 5}),
        ("a0", {"max_str_len": 0}),
        ("c7 04 01 00 00 00 00", {"max_ext_len": 4}),
        ("92 01 02", {"max_array_len": 2}),
        ("90", {"max_array_len": 0}),
    ],
)
def test_limits_at_the_edge_pass(hexdata, kwargs):
    unpackb(h(hexdata), **kwargs)


def test_default_map_limit_is_half_the_input():
    # 11 bytes: five pairs pass, six are refused
    five = h("85 01 01 02 02 03 03 04 04 05 05")
    assert len(five) == 11
    assert len(unpackb(five, strict_map_key=False)) == 5
    with pytest.raises(ValueError, match=r"^6 exceeds max_map_len\(5\)$"):
        unpackb(h("86 01 01 02 02 03 03 04 04 05"), strict_map_key=False)


def test_str_limit_waits_for_the_body():
    # an announced 10-byte str with 3 bytes present is incomplete, not too long
    with pytest.raises(ValueError, match=INCOMPLETE):
        unpackb(h("d9 0a 61 62 63"), max_str_len=5)


# -- hooks ------------------------------------------------------------------------


def test_object_hook_and_pairs_hook():
    seen = []

    def hook(d):
        seen.append(d)
        return ("hooked", len(d))

    assert unpackb(h("82 a1 61 80 a1 62 01"), object_hook=hook) == ("hooked", 2)
    assert seen == [{}, {"a": ("hooked", 0), "b": 1}]
    pairs = unpackb(h("83 a1 61 01 a1 61 02 a0 80"), object_pairs_hook=lambda p: p)
    assert pairs == [("a", 1), ("a", 2), ("", [])]
    assert unpackb(h("80"), object_pairs_hook=tuple) == ()


def test_list_hook():
    calls = []

    def hook(seq):
        calls.append(type(seq))
        return len(seq)

    assert unpackb(h("92 90 91 01"), list_hook=hook) == 2
    assert calls == [list, list, list]
    assert unpackb(h("92 90 01"), list_hook=hook, use_list=False) == 2
    assert calls[-1] is tuple


def test_ext_hook():
    assert unpackb(h("d5 07 41 42"), ext_hook=lambda code, data: (code, data)) == (7, b"AB")
    assert unpackb(h("c7 00 80"), ext_hook=lambda *a: a) == (-128, b"")
    # a timestamp never reaches the hook
    assert unpackb(h("d6 ff 00 00 00 01"), ext_hook=lambda *a: a) == Timestamp(1, 0)


@pytest.mark.parametrize("hexdata", ["c7 00 05", "d6 ff 00 00 00 01"])
def test_ext_hook_none(hexdata):
    with pytest.raises(AssertionError, match="^u->ext_hook cannot be NULL$"):
        unpackb(h(hexdata), ext_hook=None)


def test_ext_hook_none_comes_before_the_ext_limit():
    with pytest.raises(AssertionError):
        unpackb(h("c7 05 01 00 00 00 00 00"), ext_hook=None, max_ext_len=0)


@pytest.mark.parametrize(
    "hook", ["object_hook", "object_pairs_hook", "list_hook", "ext_hook"]
)
def test_hook_exceptions_propagate_and_nothing_survives(hook):
    class Boom(Exception):
        pass

    class Box:
        pass

    boxes = []

    def keep(*args):
        box = Box()
        boxes.append(weakref.ref(box))
        return box

    def boom(*args):
        raise Boom

    hooks = {"list_hook": keep}
    if hook == "list_hook":
        hooks = {"object_hook": keep}
    hooks[hook] = boom
    # a finished inner container sits in the outer one when the hook fails
    data = h("93 91 01 81 a1 61 90 d4 05 00") if hook != "ext_hook" else h("92 91 01 d4 05 00")
    if hook == "list_hook":
        data = h("92 81 a1 61 01 90")
    with pytest.raises(Boom):
        unpackb(data, **hooks)
    gc.collect()
    assert boxes and all(r() is None for r in boxes)


def test_partial_objects_are_released_on_failure():
    class Box:
        pass

    refs = []

    def keep(x):
        box = Box()
        refs.append(weakref.ref(box))
        return box

    for tail in (b"\xc1", b"", b"\x91" * 1030, b"\xa2\xff\xff"):
        refs.clear()
        with pytest.raises(ValueError):
            unpackb(b"\x93\x90\x81\xa1k\x90" + tail, list_hook=keep)
        gc.collect()
        assert len(refs) == 2 and all(r() is None for r in refs)


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"object_hook": len, "object_pairs_hook": len}, TypeError,
         "object_pairs_hook and object_hook are mutually exclusive."),
        ({"object_hook": 1, "object_pairs_hook": 1}, TypeError,
         "object_pairs_hook and object_hook are mutually exclusive."),
        ({"object_hook": 1}, TypeError, "object_hook must be a callable."),
        ({"object_pairs_hook": 1}, TypeError, "object_pairs_hook must be a callable."),
        ({"list_hook": 1}, TypeError, "list_hook must be a callable."),
        ({"ext_hook": 1}, TypeError, "ext_hook must be a callable."),
        ({"timestamp": 4}, ValueError, "timestamp must be 0..3"),
        ({"timestamp": -1}, ValueError, "timestamp must be 0..3"),
        ({"list_hook": 1, "timestamp": 4}, TypeError, "list_hook must be a callable."),
    ],
)
def test_option_errors(kwargs, exc, message):
    with pytest.raises(exc) as info:
        unpackb(b"\x80", **kwargs)
    assert str(info.value) == message


def test_buffer_refusal_comes_before_option_errors():
    with pytest.raises(TypeError, match="bytes-like object is required"):
        unpackb(1, object_hook=1)


# -- strict_map_key ----------------------------------------------------------------


def test_strict_map_key():
    assert unpackb(h("82 a1 61 01 c4 01 62 02")) == {"a": 1, b"b": 2}
    with pytest.raises(ValueError) as info:
        unpackb(h("81 01 02"))
    assert str(info.value) == "int is not allowed for map key when strict_map_key=True"
    assert unpackb(h("81 01 02"), strict_map_key=False) == {1: 2}

    class S(str):
        pass

    with pytest.raises(ValueError, match="^S is not allowed for map key"):
        unpackb(h("81 d4 01 00 01"), ext_hook=lambda c, d: S("x"))
    with pytest.raises(ValueError, match="^NoneType is not allowed"):
        unpackb(h("81 c0 01"), object_pairs_hook=list)


# -- timestamps ----------------------------------------------------------------------


def ts32(sec):
    return b"\xd6\xff" + struct.pack(">I", sec)


def ts64(sec, ns):
    return b"\xd7\xff" + struct.pack(">Q", ns << 34 | sec)


def ts96(sec, ns):
    return b"\xc7\x0c\xff" + struct.pack(">Iq", ns, sec)


UTC = datetime.timezone.utc


@pytest.mark.parametrize(
    "data, mode, expected",
    [
        (ts32(1), 0, Timestamp(1, 0)),
        (ts32(2**32 - 1), 0, Timestamp(2**32 - 1, 0)),
        (ts64(2**34 - 1, 999999999), 0, Timestamp(2**34 - 1, 999999999)),
        (ts96(-1, 5), 0, Timestamp(-1, 5)),
        (ts96(-(2**63), 0), 0, Timestamp(-(2**63), 0)),
        (ts64(1, 500000000), 1, 1.5),
        (ts96(-2, 250000000), 1, -1.75),
        (ts32(7), 2, 7 * 10**9),
        (ts64(1, 999999999), 2, 1999999999),
        (ts96(-1, 1), 2, -999999999),
        (ts96(2**63 - 1, 999999999), 2, (2**63 - 1) * 10**9 + 999999999),
        (ts96(-(2**63), 0), 2, -(2**63) * 10**9),
        (ts32(0), 3, datetime.datetime(1970, 1, 1, tzinfo=UTC)),
        (ts96(-1, 0), 3, datetime.datetime(1969, 12, 31, 23, 59, 59, tzinfo=UTC)),
        (ts64(1, 999999), 3, datetime.datetime(1970, 1, 1, 0, 0, 1, 999, tzinfo=UTC)),
        (ts96(-1, 999999999), 3, datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)),
        (ts96(253402300799, 0), 3, datetime.datetime(9999, 12, 31, 23, 59, 59, tzinfo=UTC)),
    ],
)
def test_timestamp_modes(data, mode, expected):
    got = unpackb(data, timestamp=mode)
    assert type(got) is type(expected)
    assert got == expected
    if mode == 3:
        assert got.tzinfo is UTC


def test_timestamp_float_mode_matches_python_arithmetic():
    for sec, ns in [(1, 1), (123456789, 987654321), (-(2**40), 3), (2**53 + 1, 999999999)]:
        assert unpackb(ts96(sec, ns), timestamp=1) == float(ns) / 1000000000 + sec


@pytest.mark.parametrize(
    "data, exc, message",
    [
        (b"\xc7\x03\xff\x00\x00\x00", ValueError, "invalid timestamp data (length 3)"),
        (b"\xc7\x00\xff", ValueError, "invalid timestamp data (length 0)"),
        (b"\xd8\xff" + b"\0" * 16, ValueError, "invalid timestamp data (length 16)"),
        (ts64(0, 1000000000), ValueError,
         "nanoseconds must be a non-negative integer not greater than 999999999."),
        (ts96(0, 2**32 - 1), ValueError,
         "nanoseconds must be a non-negative integer not greater than 999999999."),
    ],
)
@pytest.mark.parametrize("mode", [0, 1, 2, 3])
def test_timestamp_errors(data, exc, message, mode):
    with pytest.raises(exc) as info:
        unpackb(data, timestamp=mode)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "sec, days",
    [(185542587187200, 2147483648), (-185542587273600, -2147483649), (2**63 - 1, 106751991167300)],
)
def test_timestamp_datetime_days_overflow(sec, days):
    with pytest.raises(OverflowError) as info:
        unpackb(ts96(sec, 0), timestamp=3)
    assert str(info.value) == f"days={days}; too large to convert to C int"


@pytest.mark.parametrize("sec", [185542587187199, -185542587273599, 253402300800])
def test_timestamp_datetime_out_of_range_propagates(sec):
    # within C int days, but beyond what datetime can hold
    with pytest.raises(OverflowError) as info:
        unpackb(ts96(sec, 0), timestamp=3)
    assert "too large to convert to C int" not in str(info.value)


# -- arguments and buffers --------------------------------------------------------------


def test_signature_and_docstring():
    doc = unpackb.__doc__
    first, rest = doc.split("\n", 1)
    assert first == (
        "unpackb(packed, *, object_hook=None, list_hook=None, bool use_list=True, "
        "bool raw=False, int timestamp=0, bool strict_map_key=True, unicode_errors=None, "
        "object_pairs_hook=None, ext_hook=ExtType, Py_ssize_t max_str_len=-1, "
        "Py_ssize_t max_bin_len=-1, Py_ssize_t max_array_len=-1, Py_ssize_t max_map_len=-1, "
        "Py_ssize_t max_ext_len=-1)"
    )
    assert rest == (
        "\nUnpack packed_bytes to object. Returns an unpacked object.\n\n"
        "Raises ``ExtraData`` when *packed* contains extra bytes.\n"
        "Raises ``ValueError`` when *packed* is incomplete.\n"
        "Raises ``FormatError`` when *packed* is not valid varnoth.\n"
        "Raises ``StackError`` when *packed* contains too nested.\n"
        "Other exceptions can be raised during unpacking.\n\n"
        "See :class:`Unpacker` for options.\n\n"
        "*max_xxx_len* options are configured automatically from ``len(packed)``."
    )
    assert unpackb.__module__ == "varnoth._cvarnoth"
    assert unpackb.__qualname__ == "unpackb"
    assert varnoth.unpackb is unpackb


def test_argument_binding():
    assert unpackb(packed=b"\x01") == 1
    with pytest.raises(TypeError, match="positional"):
        unpackb(b"\x01", None)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'packed'"):
        unpackb()
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        unpackb(b"\x01", bogus=1)
    with pytest.raises(TypeError, match="multiple values for argument 'packed'"):
        unpackb(b"\x01", packed=b"\x02")
    # keyword names that are equal but not the interned object
    assert unpackb(b"\x90", **{"".join(["use_", "list"]): False}) == ()


@pytest.mark.parametrize(
    "kwargs, exc",
    [
        ({"timestamp": 2**31}, OverflowError),
        ({"timestamp": "1"}, TypeError),
        ({"max_str_len": 2**63}, OverflowError),
        ({"max_str_len": 1.0}, TypeError),
        ({"max_map_len": "1"}, TypeError),
    ],
)
def test_argument_conversion_errors(kwargs, exc):
    with pytest.raises(exc):
        unpackb(b"\xc0", **kwargs)


def test_argument_conversions():
    class Index:
        def __index__(self):
            return 1

    class Int:
        def __int__(self):
            return 2

    class Falsy:
        def __bool__(self):
            return False

    assert unpackb(b"\x91\x01", use_list=Falsy()) == (1,)
    assert unpackb(ts32(2), timestamp=Index()) == 2.0
    # timestamp takes the integer conversion at both entry points: __int__
    # too, and a float truncated
    for mode, expected in [(1.9, 2.0), (Int(), 2_000_000_000)]:
        assert unpackb(ts32(2), timestamp=mode) == expected
        u = varnoth.Unpacker(timestamp=mode)
        u.feed(ts32(2))
        assert u.unpack() == expected
    with pytest.raises(ValueError, match=r"^2 exceeds max_array_len\(1\)$"):
        unpackb(b"\x92\x01\x02", max_array_len=Index())
    with pytest.raises(ZeroDivisionError):
        unpackb(b"\xc0", raw=type("Bad", (), {"__bool__": lambda self: 1 / 0})())


def test_buffer_kinds():
    data = h("92 a1 61 c4 01 62")
    expected = ["a", b"b"]
    assert unpackb(bytearray(data)) == expected
    assert unpackb(memoryview(data)) == expected
    assert unpackb(array.array("B", data)) == expected
    assert unpackb(array.array("b", data)) == expected
    doubled = bytes(b for c in data for b in (c, 0))
    assert unpackb(memoryview(doubled)[::2]) == expected
    assert unpackb(memoryview(data[::-1])[::-1]) == expected
    with pytest.raises(BufferError, match="^cannot unpack from multi-byte object$"):
        unpackb(memoryview(data).cast("H"))
    with pytest.raises(BufferError, match="^cannot unpack from multi-byte object$"):
        unpackb(array.array("h", [1]))
    with pytest.raises(TypeError):
        unpackb("\x01")


def test_bytearray_cannot_be_resized_by_a_hook():
    data = bytearray(h("92 91 01 02"))

    def hook(seq):
        with pytest.raises(BufferError):
            data.clear()
        return seq

    assert unpackb(data, list_hook=hook) == [[1], 2]


def test_default_read_extended_type():
    with pytest.raises(NotImplementedError) as info:
        default_read_extended_type(1, b"")
    assert str(info.value) == "Cannot decode extended type with typecode=1"
    with pytest.raises(NotImplementedError, match="typecode=-3$"):
        default_read_extended_type(data=b"x", typecode=-3)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'data'"):
        default_read_extended_type(1)
    with pytest.raises(TypeError, match=r"^default_read_extended_type\(\) missing 2 required "
                                        r"positional arguments: 'typecode' and 'data'$"):
        default_read_extended_type()
    # Python's own `%d` refusal, whose wording changed in 3.15.
    with pytest.raises(TypeError, match="%d.*real number|real number.*%d"):
        default_read_extended_type("x", b"")
    assert default_read_extended_type.__doc__ == "default_read_extended_type(typecode, data)"


# -- key sharing, memory and threads ---------------------------------------------------


def map_of(keys):
    """An array of one-key maps, {key: None} each."""
    return reference.pack([{key: None} for key in keys])


@pytest.mark.parametrize("key", ["id", "é-ключ", "k" * 31])
def test_equal_keys_share_one_object(key):
    maps = unpackb(map_of([key] * 50))
    keys = [next(iter(m)) for m in maps]
    assert keys[0] == key
    assert all(k is keys[0] for k in keys)


def test_keys_are_shared_across_calls_of_one_thread_only():
    data = b"\x81\xa9shared-01\xc0"
    (first,) = unpackb(data)
    (second,) = unpackb(data)
    assert first is second
    seen = []
    thread = threading.Thread(target=lambda: seen.extend(unpackb(data)))
    thread.start()
    thread.join()
    assert seen == [first]
    # another thread builds its own key (on GIL builds interning may still
    # return the one object)
    if FREE_THREADED:
        assert seen[0] is not first


def test_decoded_keys_stay_mortal():
    (key,) = unpackb(b"\x81\xa8fresh-01\xc0")
    # an immortal object reports a huge reference count
    assert sys.getrefcount(key) < 100


def test_memory_of_distinct_keys_is_returned():
    def batch(i):
        return map_of([f"k{i:03d}-{j:05d}" for j in range(2000)])

    def traced_blocks():
        return sum(s.count for s in tracemalloc.take_snapshot().statistics("filename"))

    batches = [batch(i) for i in range(30)]
    # Blocks, not bytes: on GIL builds a resize of the interpreter's table of
    # interned strings is one block of up to megabytes, and whether one falls
    # between two marks depends on how full the earlier tests left it.
    tracemalloc.start()
    try:
        marks = []
        for first in (0, 10, 20):
            for data in batches[first : first + 10]:
                unpackb(data)
            gc.collect()
            marks.append(traced_blocks())
    finally:
        tracemalloc.stop()
    # keeping the 20000 keys of the last two rounds would be 20000 more blocks
    assert marks[2] - marks[0] < 1_000, marks


@pytest.mark.parametrize(
    "header", ["dd ff ff ff ff", "df ff ff ff ff", "dc ff ff", "de ff ff"]
)
@pytest.mark.parametrize("kwargs", [{}, {"use_list": False}, {"object_pairs_hook": list}])
def test_huge_headers_preallocate_nothing(header, kwargs):
    limits = dict(max_array_len=2**40, max_map_len=2**40)
    tracemalloc.start()
    try:
        for nested in (1, 100):
            data = h(header) * nested + b"\x01"
            with pytest.raises(ValueError, match=INCOMPLETE):
                unpackb(data, strict_map_key=False, **limits, **kwargs)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 1_000_000


def test_threads_share_input():
    data = map_of([f"key{j % 40}" for j in range(3000)]) + b""
    payload = b"\x93" + data + b"\xcb" + struct.pack(">d", 2.5) + b"\xd6\xff\x00\x00\x00\x07"
    expected = unpackb(payload)
    n_threads = 8
    barrier = threading.Barrier(n_threads)
    failures = []

    def work():
        barrier.wait()
        for _ in range(30):
            got = unpackb(payload)
            if got != expected:
                failures.append(got)
            try:
                unpackb(payload[:-1])
            except ValueError as exc:
                if str(exc) != INCOMPLETE:
                    failures.append(exc)

    threads = [threading.Thread(target=work) for _ in range(n_threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_threads_rewriting_a_bytearray_never_poison_later_calls():
    # Two 40-byte strs that share a cache slot: a call on a bytearray that
    # another thread flips between them may return either (or garbage), but
    # what it leaves in the cache must keep decoding immutable input right.
    x, y = b"k" * 40, b"k~" + b"k" * 38
    filler = reference.pack("ab") * 66  # str values are looked up in the cache after a few dozen

    def as_key(s):
        return b"\x81\xd9\x28" + s + b"\x01"

    def as_value(s):
        return b"\xdc\x00\x43" + filler + b"\xd9\x28" + s

    stop = threading.Event()
    barrier = threading.Barrier(2)
    failures = []
    for form, pick in ((as_key, lambda got: next(iter(got))), (as_value, lambda got: got[-1])):
        buf = bytearray(form(x))
        at = len(buf) - 40 + 1 if form is as_value else 4  # the byte x and y differ in

        def flip():
            barrier.wait()
            while not stop.is_set():
                buf[at] = 0x7E
                buf[at] = 0x6B

        flipper = threading.Thread(target=flip)
        flipper.start()
        barrier.wait()
        try:
            for n in range(20_000):
                unpackb(buf)
                want = x if n & 1 else y
                got = pick(unpackb(form(want)))
                if got != want.decode():
                    failures.append((form.__name__, n, got))
                    break
        finally:
            stop.set()
            flipper.join()
            stop.clear()
    assert failures == []


# -- recursion and small stacks ---------------------------------------------------------

RECURSING_HOOKS = [
    ("object_hook", b"\x81\xa1k\x01"),
    ("object_pairs_hook", b"\x81\xa1k\x01"),
    ("list_hook", b"\x91\x01"),
    ("ext_hook", b"\xd4\x05\x00"),
]


@pytest.mark.parametrize("hook_name, data", RECURSING_HOOKS, ids=[r[0] for r in RECURSING_HOOKS])
def test_hooks_that_call_unpackb_recursively_end_in_recursion_error(hook_name, data):
    def hook(*args):
        return unpackb(data, **{hook_name: hook})

    with pytest.raises(RecursionError):
        unpackb(data, **{hook_name: hook})
    # the thread's decoder is free again and its key cache intact
    assert unpackb(b"\x82\xa1k\x01\xa2kk\x92\xa1k\xa2kk") == {"k": 1, "kk": ["k", "kk"]}


def test_hooks_that_call_unpackb_decode_alongside_the_call_they_interrupt():
    # each ext value holds a packed map with the same keys as the outer ones
    inner = varnoth.packb({"alpha": 1, "beta": [2, "gamma"]})
    ext = b"\xc7" + bytes([len(inner)]) + b"\x05" + inner
    data = b"\x93" + (b"\x82\xa5alpha" + ext + b"\xa4beta\x92\xa5gamma" + ext) * 3

    def hook(code, payload):
        return unpackb(payload, ext_hook=hook)

    value = {"alpha": 1, "beta": [2, "gamma"]}
    got = unpackb(data, ext_hook=hook)
    assert got == [{"alpha": value, "beta": ["gamma", value]}] * 3
    assert next(iter(got[0])) is next(iter(got[0]["alpha"]))  # one key cache per thread


@pytest.mark.parametrize("nested", [False, True], ids=["outer-call", "nested-call"])
def test_a_hook_that_drops_the_threads_decoder_from_its_state_dict(nested, thread_state_dict):
    # The calls still decoding with the thread's block keep it until the last
    # of them ends, then free it; later calls make a new one.
    get_dict = thread_state_dict
    key = "varnoth._cvarnoth.key_cache"
    assert unpackb(b"\x81\xa3key\x01") == {"key": 1}
    assert key in get_dict()

    def drop(obj):
        get_dict().pop(key, None)
        # a call from the hook once the block has gone decodes with a new one
        return [obj, unpackb(b"\x81\xa3key\x02", object_hook=dict)]

    def ext_hook(code, payload):
        return unpackb(payload, object_hook=drop)

    inner = varnoth.packb([{"key": 3}, {"other": "x" * 20}])
    if nested:
        data = varnoth.packb([{"key": 4}, ExtType(5, inner), {"key": 5}, "y" * 30])
        got = unpackb(data, ext_hook=ext_hook, object_hook=dict)
        made = [[{"key": 3}, {"key": 2}], [{"other": "x" * 20}, {"key": 2}]]
        assert got == [{"key": 4}, made, {"key": 5}, "y" * 30]
    else:
        got = unpackb(inner, object_hook=drop)
        assert got == [[{"key": 3}, {"key": 2}], [{"other": "x" * 20}, {"key": 2}]]
    assert unpackb(b"\x82\xa3key\x06\xa5other\xa1z") == {"key": 6, "other": "z"}
    assert key in get_dict()


def ext5(payload):
    return reference.pack(ExtType(5, payload))


@pytest.mark.parametrize("depth", [7, 8, 9, 300, 1023, 1024])
def test_hooks_decode_payloads_that_nest_deep(depth):
    # A nested call's frames grow as its payload nests, keeping the open
    # ones; each level below opens `depth` containers (alternating arrays and
    # maps) around the ext value that holds the next level, four levels deep.
    def opened(inner, depth):
        return b"".join(b"\x91" if i % 2 == 0 else b"\x81\xa1k" for i in range(depth)) + inner

    def check(value, depth, levels):
        # iteratively: the value nests deeper than == may recurse
        for i in range(depth * levels):
            if i % depth % 2 == 0:
                assert type(value) is list and len(value) == 1
                value = value[0]
            else:
                assert type(value) is dict and list(value) == ["k"]
                value = value["k"]
        assert value == 1

    data = b"\x01"
    for _ in range(4):
        data = opened(ext5(data), depth)

    def hook(code, payload):
        return unpackb(payload, ext_hook=hook)

    check(unpackb(data, ext_hook=hook), depth, 4)
    # one level more is refused inside the hook's call, and the thread's
    # contexts are sound afterwards
    with pytest.raises(StackError):
        unpackb(ext5(opened(b"\x01", 1025)), ext_hook=hook)
    check(unpackb(data, ext_hook=hook), depth, 4)


def test_hooks_nest_calls_deeper_than_the_thread_keeps_contexts_for():
    # More calls at once than the thread keeps contexts for when they end:
    # the extra ones are given back, and later calls make them anew.
    data, expected = b"\x01", 1
    for level in range(9):
        data = reference.pack([level, {"k": str(level)}, ExtType(5, data)])
        expected = [level, {"k": str(level)}, expected]

    def hook(code, payload):
        return unpackb(payload, ext_hook=hook)

    for _ in range(3):
        assert unpackb(data, ext_hook=hook) == expected


@pytest.mark.parametrize("empty, made", [(b"\x90", list), (b"\x80", dict)])
@pytest.mark.parametrize("depth", [7, 8, 16, 40])
def test_a_nested_call_closes_an_empty_container_where_its_frames_grow(depth, empty, made):
    # The empty container is finished at once, right where the frames moved.
    payload = b"\x92" * depth + empty + b"\x01" * depth
    expected = made()
    for _ in range(depth):
        expected = [expected, 1]
    assert unpackb(ext5(payload), ext_hook=lambda code, data: unpackb(data)) == expected


@pytest.mark.parametrize("data", [b"\x91" * 1000 + b"\x01", b"\x91" * 1024 + b"\x01",
                                  b"\x81\xa1k" * 1024 + b"\x01"])
def test_a_thread_with_a_small_stack_decodes_deep_nesting(data):
    barrier = threading.Barrier(2)
    results = []

    def work():
        barrier.wait()
        try:
            results.append(unpackb(data))
        except BaseException as exc:  # reported below, not lost in the thread
            results.append(exc)

    try:
        old = threading.stack_size(56 * 1024)
    except ValueError:
        pytest.skip("this interpreter's threads need a larger stack")
    try:
        thread = threading.Thread(target=work)
        thread.start()
    finally:
        threading.stack_size(old)
    barrier.wait()
    thread.join(timeout=60)
    assert not thread.is_alive()
    (value,) = results
    depth = 0
    while isinstance(value, (list, dict)):
        value = value[0] if isinstance(value, list) else value["k"]
        depth += 1
    assert (depth, value) == (data.count(data[0]), 1)


def test_threads_release_their_decoder_when_they_end():
    # each thread's context (with its key cache and a nested context kept
    # for reuse) is about 57 KB; it must go with the thread
    inner = varnoth.packb({"inner": 1})
    ext = b"\xc7" + bytes([len(inner)]) + b"\x05" + inner

    def ext_hook(code, payload):
        return unpackb(payload)

    def run_threads(n):
        barrier = threading.Barrier(n)

        def work(i):
            barrier.wait()
            key = f"key-{i:05d}".encode()
            unpackb(b"\x81" + bytes([0xA0 | len(key)]) + key + ext, ext_hook=ext_hook)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        assert not any(t.is_alive() for t in threads)

    run_threads(8)  # warm up the interpreter's own per-thread structures
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        run_threads(40)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 1_000_000


# -- resumption (through the streaming decoder, which runs the same steps) -------------

RESUMABLE = [f[0] for f in FORMS] + ENCODINGS + [
    "92 d9 03 61 62 63 c7 03 05 61 62 63",
    "81 a1 6b 93 cb 40 09 21 fb 54 44 2d 18 c4 01 00 d7 ff 00 00 00 01 00 00 00 02",
]


# Containers start with as many slots as the bytes at hand could fill and grow
# as items arrive: in a stream that growth is exercised at every split.
GROWING = (
    "93 dc 00 14" + "a1 61" * 20 + "91 90"
    + "de 00 12" + "".join(f"a2 6b {0x41 + i:02x} 91 c0" for i in range(18))
)


@pytest.mark.parametrize("kwargs", [{}, {"use_list": False}, {"object_pairs_hook": list}])
@pytest.mark.parametrize("hexdata", RESUMABLE + [GROWING])
def test_every_split_point_resumes_to_the_same_object(hexdata, kwargs):
    data = h(hexdata)
    expected = unpackb(data, **kwargs)
    for cut in range(len(data) + 1):
        for skip in (False, True):
            u = varnoth.Unpacker(**kwargs)
            u.feed(data[:cut])
            step = u.skip if skip else u.unpack
            if cut < len(data):
                with pytest.raises(varnoth.OutOfData):
                    step()
                u.feed(data[cut:])
            got = step()
            assert got is None if skip else got == expected
            assert u.tell() == len(data)


def test_threads_decode_a_bytearray_another_thread_rewrites():
    # Garbage in, but never a crash or an invalid object. The rewrites only
    # put in scalars, str headers and empty maps, so a call either fails with
    # a decoding error (ValueError: bad UTF-8, short input, a limit, extra
    # bytes) or an unhashable key (TypeError), or returns the top-level array.
    import random

    base = map_of([f"k{j % 7}" for j in range(300)]) + h("92 a5 68 c3 a9 6c 6f d9 03 61 62 63")
    buf = bytearray(b"\x92" + base)
    stop = threading.Event()
    barrier = threading.Barrier(5)
    errors = []

    def mutate():
        rng = random.Random(1)
        barrier.wait()
        while not stop.is_set():
            i = rng.randrange(len(buf))
            buf[i] = rng.choice((0x61, 0xC3, 0xFF, 0x80, 0xA3, buf[i]))

    def decode():
        barrier.wait()
        for _ in range(300):
            try:
                got = unpackb(buf, strict_map_key=False)
            except (ValueError, TypeError):
                continue
            except BaseException as exc:  # noqa: BLE001 - reported by the main thread
                errors.append(exc)
                continue
            if type(got) is not list or len(got) != 2:
                errors.append(got)
            repr(got)  # every str built must be a valid one

    threads = [threading.Thread(target=mutate)] + [threading.Thread(target=decode) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads[1:]:
        t.join()
    stop.set()
    threads[0].join()
    assert errors == []


@pytest.mark.parametrize(
    "hook, kwargs", [("list_hook", {}), ("list_hook", {"use_list": False}), ("object_pairs_hook", {})]
)
def test_hooks_that_walk_the_gc_never_see_unfinished_containers(hook, kwargs):
    def walk(obj):
        for o in gc.get_objects():
            if type(o) in (list, tuple):
                [type(x) for x in o]  # a container with empty slots would crash here
        return obj

    data = h("93 91 01 81 a1 61 90 92 80 90")
    expected = unpackb(data, **kwargs)
    assert gc.is_tracked(expected)
    assert unpackb(data, **{hook: walk}, **kwargs) == unpackb(data, **{hook: lambda o: o}, **kwargs)
    unpackb(b"\x90", use_list=False)
    assert not gc.is_tracked(())  # the shared empty tuple is left alone


@pytest.mark.parametrize("change", [list.clear, lambda o: o.extend(range(100)), lambda o: o.pop()])
def test_hook_changing_a_list_being_filled_leaves_a_valid_list(change):
    # [7, [], 3]: the hook of the inner list looks for the outer one, [7] so
    # far, through the collector; where it finds it (GIL builds keep it
    # visible), changing it must neither crash nor lose the items stored after.
    def hook(obj):
        for o in gc.get_objects():
            if type(o) is list and o is not obj and len(o) == 1 and o[0] == 7:
                change(o)
        return obj

    got = unpackb(h("93 07 90 03"), list_hook=hook)
    assert type(got) is list and got[-2:] == [[], 3]
    repr(got)


def test_repeated_short_values_share_one_object():
    items = ["Zürich", "ok", "x" * 48, "y" * 49, "", "a"]
    got = unpackb(reference.pack(items * 100))
    assert got == items * 100
    later = got[len(items) * 50 :]  # the first few dozen values are built directly
    for i in range(3):  # values of 2 to 48 bytes
        assert all(x is later[i] for x in later[i :: len(items)])


def test_unique_values_after_a_poor_window_still_decode():
    values = [f"v{i:06d}" for i in range(20000)] + ["same"] * 500
    assert unpackb(reference.pack(values)) == values


def test_repeated_non_ascii_values_among_unique_ones():
    # Unique ASCII values turn value lookups off; text that is not all ASCII
    # is still looked up on its own, and malformed text is never shared. The
    # windows go on from the thread's earlier calls, which may have left them
    # resting: 9,000 such values outlast a rest.
    n = 9000

    def stream(third):
        items = [reference.pack(f"v{i:06d}") + reference.pack("Zürich") + third(i) for i in range(n)]
        return h("dd") + struct.pack(">I", 3 * n) + b"".join(items)

    got = unpackb(stream(lambda i: reference.pack(f"w{i:06d}")))
    assert got == [v for i in range(n) for v in (f"v{i:06d}", "Zürich", f"w{i:06d}")]
    later = got[1::3][-100:]
    assert all(x is later[0] for x in later)
    got = unpackb(stream(lambda i: h("a3 61 ff 62")), unicode_errors="replace")
    assert got == [v for i in range(n) for v in (f"v{i:06d}", "Zürich", "a\ufffdb")]


def test_a_value_then_the_same_key():
    # the key reuses the cached value's str; on GIL builds it is interned on the way
    # values are cached after the first few dozen
    *_, value, mapping = unpackb(reference.pack(["ab"] * 64 + ["field0", {"field0": 1}]))
    (key,) = mapping
    assert value == key == "field0"
    if FREE_THREADED:
        assert key is value
    else:
        assert key is sys.intern(key)
