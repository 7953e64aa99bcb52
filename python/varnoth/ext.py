"""varnoth.ext: the value classes for MessagePack extension types and timestamps."""

import datetime as _datetime
import math as _math
import struct as _struct
from collections.abc import Iterable
from typing import Any, NamedTuple, Self

__all__ = ["ExtType", "Timestamp"]

_NANOS = 1_000_000_000
_INT64_MIN, _INT64_MAX = -(2**63), 2**63 - 1
# Bound once: a decoded timestamp is made through them.
_object_new = object.__new__
_object_setattr = object.__setattr__
_UTC = _datetime.timezone.utc
_EPOCH = _datetime.datetime(1970, 1, 1, tzinfo=_UTC)


class _ExtTypeFields(NamedTuple):
    code: int
    data: bytes


class ExtType(_ExtTypeFields):
    """An extension value: a type code from -128 to 127 and its payload bytes."""

    __slots__ = ()

    def __new__(cls, code: int, data: bytes) -> Self:
        if not isinstance(code, int) or isinstance(code, bool):
            raise TypeError(f"code must be int, not {type(code).__name__}")
        if not isinstance(data, bytes):
            raise TypeError(f"data must be bytes, not {type(data).__name__}")
        if not -128 <= code <= 127:
            raise ValueError(f"code must be in -128..127, got {code}")
        return super().__new__(cls, code, data)

    @classmethod
    def _make(cls, iterable: Iterable[Any]) -> Self:  # type: ignore[override]
        # namedtuple's own _make (and _replace, which calls it) bypasses
        # __new__, and with it the checks above.
        return cls(*iterable)


class Timestamp:
    """A point in time as seconds and nanoseconds since 1970-01-01 00:00:00 UTC.

    This is MessagePack's timestamp extension (type -1). ``seconds`` may be
    negative; ``nanoseconds`` lies in 0..999999999.
    """

    __slots__ = ("seconds", "nanoseconds")
    seconds: int
    nanoseconds: int

    # Set up in __new__: an __init__ could be called again on a live value
    # and change it, hash and all.
    def __new__(cls, seconds: int, nanoseconds: int = 0) -> Self:
        if not isinstance(seconds, int) or isinstance(seconds, bool):
            raise TypeError(f"seconds must be an int, not {type(seconds).__name__}")
        if not isinstance(nanoseconds, int) or isinstance(nanoseconds, bool):
            raise TypeError(f"nanoseconds must be an int, not {type(nanoseconds).__name__}")
        if not 0 <= nanoseconds < _NANOS:
            raise ValueError(
                "nanoseconds must be a non-negative integer less than 1000000000, "
                f"got {nanoseconds}"
            )
        self = _object_new(cls)
        _object_setattr(self, "seconds", seconds)
        _object_setattr(self, "nanoseconds", nanoseconds)
        return self

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable")

    def __repr__(self) -> str:
        return f"Timestamp(seconds={self.seconds}, nanoseconds={self.nanoseconds})"

    def _key(self) -> tuple[int, int]:
        return (self.seconds, self.nanoseconds)

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return self._key() == other._key()

    def __lt__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return self._key() < other._key()

    def __le__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return self._key() <= other._key()

    def __gt__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return self._key() > other._key()

    def __ge__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return self._key() >= other._key()

    def __hash__(self) -> int:
        return hash(self._key())

    def __reduce__(self) -> tuple[type[Self], tuple[int, int]]:
        return (type(self), self._key())

    @staticmethod
    def from_bytes(b: bytes) -> "Timestamp":
        """Read the 4-, 8- or 12-byte payload of a timestamp extension."""
        if len(b) == 4:
            (seconds,) = _struct.unpack("!L", b)
            nanoseconds = 0
        elif len(b) == 8:
            (data64,) = _struct.unpack("!Q", b)
            seconds = data64 & 0x00000003FFFFFFFF
            nanoseconds = data64 >> 34
        elif len(b) == 12:
            nanoseconds, seconds = _struct.unpack("!Iq", b)
        else:
            raise ValueError(
                f"Timestamp data must be 4, 8 or 12 bytes long, got {len(b)}"
            )
        return Timestamp(seconds, nanoseconds)

    def to_bytes(self) -> bytes:
        """The payload of the timestamp extension, in its shortest layout."""
        if not _INT64_MIN <= self.seconds <= _INT64_MAX:
            raise OverflowError(f"seconds do not fit the 64-bit timestamp layout: {self.seconds}")
        if (self.seconds >> 34) == 0:
            data64 = (self.nanoseconds << 34) | self.seconds
            if data64 & 0xFFFFFFFF00000000 == 0:
                return _struct.pack("!L", data64)
            return _struct.pack("!Q", data64)
        return _struct.pack("!Iq", self.nanoseconds, self.seconds)

    @staticmethod
    def from_unix(unix_sec: float) -> "Timestamp":
        """Make a Timestamp from float seconds since the epoch."""
        # floor, not // 1: infinities and NaN are refused by name.
        seconds = _math.floor(unix_sec)
        nanoseconds = int((unix_sec % 1) * _NANOS)
        if nanoseconds >= _NANOS:  # rounding of the float product
            seconds, nanoseconds = seconds + 1, nanoseconds - _NANOS
        return Timestamp(seconds, nanoseconds)

    def to_unix(self) -> float:
        """Seconds since the epoch as a float."""
        return self.seconds + self.nanoseconds / 1e9

    @staticmethod
    def from_unix_nano(unix_ns: int) -> "Timestamp":
        """Make a Timestamp from integer nanoseconds since the epoch."""
        return Timestamp(*divmod(unix_ns, _NANOS))

    def to_unix_nano(self) -> int:
        """Nanoseconds since the epoch as an int."""
        return self.seconds * _NANOS + self.nanoseconds

    def to_datetime(self) -> _datetime.datetime:
        """An aware datetime in UTC; microseconds are truncated."""
        return _EPOCH + _datetime.timedelta(
            seconds=self.seconds, microseconds=self.nanoseconds // 1000
        )

    @staticmethod
    def from_datetime(dt: _datetime.datetime) -> "Timestamp":
        """Make a Timestamp from an aware datetime."""
        if dt.tzinfo is None or dt.utcoffset() is None:
            raise ValueError("from_datetime needs an aware datetime")
        delta = dt - _EPOCH
        return Timestamp(delta.days * 86400 + delta.seconds, delta.microseconds * 1000)
