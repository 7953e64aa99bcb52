from collections.abc import Buffer, Callable
from typing import Any, Protocol

from ._cvarnoth import Packer as Packer, Unpacker as Unpacker, packb as packb, unpackb as unpackb
from .exceptions import (
    BufferFull as BufferFull,
    ExtraData as ExtraData,
    FormatError as FormatError,
    OutOfData as OutOfData,
    StackError as StackError,
    UnpackException as UnpackException,
)
from .ext import ExtType as ExtType, Timestamp as Timestamp

__version__: str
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
    "Packer",
    "Unpacker",
    "unpackb",
    "pack",
    "packb",
    "dumps",
    "unpack",
    "loads",
]

class _Writable(Protocol):
    def write(self, data: bytes, /) -> object: ...

class _ReadableWhole(Protocol):
    def read(self) -> Buffer: ...

# autoreset is left out on purpose: pack needs the bytes packb returns.
def pack(
    o: Any,
    stream: _Writable,
    *,
    default: Callable[[Any], Any] | None = None,
    use_single_float: bool = False,
    use_bin_type: bool = True,
    strict_types: bool = False,
    datetime: bool = False,
    unicode_errors: str | bytes | bytearray | None = None,
    buf_size: int = 0x40000,
) -> None: ...
def unpack(
    stream: _ReadableWhole,
    *,
    object_hook: Callable[[dict[Any, Any]], Any] | None = None,
    list_hook: Callable[[Any], Any] | None = None,
    use_list: bool = True,
    raw: bool = False,
    timestamp: int = 0,
    strict_map_key: bool = True,
    unicode_errors: str | bytes | bytearray | None = None,
    object_pairs_hook: Callable[[list[tuple[Any, Any]]], Any] | None = None,
    ext_hook: Callable[[int, bytes], Any] | None = ...,
    max_str_len: int = -1,
    max_bin_len: int = -1,
    max_array_len: int = -1,
    max_map_len: int = -1,
    max_ext_len: int = -1,
) -> Any: ...

dumps = packb
loads = unpackb
