from collections.abc import Callable, Iterable, Iterator
from typing import Any, Protocol

from .ext import ExtType

class _Readable(Protocol):
    def read(self, n: int, /) -> bytes | None: ...

_Buffer = bytes | bytearray | memoryview

class Packer:
    def __init__(
        self,
        default: Callable[[Any], Any] | None = None,
        *,
        use_single_float: bool = False,
        autoreset: bool = True,
        use_bin_type: bool = True,
        strict_types: bool = False,
        datetime: bool = False,
        unicode_errors: str | bytes | bytearray | None = None,
        buf_size: int = 0x40000,
    ) -> None: ...
    def pack(self, obj: Any) -> bytes | None: ...
    def pack_ext_type(self, typecode: int, data: bytes | bytearray | str) -> bytes | None: ...
    def pack_array_header(self, size: int) -> bytes | None: ...
    def pack_map_header(self, size: int) -> bytes | None: ...
    def pack_map_pairs(self, pairs: Iterable[tuple[Any, Any]]) -> bytes | None: ...
    def reset(self) -> None: ...
    def bytes(self) -> bytes: ...
    def getbuffer(self) -> memoryview: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...

class Unpacker:
    def __init__(
        self,
        file_like: _Readable | None = None,
        read_size: int = 0,
        *,
        use_list: bool = True,
        raw: bool = False,
        timestamp: int = 0,
        strict_map_key: bool = True,
        object_hook: Callable[[dict[Any, Any]], Any] | None = None,
        object_pairs_hook: Callable[[list[tuple[Any, Any]]], Any] | None = None,
        list_hook: Callable[[list[Any] | tuple[Any, ...]], Any] | None = None,
        unicode_errors: str | bytes | bytearray | None = None,
        max_buffer_size: int = 0x6400000,
        ext_hook: Callable[[int, bytes], Any] | None = ExtType,
        max_str_len: int = -1,
        max_bin_len: int = -1,
        max_array_len: int = -1,
        max_map_len: int = -1,
        max_ext_len: int = -1,
    ) -> None: ...
    def feed(self, next_bytes: _Buffer) -> None: ...
    def read_bytes(self, nbytes: int) -> bytes: ...
    def tell(self) -> int: ...
    def unpack(self) -> Any: ...
    def skip(self) -> None: ...
    def read_array_header(self) -> int: ...
    def read_map_header(self) -> int: ...
    def __iter__(self) -> Iterator[Any]: ...
    def __next__(self) -> Any: ...

def unpackb(
    packed: _Buffer,
    *,
    object_hook: Callable[[dict[Any, Any]], Any] | None = None,
    list_hook: Callable[[list[Any] | tuple[Any, ...]], Any] | None = None,
    use_list: bool = True,
    raw: bool = False,
    timestamp: int = 0,
    strict_map_key: bool = True,
    unicode_errors: str | bytes | bytearray | None = None,
    object_pairs_hook: Callable[[list[tuple[Any, Any]]], Any] | None = None,
    ext_hook: Callable[[int, bytes], Any] | None = ExtType,
    max_str_len: int = -1,
    max_bin_len: int = -1,
    max_array_len: int = -1,
    max_map_len: int = -1,
    max_ext_len: int = -1,
) -> Any: ...
def default_read_extended_type(typecode: int, data: bytes) -> Any: ...
