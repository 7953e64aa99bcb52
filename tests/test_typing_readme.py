# tests/test_typing_readme.py: the README's calls as a user writes them.
# pytest runs them; scripts/typecheck.sh checks this file with `mypy --strict`,
# so a stub that rejects correct code, or accepts a misspelt option, fails there.
import array
import datetime
import enum
import io
import os
import socket
import tempfile
from typing import Any, NamedTuple

import pytest

import varnoth
from varnoth import ExtType, Packer, Timestamp, Unpacker

RECORD = {"id": 1, "tags": ["a", "b"], "blob": b"\x00\x01"}


def test_one_shot() -> None:
    data: bytes = varnoth.packb(RECORD)
    assert varnoth.unpackb(data) == RECORD
    assert varnoth.unpackb(bytearray(data)) == RECORD
    assert varnoth.unpackb(memoryview(data)) == RECORD
    assert varnoth.unpackb(array.array("B", data)) == RECORD
    assert varnoth.loads(varnoth.dumps([1, 2])) == [1, 2]


def test_files() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "record.msgpack")
        with open(path, "wb") as f:
            varnoth.pack(RECORD, f)
        with open(path, "rb") as f:
            assert varnoth.unpack(f) == RECORD
    buf = io.BytesIO()
    varnoth.pack(RECORD, buf)
    buf.seek(0)
    assert varnoth.unpack(buf) == RECORD


def test_reused_packer_over_a_socket() -> None:
    left, right = socket.socketpair()
    with left, right:
        packer = Packer()
        for i in range(3):
            left.sendall(packer.pack({"seq": i}))
        left.shutdown(socket.SHUT_WR)
        unpacker = Unpacker()
        got: list[Any] = []
        while chunk := right.recv(65536):
            unpacker.feed(chunk)
            for obj in unpacker:
                got.append(obj)
    assert got == [{"seq": 0}, {"seq": 1}, {"seq": 2}]


def test_packer_without_autoreset() -> None:
    packer = Packer(autoreset=False)
    assert packer.pack_array_header(2) is None
    packer.pack(1)
    packer.pack("two")
    data: bytes = packer.bytes()
    packer.reset()
    assert varnoth.unpackb(data) == [1, "two"]
    # A flag only known at run time: the result may be None.
    flexible = Packer(autoreset=not os.environ.get("NO_SUCH_VARIABLE_HERE"))
    out = flexible.pack(1)
    assert out is not None and varnoth.unpackb(out) == 1


def test_unpacker_from_a_file() -> None:
    stream = io.BytesIO(b"".join(varnoth.packb(i) for i in range(5)))
    assert list(Unpacker(stream)) == [0, 1, 2, 3, 4]
    stream = io.BytesIO(varnoth.packb([1, 2]) + varnoth.packb("x"))
    unpacker = Unpacker(stream, read_size=4096)
    assert unpacker.read_array_header() == 2
    assert unpacker.unpack() == 1
    unpacker.skip()
    assert unpacker.tell() == 3
    assert next(unpacker) == "x"


def test_type_mapping() -> None:
    assert varnoth.unpackb(varnoth.packb((1, 2))) == [1, 2]
    assert varnoth.unpackb(varnoth.packb((1, 2)), use_list=False) == (1, 2)
    assert varnoth.unpackb(varnoth.packb(b"ab", use_bin_type=False)) == "ab"
    assert varnoth.unpackb(varnoth.packb("ab"), raw=True) == b"ab"
    with pytest.raises(ValueError):
        varnoth.unpackb(varnoth.packb({1: "a"}))
    assert varnoth.unpackb(varnoth.packb({1: "a"}), strict_map_key=False) == {1: "a"}
    keyed_by_array = b"\x81\x92\x01\x02\xa1x"
    assert varnoth.unpackb(keyed_by_array, strict_map_key=False, use_list=False) == {(1, 2): "x"}
    with pytest.raises(TypeError):
        varnoth.unpackb(keyed_by_array, strict_map_key=False)
    ext = varnoth.unpackb(varnoth.packb(ExtType(5, b"xyz")))
    assert isinstance(ext, ExtType) and (ext.code, ext.data) == (5, b"xyz")
    ts: Timestamp = varnoth.unpackb(varnoth.packb(Timestamp(1, 500)))
    seconds: int = ts.seconds
    nanoseconds: int = ts.nanoseconds
    assert (seconds, nanoseconds) == (1, 500)
    when = datetime.datetime(2024, 1, 2, 3, 4, 5, 678901, tzinfo=datetime.timezone.utc)
    data = varnoth.packb(when, datetime=True)
    assert varnoth.unpackb(data, timestamp=3) == when
    assert varnoth.unpackb(data) == Timestamp.from_datetime(when)


class Pair(NamedTuple):
    left: int
    right: str


class Flags(enum.IntEnum):
    ON = 1


def test_subclasses_pack_as_their_base_type() -> None:
    values: list[Any] = [Pair(1, "a"), Flags.ON, type("S", (str,), {})("s"),
                         type("B", (bytes,), {})(b"b"), type("F", (float,), {})(0.5),
                         type("L", (list,), {})([1]), type("D", (dict,), {})(k=1)]  # fmt: skip
    for value in values:
        base = next(t for t in (tuple, int, str, bytes, float, list, dict) if isinstance(value, t))
        assert varnoth.packb(value) == varnoth.packb(base(value))
        with pytest.raises(TypeError):
            varnoth.packb(value, strict_types=True)


def test_hooks_and_errors() -> None:
    def default(obj: object) -> Any:
        if isinstance(obj, set):
            return sorted(obj)
        raise TypeError(f"cannot pack {type(obj).__name__}")

    def as_pairs(pairs: list[tuple[Any, Any]]) -> list[tuple[Any, Any]]:
        return pairs

    def as_tuple(items: list[Any]) -> tuple[Any, ...]:
        return tuple(items)

    assert varnoth.unpackb(varnoth.packb({3, 1}, default=default)) == [1, 3]
    assert varnoth.unpackb(varnoth.packb({"a": 1}), object_pairs_hook=as_pairs) == [("a", 1)]
    assert varnoth.unpackb(varnoth.packb([[1]]), list_hook=as_tuple) == ((1,),)
    try:
        varnoth.unpackb(b"\xc1")
    except varnoth.FormatError as exc:
        assert str(exc)
    with pytest.raises(varnoth.ExtraData) as info:
        varnoth.unpackb(b"\x01\x02")
    assert info.value.unpacked == 1 and info.value.extra == b"\x02"
    with pytest.raises(TypeError):
        varnoth.packb(1, use_bin_typ=True)  # type: ignore[call-arg]
    # pack_map_pairs takes len() of its pairs before it iterates them.
    assert Packer().pack_map_pairs({1: 2}.items()) == b"\x81\x01\x02"
    with pytest.raises(TypeError):
        Packer().pack_map_pairs(iter([(1, 2)]))  # type: ignore[arg-type]
