"""varnoth: a fast, strict MessagePack serializer for free-threaded CPython.

``packb``/``unpackb`` convert one object; ``Packer`` and ``Unpacker`` keep
options and buffers across calls, and ``Unpacker`` decodes streams.
"""

from ._cvarnoth import Packer, Unpacker, packb, unpackb
from .exceptions import (
    BufferFull,
    ExtraData,
    FormatError,
    OutOfData,
    StackError,
    UnpackException,
)
from ._version import __version__
from .ext import ExtType, Timestamp

__all__ = [
    "BufferFull",
    "ExtType",
    "ExtraData",
    "FormatError",
    "OutOfData",
    "Packer",
    "StackError",
    "Timestamp",
    "UnpackException",
    "Unpacker",
    "__version__",
    "dumps",
    "loads",
    "pack",
    "packb",
    "unpack",
    "unpackb",
]


def pack(o, stream, **kwargs):
    """Pack *o* and write the bytes to *stream*. See :func:`packb` for options."""
    stream.write(packb(o, **kwargs))


def unpack(stream, **kwargs):
    """Unpack one object from the whole content of *stream* (its ``read()``).

    See :class:`Unpacker` for options.
    """
    return unpackb(stream.read(), **kwargs)


dumps = packb
loads = unpackb
