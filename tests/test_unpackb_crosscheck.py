# tests/test_unpackb_crosscheck.py: unpackb against an independent encoder and decoder (msgspec).
import datetime

import pytest

msgspec = pytest.importorskip("msgspec")
from hypothesis import given, settings, strategies as st  # noqa: E402

from varnoth import ExtType  # noqa: E402
from varnoth._cvarnoth import unpackb  # noqa: E402

UTC = datetime.timezone.utc
Ext = msgspec.msgpack.Ext

# Debian's hypothesis builds a large character table for a bare st.text(),
# which leaves the test process a quarter of a gigabyte larger.
text = st.text(st.characters(max_codepoint=0x10FFFF, exclude_categories=["Cs"]))
scalars = (
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**63), max_value=2**64 - 1)
    | st.floats(allow_nan=False)
    | text
    | st.binary()
)
keys = text | st.binary()
values = st.recursive(
    scalars,
    lambda inner: st.lists(inner) | st.dictionaries(keys, inner),
    max_leaves=60,
)


@settings(max_examples=400, deadline=None)
@given(values)
def test_round_trip_of_msgspec_encoding(value):
    assert unpackb(msgspec.msgpack.encode(value)) == value


@settings(max_examples=200, deadline=None)
@given(st.lists(st.integers(-128, 127).filter(lambda c: c != -1).flatmap(
    lambda code: st.binary(max_size=300).map(lambda data: Ext(code, data)))))
def test_ext_values(exts):
    got = unpackb(msgspec.msgpack.encode(exts))
    assert got == [ExtType(e.code, e.data) for e in exts]


@settings(max_examples=200, deadline=None)
@given(st.datetimes(timezones=st.just(UTC)))
def test_timestamps_match_msgspec_datetimes(moment):
    data = msgspec.msgpack.encode(moment)
    assert unpackb(data, timestamp=3) == moment
    assert unpackb(data, timestamp=2) == (
        (moment - datetime.datetime(1970, 1, 1, tzinfo=UTC)) // datetime.timedelta(microseconds=1)
    ) * 1000


def as_msgspec(obj):
    # Our ExtType values, at any depth, as msgspec's Ext, so that both sides
    # re-encode to the same bytes.
    if isinstance(obj, ExtType):
        return Ext(obj.code, obj.data)
    if isinstance(obj, list):
        return [as_msgspec(item) for item in obj]
    if isinstance(obj, tuple):
        return tuple(as_msgspec(item) for item in obj)
    if isinstance(obj, dict):
        return {as_msgspec(k): as_msgspec(v) for k, v in obj.items()}
    return obj


def reencode(obj):
    return msgspec.msgpack.encode(obj)


@settings(max_examples=2000, deadline=None)
@given(st.binary(max_size=64))
def test_accepts_whatever_msgspec_accepts(data):
    # Arbitrary bytes: when msgspec decodes them to plain values, so do we,
    # to the same values (compared through msgspec's encoding, so NaN works).
    try:
        theirs = msgspec.msgpack.decode(data)
    except (msgspec.DecodeError, ValueError, TypeError, OverflowError, RecursionError):
        return
    if b"\xff" in data:
        return  # timestamps (type -1) are compared above
    try:
        ours = unpackb(data, strict_map_key=False, use_list=True)
    except TypeError:
        # An array as a map key: msgspec makes it a tuple, as we do only
        # without lists.
        ours = unpackb(data, strict_map_key=False, use_list=False)
    assert reencode(as_msgspec(ours)) == reencode(theirs)
