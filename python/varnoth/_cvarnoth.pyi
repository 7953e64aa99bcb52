import datetime as datetime
from collections.abc import Buffer, Callable, Iterator
from typing import Any, Generic, Literal, Protocol, Self, TypeVar, overload

from typing_extensions import disjoint_base

from .exceptions import (
    BufferFull as BufferFull,
    ExtraData as ExtraData,
    FormatError as FormatError,
    OutOfData as OutOfData,
    StackError as StackError,
)

class _Readable(Protocol):
    def read(self, n: int, /) -> bytes | None: ...

# pack_map_pairs takes len() of its pairs before it iterates them.
class _SizedPairs(Protocol):
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[tuple[Any, Any]]: ...

__test__: dict[str, Any]

_UnicodeErrors = str | bytes | bytearray | None

# What the packing methods return: bytes with autoreset on (the default),
# None with it off, when the output stays in the buffer.
_Out = TypeVar("_Out", covariant=True, default=bytes)

@disjoint_base
class Packer(Generic[_Out]):
    @overload
    def __init__(
        self: Packer[bytes],
        *,
        default: Callable[[Any], Any] | None = None,
        use_single_float: bool = False,
        autoreset: Literal[True] = True,
        use_bin_type: bool = True,
        strict_types: bool = False,
        datetime: bool = False,
        unicode_errors: _UnicodeErrors = None,
        buf_size: int = 0x40000,
    ) -> None: ...
    @overload
    def __init__(
        self: Packer[None],
        *,
        default: Callable[[Any], Any] | None = None,
        use_single_float: bool = False,
        autoreset: Literal[False],
        use_bin_type: bool = True,
        strict_types: bool = False,
        datetime: bool = False,
        unicode_errors: _UnicodeErrors = None,
        buf_size: int = 0x40000,
    ) -> None: ...
    @overload
    def __init__(
        self: Packer[bytes | None],
        *,
        default: Callable[[Any], Any] | None = None,
        use_single_float: bool = False,
        autoreset: bool,
        use_bin_type: bool = True,
        strict_types: bool = False,
        datetime: bool = False,
        unicode_errors: _UnicodeErrors = None,
        buf_size: int = 0x40000,
    ) -> None: ...
    def pack(self, obj: Any) -> _Out: ...
    def pack_ext_type(self, typecode: int, data: bytes | bytearray | str) -> _Out: ...
    def pack_array_header(self, size: int) -> _Out: ...
    def pack_map_header(self, size: int) -> _Out: ...
    def pack_map_pairs(self, pairs: _SizedPairs) -> _Out: ...
    def reset(self) -> None: ...
    def bytes(self) -> bytes: ...
    def getbuffer(self) -> memoryview: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __release_buffer__(self, buffer: memoryview, /) -> None: ...

@disjoint_base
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
        list_hook: Callable[[Any], Any] | None = None,
        unicode_errors: _UnicodeErrors = None,
        max_buffer_size: int = 0x6400000,
        ext_hook: Callable[[int, bytes], Any] | None = ...,
        max_str_len: int = -1,
        max_bin_len: int = -1,
        max_array_len: int = -1,
        max_map_len: int = -1,
        max_ext_len: int = -1,
    ) -> None: ...
    def feed(self, next_bytes: Buffer) -> None: ...
    def read_bytes(self, nbytes: int) -> bytes: ...
    def tell(self) -> int: ...
    def unpack(self) -> Any: ...
    def skip(self) -> None: ...
    def read_array_header(self) -> int: ...
    def read_map_header(self) -> int: ...
    def __iter__(self) -> Self: ...
    def __next__(self) -> Any: ...

# autoreset is not an option: the result is always the bytes.
def packb(
    o: Any,
    *,
    default: Callable[[Any], Any] | None = None,
    use_single_float: bool = False,
    use_bin_type: bool = True,
    strict_types: bool = False,
    datetime: bool = False,
    unicode_errors: _UnicodeErrors = None,
    buf_size: int = 0x40000,
) -> bytes: ...
def unpackb(
    packed: Buffer,
    *,
    object_hook: Callable[[dict[Any, Any]], Any] | None = None,
    list_hook: Callable[[Any], Any] | None = None,
    use_list: bool = True,
    raw: bool = False,
    timestamp: int = 0,
    strict_map_key: bool = True,
    unicode_errors: _UnicodeErrors = None,
    object_pairs_hook: Callable[[list[tuple[Any, Any]]], Any] | None = None,
    ext_hook: Callable[[int, bytes], Any] | None = ...,
    max_str_len: int = -1,
    max_bin_len: int = -1,
    max_array_len: int = -1,
    max_map_len: int = -1,
    max_ext_len: int = -1,
) -> Any: ...
def default_read_extended_type(typecode: int, data: bytes) -> Any: ...
