"""varnoth.exceptions: the exceptions raised by the encoder and the decoders."""

__all__ = [
    "UnpackException",
    "BufferFull",
    "OutOfData",
    "FormatError",
    "StackError",
    "ExtraData",
]


class UnpackException(Exception):
    """Base class of the errors raised while unpacking."""


class BufferFull(UnpackException):
    """The Unpacker's input buffer would grow past its ``max_buffer_size``."""


class OutOfData(UnpackException):
    """The input ended before a complete object."""


class FormatError(ValueError, UnpackException):
    """The input is not valid MessagePack (the reserved byte 0xc1)."""


class StackError(ValueError, UnpackException):
    """The input nests containers deeper than the decoder allows."""


class ExtraData(ValueError, UnpackException):
    """Bytes remain after the one complete object that was decoded.

    ``unpacked`` holds the decoded object and ``extra`` the remaining bytes.
    """

    def __init__(self, unpacked, extra):
        super().__init__(unpacked, extra)
        self.unpacked = unpacked
        self.extra = extra

    def __str__(self):
        return f"unpack(b) received extra data ({len(self.extra)} bytes after the object)."
