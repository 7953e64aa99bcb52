# tests/test_ext.py: the value classes ExtType and Timestamp, and the exception classes.
import datetime
import pickle

import pytest

import varnoth
from varnoth.exceptions import (
    BufferFull,
    ExtraData,
    FormatError,
    OutOfData,
    StackError,
    UnpackException,
)
from varnoth.ext import ExtType, Timestamp

UTC = datetime.timezone.utc


@pytest.mark.parametrize("value", [Timestamp(1, 2), ExtType(1, b"ab")], ids=["timestamp", "ext"])
def test_init_again_leaves_the_value_alone(value):
    # A hashable value that changed would be lost in every dict and set
    # holding it.
    held = {value}
    before = repr(value)
    value.__init__(5, b"cd" if isinstance(value, ExtType) else 6)
    assert repr(value) == before
    assert value in held


class TestExtType:
    def test_is_an_immutable_pair(self):
        ext = ExtType(5, b"ab")
        assert ext == (5, b"ab")
        assert (ext.code, ext.data) == (5, b"ab")
        with pytest.raises(AttributeError):
            ext.code = 6

    @pytest.mark.parametrize(
        "code, data, error",
        [
            (128, b"", ValueError),
            (-129, b"", ValueError),
            ("1", b"", TypeError),
            (True, b"", TypeError),
            (1, "text", TypeError),
            (1, bytearray(b"x"), TypeError),
        ],
    )
    def test_checks_fields(self, code, data, error):
        with pytest.raises(error):
            ExtType(code, data)
        with pytest.raises(error):
            ExtType._make((code, data))
        with pytest.raises(error):
            ExtType(0, b"")._replace(code=code, data=data)

    def test_make_and_replace_build_ext_types(self):
        assert ExtType._make([5, b"x"]) == ExtType(5, b"x")
        replaced = ExtType(5, b"x")._replace(code=-128)
        assert type(replaced) is ExtType and replaced == (-128, b"x")
        with pytest.raises(TypeError):
            ExtType(5, b"x")._replace(kind=1)


class TestTimestamp:
    @pytest.mark.parametrize(
        "seconds, nanoseconds, error",
        [
            (0, -1, ValueError),
            (0, 10**9, ValueError),
            (1.5, 0, TypeError),
            (0, 1.0, TypeError),
            (True, 0, TypeError),
        ],
    )
    def test_checks_fields(self, seconds, nanoseconds, error):
        with pytest.raises(error):
            Timestamp(seconds, nanoseconds)

    def test_value_semantics(self):
        a, b = Timestamp(1, 2), Timestamp(1, 2)
        assert a == b and hash(a) == hash(b)
        assert Timestamp(1, 3) > a and Timestamp(0, 999_999_999) < a
        assert a != (1, 2)
        with pytest.raises(AttributeError):
            a.seconds = 3
        assert pickle.loads(pickle.dumps(a)) == a
        assert repr(a) == "Timestamp(seconds=1, nanoseconds=2)"

    @pytest.mark.parametrize("seconds", [2**63, -(2**63) - 1])
    def test_seconds_beyond_the_wire_raise_as_the_encoder_does(self, seconds):
        ts = Timestamp(seconds)
        with pytest.raises(OverflowError):
            varnoth.packb(ts)
        with pytest.raises(OverflowError):
            ts.to_bytes()

    @pytest.mark.parametrize(
        "value, error, text",
        [
            (float("inf"), OverflowError, "infinity"),
            (float("-inf"), OverflowError, "infinity"),
            (float("nan"), ValueError, "NaN"),
        ],
    )
    def test_from_unix_refuses_what_is_no_time(self, value, error, text):
        with pytest.raises(error, match=text):
            Timestamp.from_unix(value)

    @pytest.mark.parametrize(
        "seconds, nanoseconds, payload",
        [
            (0, 0, b"\x00\x00\x00\x00"),
            (2**32 - 1, 0, b"\xff\xff\xff\xff"),
            (2**32, 0, b"\x00\x00\x00\x01\x00\x00\x00\x00"),
            (0, 1, b"\x00\x00\x00\x04\x00\x00\x00\x00"),
            (2**34 - 1, 999_999_999, None),  # 64-bit layout
            (2**34, 0, b"\x00" * 4 + b"\x00\x00\x00\x04\x00\x00\x00\x00"),
            (-1, 0, b"\x00" * 4 + b"\xff" * 8),
        ],
    )
    def test_wire_layouts_round_trip(self, seconds, nanoseconds, payload):
        ts = Timestamp(seconds, nanoseconds)
        data = ts.to_bytes()
        if payload is not None:
            assert data == payload
        else:
            assert len(data) == 8
        assert Timestamp.from_bytes(data) == ts

    def test_from_bytes_refuses_other_lengths(self):
        with pytest.raises(ValueError):
            Timestamp.from_bytes(b"\x00" * 3)

    def test_conversions(self):
        ts = Timestamp(1, 500_000_000)
        assert ts.to_unix() == 1.5
        assert Timestamp.from_unix(1.5) == ts
        assert Timestamp.from_unix(-1.5) == Timestamp(-2, 500_000_000)
        assert ts.to_unix_nano() == 1_500_000_000
        assert Timestamp.from_unix_nano(-1) == Timestamp(-1, 999_999_999)
        dt = datetime.datetime(1969, 12, 31, 23, 59, 59, 999_999, tzinfo=UTC)
        assert Timestamp.from_datetime(dt) == Timestamp(-1, 999_999_000)
        assert Timestamp(-1, 999_999_999).to_datetime() == dt
        with pytest.raises(ValueError):
            Timestamp.from_datetime(datetime.datetime(2000, 1, 1))


class TestExceptions:
    def test_hierarchy(self):
        for cls in (BufferFull, OutOfData, FormatError, StackError, ExtraData):
            assert issubclass(cls, UnpackException)
        assert issubclass(UnpackException, ValueError)

    @pytest.mark.parametrize(
        "fail, cls",
        [
            (lambda: varnoth.unpackb(b"\xc1"), FormatError),
            (lambda: varnoth.unpackb(b"\x91" * 1025), StackError),
            (lambda: varnoth.unpackb(b"\x01\x02"), ExtraData),
            (lambda: varnoth.Unpacker().unpack(), OutOfData),
            (lambda: varnoth.Unpacker(max_buffer_size=2).feed(b"abc"), BufferFull),
        ],
    )
    def test_decode_failures_are_value_errors_with_a_message(self, fail, cls):
        # The core raises some classes bare; they still say what went wrong.
        with pytest.raises(ValueError) as info:
            fail()
        assert type(info.value) is cls
        assert str(info.value)
        if cls is not ExtraData:
            assert str(cls()) and str(cls("given")) == "given"

    @pytest.mark.parametrize(
        "make",
        [lambda: varnoth.Packer(5), lambda: varnoth.Packer(5, 6),
         lambda: varnoth.Packer(5, buf_size=6)],
    )
    def test_packer_binding_errors_name_the_class(self, make):
        with pytest.raises(TypeError) as info:
            make()
        assert str(info.value).startswith("Packer() ")

    def test_extra_data_keeps_both_parts(self):
        exc = ExtraData([1], b"\x02\x03")
        assert exc.unpacked == [1] and exc.extra == b"\x02\x03"
        assert exc.args == ([1], b"\x02\x03")
        assert "2 bytes" in str(exc)
