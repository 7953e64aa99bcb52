"""varnoth.exceptions: the exceptions raised by the encoder and the decoders.

Every failure to decode malformed or refused input is a ValueError; the five
classes below also share the base ``UnpackException``. What the options make
of well-formed input can fail otherwise: an unhashable key with
``strict_map_key=False`` (TypeError), a timestamp beyond ``datetime`` with
``timestamp=3`` (OverflowError), any extension value with ``ext_hook=None``
(AssertionError). The core raises some of them without arguments, so
each class carries a message of its own for that case.
"""

from typing import Any

__all__ = [
    "UnpackException",
    "BufferFull",
    "OutOfData",
    "FormatError",
    "StackError",
    "ExtraData",
]


class UnpackException(ValueError):
    """Base class of the errors raised while unpacking."""

    _message = "unpacking failed"

    def __str__(self) -> str:
        return super().__str__() if self.args else self._message


class BufferFull(UnpackException):
    """The Unpacker's input buffer would grow past its ``max_buffer_size``."""

    _message = "the Unpacker's input would grow past max_buffer_size"


class OutOfData(UnpackException):
    """The input ended before a complete object."""

    _message = "No more data to unpack."


class FormatError(UnpackException):
    """The input is not valid MessagePack (the reserved byte 0xc1)."""

    _message = "invalid MessagePack data: the reserved type byte 0xc1"


class StackError(UnpackException):
    """The input nests containers deeper than the decoder allows."""

    _message = "MessagePack data nested deeper than 1024 containers"


class ExtraData(UnpackException):
    """Bytes remain after the one complete object that was decoded.

    ``unpacked`` holds the decoded object and ``extra`` the remaining bytes.
    """

    def __init__(self, unpacked: Any, extra: bytes) -> None:
        super().__init__(unpacked, extra)
        self.unpacked = unpacked
        self.extra = extra

    def __str__(self) -> str:
        return f"unpack(b) received extra data ({len(self.extra)} bytes after the object)."
