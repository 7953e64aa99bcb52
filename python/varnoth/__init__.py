"""varnoth: a fast, strict MessagePack serializer for free-threaded CPython.

``packb``/``unpackb`` convert one object; ``Packer`` and ``Unpacker`` keep
options and buffers across calls, and ``Unpacker`` decodes streams.
"""

from . import _cvarnoth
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
    "StackError",
    "Timestamp",
    "UnpackException",
    "__version__",
]

# The core binds each public name once its part is built.
for _name in ("Packer", "Unpacker", "unpackb"):
    if hasattr(_cvarnoth, _name):
        globals()[_name] = getattr(_cvarnoth, _name)
        __all__.append(_name)
del _name

if "Packer" in globals():

    def packb(o, **kwargs):
        """Pack *o* and return the bytes. See :class:`Packer` for options."""
        return Packer(**kwargs).pack(o)

    def pack(o, stream, **kwargs):
        """Pack *o* and write the bytes to *stream*. See :class:`Packer` for options."""
        stream.write(Packer(**kwargs).pack(o))

    dumps = packb
    __all__ += ["pack", "packb", "dumps"]

if "unpackb" in globals():

    def unpack(stream, **kwargs):
        """Unpack one object from the whole content of *stream* (its ``read()``).

        See :class:`Unpacker` for options.
        """
        return unpackb(stream.read(), **kwargs)

    loads = unpackb
    __all__ += ["unpack", "loads"]
