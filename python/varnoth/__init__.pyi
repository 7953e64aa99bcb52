from typing import IO, Any

from ._cvarnoth import Packer as Packer, Unpacker as Unpacker, unpackb as unpackb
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

def packb(o: Any, **kwargs: Any) -> bytes: ...
def pack(o: Any, stream: IO[bytes], **kwargs: Any) -> None: ...
def unpack(stream: IO[bytes], **kwargs: Any) -> Any: ...

dumps = packb
loads = unpackb
