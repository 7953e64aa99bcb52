"""varnoth.cli: the ``varnoth`` command (also ``python -m varnoth``).

Subcommands read MessagePack (or, for from-json, JSON Lines) from a file or
stdin and stream it: input is read in chunks and decoded one object at a time,
so memory stays bounded by the largest single object, never by the file.

The JSON form of values JSON cannot carry (to-json writes it, from-json reads it):

- bin:               {"$bin": "<base64>"}
- ext:               {"$ext": {"code": 5, "data": "<base64>"}}
- timestamp:         {"$timestamp": {"seconds": 1, "nanoseconds": 500}}
- NaN, +-infinity:   {"$float": "NaN"}, {"$float": "Infinity"}, {"$float": "-Infinity"}
- any other NaN:     {"$float": "0xfff8000000000000"}, its bits as float 64 (sign, payload)
- a map whose keys are not all str, or repeat, or that has a single key
  starting with "$":
                     {"$map": [[key, value], ...]}

Any other JSON object is a map. Strings are written as UTF-8 text, escaped
only where a terminal would act on them (the C0, DEL and C1 controls).
A round trip keeps every value; floats come back as float 64 and ints in their
shortest form.
"""

from __future__ import annotations

import argparse
import base64
import json
import math
import os
import re
import select
import signal
import stat
import struct
import sys
import tempfile
import time
from collections.abc import Callable, Iterator
from typing import IO, Any, NoReturn

from . import ExtType, OutOfData, Packer, StackError, Timestamp, Unpacker, __version__

__all__ = ["main"]

CHUNK = 1 << 16
DEFAULT_MAX_BUFFER = 100 << 20
PROGRESS_MIN_SIZE = 8 << 20
# The decoder's limit on open containers, which walk() holds to as well.
MAX_DEPTH = 1024
# Consumed bytes kept before the inspection window is trimmed.
WINDOW_SLACK = 1 << 20

TAGS = ("$bin", "$ext", "$timestamp", "$float", "$map")


class InputError(Exception):
    """Bad input: the message says what and where."""


class StreamError(Exception):
    """Writing the output failed, or it cannot be opened: not the data's fault."""


class ReadError(StreamError):
    """Reading the input failed."""


# --- input, output, progress -------------------------------------------------


class Progress:
    """A one-line progress bar on stderr, for regular files of some size."""

    def __init__(self, total: int | None, mode: str, to_stdout: bool) -> None:
        if sys.stderr is None:
            on = False
        elif mode == "auto":
            # Not when results go to the same terminal: the bar would break their lines.
            on = (
                total is not None
                and total >= PROGRESS_MIN_SIZE
                and sys.stderr.isatty()
                and not (to_stdout and sys.stdout.isatty())
            )
        else:
            on = mode == "on" and total is not None and total > 0
        self.total = total or 0
        self.on = on
        self.last = 0.0
        self.shown = False

    def update(self, done: int) -> None:
        if not self.on:
            return
        now = time.monotonic()
        if now - self.last < 0.2 and done < self.total:
            return
        self.last = now
        share = min(done / self.total, 1.0)
        bar = "#" * int(share * 30)
        sys.stderr.write(
            f"\r[{bar:<30}] {share * 100:5.1f}% {done / 2**20:.1f}/{self.total / 2**20:.1f} MiB"
        )
        sys.stderr.flush()
        self.shown = True

    def close(self) -> None:
        if self.shown:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()
            self.shown = False


def open_input(path: str) -> tuple[IO[bytes], int | None]:
    """The binary input and its size when it is a regular file."""
    if path == "-":
        if sys.stdin is None:
            raise InputError("stdin is closed")
        f: IO[bytes] = sys.stdin.buffer
    else:
        try:
            f = open(path, "rb")
        except OSError as e:
            raise InputError(f"cannot open {_name(path)}: {e.strerror}") from None
    try:
        st = os.fstat(f.fileno())
        size = st.st_size if stat.S_ISREG(st.st_mode) else None
    except (OSError, ValueError):
        size = None
    return f, size


def read_failed(e: OSError) -> ReadError:
    return ReadError(f"cannot read: {e.strerror}")


def read_chunk(f: IO[bytes], n: int) -> bytes:
    """Up to n bytes, b"" only at the end of the input."""
    try:
        chunk = f.read(n)
        # None: nothing yet on an input left non-blocking (O_NONBLOCK is shared
        # with whoever else has it open), which is not its end.
        while chunk is None:
            select.select([f], [], [])
            chunk = f.read(n)
    except OSError as e:
        raise read_failed(e) from None
    return chunk


class Output:
    """Where results go, as bytes. With a path, a temp file beside it that
    replaces the path only when the run succeeds, so a failed run leaves
    nothing behind.

    Text is encoded here: JSON Lines always as UTF-8, reports for people in
    the encoding of the terminal they go to, with what it cannot show escaped.
    """

    def __init__(self, path: str | None, utf8: bool) -> None:
        self.path = path
        self.tmp: str | None = None
        self.encoding = "utf-8"
        self.errors = "strict" if utf8 else "backslashreplace"
        if path is None:
            if sys.stdout is None:
                raise StreamError("stdout is closed")
            self.name = "stdout"
            self.f: IO[bytes] = sys.stdout.buffer
            if not utf8:
                self.encoding = sys.stdout.encoding
            return
        self.name = _name(path)
        # Through symlinks: the file they lead to is replaced, not the link.
        self.dest = os.path.realpath(path)
        self.mode = 0o666 & ~_umask()
        try:
            if _planted_link(path):
                raise StreamError(
                    f"cannot write {self.name}: it is a symbolic link in a shared directory, "
                    "owned by another user; not followed"
                )
            if os.path.exists(path):
                if not os.path.isfile(path) or not _same_file(path, self.dest):
                    # /dev/null, a fifo, or a link that names no path (/dev/stdout
                    # to a deleted file): nothing to replace, write straight to it.
                    self.f = open(path, "wb")
                    return
                self.mode = stat.S_IMODE(os.stat(self.dest).st_mode)
            # Part of the name only: with the suffixes a long one would not fit
            # (50 characters are at most 200 bytes).
            fd, self.tmp = tempfile.mkstemp(
                dir=os.path.dirname(self.dest),
                prefix="." + os.path.basename(self.dest)[:50] + ".",
                suffix=".tmp",
            )
        except OSError as e:
            raise StreamError(f"cannot write {self.name}: {e.strerror}") from None
        self.f = os.fdopen(fd, "wb")

    def failed(self, e: OSError) -> StreamError:
        return StreamError(f"cannot write {self.name}: {e.strerror}")

    def write_text(self, text: str) -> None:
        self.write(text.encode(self.encoding, self.errors))

    def write(self, data: bytes) -> None:
        # A large write that fails part way returns a short count instead of raising.
        view = memoryview(data)
        try:
            while view:
                view = view[self.f.write(view) :]
        except BrokenPipeError:
            raise
        except OSError as e:
            raise self.failed(e) from None

    def commit(self) -> None:
        try:
            self.f.flush()
            if self.path is None:
                return
            if self.tmp is not None:
                os.fsync(self.f.fileno())
            self.f.close()
            if self.tmp is not None:
                os.chmod(self.tmp, self.mode)
                os.replace(self.tmp, self.dest)
                self.tmp = None
        except BrokenPipeError:
            raise
        except OSError as e:
            raise self.failed(e) from None

    def abort(self) -> None:
        if self.path is None:
            _drop_stdout()
            return
        try:
            self.f.close()
        except OSError:
            pass  # what could not be written is dropped anyway
        finally:
            if self.tmp is not None:
                try:
                    os.unlink(self.tmp)
                except FileNotFoundError:
                    pass
                self.tmp = None


def _drop_stdout() -> None:
    """Send what stdout still buffers nowhere, so that the exit does not retry
    a write that failed (a closed pipe, a full disk)."""
    if sys.stdout is None:
        return
    try:
        sys.stdout.flush()
        sys.stdout.buffer.flush()
    except (OSError, ValueError):
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)


def _planted_link(path: str) -> bool:
    """A symlink that another user may have planted for us to follow: in a
    sticky world-writable directory such as /tmp, owned neither by us nor by
    the directory's owner. The kernel's protected_symlinks rule, which `>`
    obeys where it is on; -o follows the link itself, so it checks here."""
    try:
        link = os.lstat(path)
        if not stat.S_ISLNK(link.st_mode):
            return False
        parent = os.stat(os.path.dirname(os.path.abspath(path)))
    except OSError:
        return False
    shared = parent.st_mode & stat.S_ISVTX and parent.st_mode & stat.S_IWOTH
    return bool(shared) and link.st_uid not in (os.geteuid(), parent.st_uid)


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


class Stream:
    """An Unpacker fed from a binary file in chunks.

    With ``window`` on it also keeps the bytes from the read position onwards,
    so that the type byte of the next element can be looked at before it is
    decoded (what inspect and stats need).
    """

    def __init__(
        self, f: IO[bytes], progress: Progress, max_buffer_size: int, window: bool, **options: Any
    ) -> None:
        self.f = f
        self.progress = progress
        self.max_buffer_size = max_buffer_size
        self.u = Unpacker(max_buffer_size=max_buffer_size, **options)
        self.keep = window
        self.window = bytearray()
        self.base = 0
        self.read = 0

    def fill(self, start: int | None = None) -> bool:
        """Read more; ``start`` is where the object being read begins."""
        # Never more than fits: a read must not fail for objects still to come.
        room = self.max_buffer_size - (self.read - self.u.tell())
        if room <= 0:
            raise InputError(
                f"offset {self.u.tell() if start is None else start}: the object there is larger "
                f"than the buffer limit of {self.max_buffer_size} bytes (see --max-buffer-size)"
            )
        chunk = read_chunk(self.f, min(CHUNK, room))
        if not chunk:
            return False
        self.u.feed(chunk)
        if self.keep:
            # Trimmed here, not only in peek(): skip() consumes whole subtrees.
            done = self.u.tell() - self.base
            if done > WINDOW_SLACK:
                del self.window[:done]
                self.base += done
            self.window += chunk
        self.read += len(chunk)
        self.progress.update(self.read)
        return True

    def call(self, method: Callable[[], Any]) -> Any:
        """Run a reading method of the Unpacker, feeding it until it completes."""
        start = self.u.tell()
        while True:
            try:
                return method()
            except OutOfData:
                if not self.fill(start):
                    raise InputError(
                        f"offset {start}: truncated input: it ends at byte {self.read} "
                        "inside this object"
                    ) from None
            except (InputError, StreamError):
                raise
            except (ValueError, TypeError, OverflowError) as e:
                raise InputError(f"offset {start}: {e}") from None

    def at_end(self) -> bool:
        """True when every byte was consumed and the input has ended."""
        while self.u.tell() == self.read:
            if not self.fill():
                return True
        return False

    def peek(self) -> int:
        """The byte at the read position (there is one: call at_end first)."""
        pos = self.u.tell()
        while pos - self.base >= len(self.window):
            if not self.fill():
                raise InputError(f"offset {pos}: truncated input")
        return self.window[pos - self.base]

    def peek_at(self, distance: int) -> int | None:
        """The byte ``distance`` bytes after the read position, if the input has it."""
        pos = self.u.tell() + distance
        while pos - self.base >= len(self.window):
            if not self.fill():
                return None
        return self.window[pos - self.base]


# --- MessagePack type bytes ----------------------------------------------------

_NAMES: dict[int, str] = {
    0xC0: "nil", 0xC1: "(never used)", 0xC2: "false", 0xC3: "true",
    0xC4: "bin 8", 0xC5: "bin 16", 0xC6: "bin 32",
    0xC7: "ext 8", 0xC8: "ext 16", 0xC9: "ext 32",
    0xCA: "float 32", 0xCB: "float 64",
    0xCC: "uint 8", 0xCD: "uint 16", 0xCE: "uint 32", 0xCF: "uint 64",
    0xD0: "int 8", 0xD1: "int 16", 0xD2: "int 32", 0xD3: "int 64",
    0xD4: "fixext 1", 0xD5: "fixext 2", 0xD6: "fixext 4", 0xD7: "fixext 8", 0xD8: "fixext 16",
    0xD9: "str 8", 0xDA: "str 16", 0xDB: "str 32",
    0xDC: "array 16", 0xDD: "array 32", 0xDE: "map 16", 0xDF: "map 32",
}  # fmt: skip


def type_name(b: int) -> str:
    if b <= 0x7F:
        return "positive fixint"
    if b <= 0x8F:
        return "fixmap"
    if b <= 0x9F:
        return "fixarray"
    if b <= 0xBF:
        return "fixstr"
    if b >= 0xE0:
        return "negative fixint"
    return _NAMES[b]


def family(b: int) -> str:
    """The kind of value a type byte starts: what stats counts."""
    if b <= 0x7F or b >= 0xE0 or 0xCC <= b <= 0xD3:
        return "int"
    if b <= 0x8F or b in (0xDE, 0xDF):
        return "map"
    if b <= 0x9F or b in (0xDC, 0xDD):
        return "array"
    if b <= 0xBF or 0xD9 <= b <= 0xDB:
        return "str"
    return {0xC0: "nil", 0xC2: "bool", 0xC3: "bool", 0xCA: "float", 0xCB: "float",
            0xC4: "bin", 0xC5: "bin", 0xC6: "bin"}.get(b, "ext")  # fmt: skip


def _ext_type_offset(b: int) -> int | None:
    """Where an ext's type code sits, counted from its first byte."""
    if 0xD4 <= b <= 0xD8:
        return 1
    return {0xC7: 2, 0xC8: 3, 0xC9: 5}.get(b)


def _short(value: Any, limit: int = 60) -> str:
    if isinstance(value, (str, bytes)) and len(value) > limit:
        value = value[:limit]  # repr of a large value only to cut it
    text = repr(value)
    return text if len(text) <= limit else text[: limit - 3] + "..."


# --- subcommands ---------------------------------------------------------------

# Decoding options under which every valid MessagePack input decodes: map
# keys of any type (maps arrive as pairs, so keys need not be hashable).
_ANY_KEYS: dict[str, Any] = {"strict_map_key": False, "object_pairs_hook": list}


def walk(s: Stream, depth_limit: int | None, visit: Callable[[int, int, int, str, Any], None]) -> None:
    """Walk one top-level object element by element, calling
    visit(offset, depth, type byte, kind, detail) for every element shown."""
    # A stack of remaining child counts, one per open container: no recursion.
    remaining: list[int] = []
    while True:
        depth = len(remaining)
        offset = s.u.tell()
        b = s.peek()
        kind = family(b)
        shown = depth_limit is None or depth <= depth_limit
        if kind in ("array", "map"):
            if depth >= MAX_DEPTH:
                raise InputError(f"offset {offset}: {StackError()}")
            n = s.call(s.u.read_array_header if kind == "array" else s.u.read_map_header)
            count = n if kind == "array" else 2 * n
            if shown:
                visit(offset, depth, b, kind, n)
            if count:
                if depth_limit is not None and depth >= depth_limit:
                    for _ in range(count):
                        s.call(s.u.skip)
                else:
                    remaining.append(count)
                    continue
        elif shown:
            code = None
            if kind == "ext":
                at = _ext_type_offset(b)
                code_byte = s.peek_at(at) if at is not None else None
                if code_byte is not None:
                    code = code_byte - 256 if code_byte > 127 else code_byte
            value = s.call(s.u.unpack)
            if code == -1:
                kind = "timestamp"
            visit(offset, depth, b, kind, value)
        else:
            s.call(s.u.skip)
        while remaining:
            remaining[-1] -= 1
            if remaining[-1]:
                break
            remaining.pop()
        if not remaining:
            return


def cmd_inspect(args: argparse.Namespace, s: Stream, out: Output) -> int:
    w = out.write_text

    def visit(offset: int, depth: int, b: int, kind: str, detail: Any) -> None:
        name = type_name(b)
        if kind == "array":
            text = f"{name}, {detail} item{'s' if detail != 1 else ''}"
        elif kind == "map":
            text = f"{name}, {detail} pair{'s' if detail != 1 else ''}"
        elif kind == "timestamp":
            text = f"{name}, timestamp {detail.seconds}.{detail.nanoseconds:09d}"
        elif kind == "ext":
            text = f"{name}, code {detail.code}, {len(detail.data)} bytes"
        elif kind in ("nil", "bool"):
            text = name
        else:
            text = f"{name}, {_short(detail)}"
        w(f"{offset:>10}  {'  ' * depth}{text}\n")

    while not s.at_end():
        walk(s, args.depth, visit)
    return 0


def cmd_stats(args: argparse.Namespace, s: Stream, out: Output) -> int:
    counts: dict[str, int] = {}
    objects = 0
    deepest = 0
    smallest = largest = 0

    def visit(offset: int, depth: int, b: int, kind: str, detail: Any) -> None:
        nonlocal deepest
        counts[kind] = counts.get(kind, 0) + 1
        if depth > deepest:
            deepest = depth

    total = 0
    while not s.at_end():
        start = s.u.tell()
        walk(s, None, visit)
        size = s.u.tell() - start
        objects += 1
        total += size
        smallest = size if objects == 1 else min(smallest, size)
        largest = max(largest, size)
    mean = round(total / objects, 1) if objects else 0
    types = dict(sorted(counts.items()))
    report = {
        "objects": objects,
        "bytes": total,
        "object_size": {"min": smallest, "max": largest, "mean": mean},
        "max_depth": deepest,
        "types": types,
    }
    if args.json:
        out.write_text(json.dumps(report) + "\n")
        return 0
    w = out.write_text
    w(f"objects      {objects}\n")
    w(f"bytes        {total}\n")
    w(f"object size  min {smallest}, mean {mean}, max {largest}\n")
    w(f"max depth    {deepest}\n")
    w("types\n")
    for kind, n in types.items():
        w(f"  {kind:<10} {n}\n")
    return 0


def cmd_validate(args: argparse.Namespace, s: Stream, out: Output) -> int:
    count = 0
    try:
        while not s.at_end():
            s.call(s.u.unpack)
            count += 1
    except InputError as e:
        s.progress.close()
        out.write_text(f"{_name(args.input)}: invalid: object {count}, {e}\n")
        return 1
    s.progress.close()
    out.write_text(f"{_name(args.input)}: valid: {count} object{'s' if count != 1 else ''}, {s.read} bytes\n")
    return 0


# to-json: the decoder's hooks build the JSON form directly.


def _b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def _json_pairs(pairs: list[tuple[Any, Any]]) -> Any:
    if all(type(k) is str for k, _ in pairs) and not (len(pairs) == 1 and pairs[0][0][:1] == "$"):
        obj = dict(pairs)
        if len(obj) == len(pairs):  # a repeated key stays as pairs
            return obj
    return {"$map": [[k, v] for k, v in pairs]}


def _json_ext(code: int, data: bytes) -> Any:
    return {"$ext": {"code": code, "data": _b64(data)}}


def _json_default(obj: Any) -> Any:
    if isinstance(obj, (bytes, bytearray)):
        return {"$bin": _b64(bytes(obj))}
    if isinstance(obj, Timestamp):
        return {"$timestamp": {"seconds": obj.seconds, "nanoseconds": obj.nanoseconds}}
    raise TypeError(f"{type(obj).__name__} has no JSON form")


def _finite(obj: Any) -> Any:
    """Replace the floats JSON cannot write; only called when there are some."""
    stack: list[Any] = [obj]
    while stack:
        item = stack.pop()
        if isinstance(item, dict):
            for k, v in item.items():
                if isinstance(v, float) and not math.isfinite(v):
                    item[k] = _json_float(v)
                elif isinstance(v, (dict, list)):
                    stack.append(v)
        elif isinstance(item, list):
            for i, v in enumerate(item):
                if isinstance(v, float) and not math.isfinite(v):
                    item[i] = _json_float(v)
                elif isinstance(v, (dict, list)):
                    stack.append(v)
    return obj


def _json_float(v: float) -> Any:
    if v == v:
        return {"$float": "Infinity" if v > 0 else "-Infinity"}
    bits = struct.pack(">d", v)
    return {"$float": "NaN" if bits == _NAN_BITS else "0x" + bits.hex()}


# Python's NaN; C code and other platforms also write others (the sign set,
# a payload), which a round trip keeps.
_NAN_BITS = struct.pack(">d", math.nan)


def _float_from_bits(text: str) -> float:
    if len(text) != 18 or text[:2] != "0x":
        raise ValueError("not a NaN's 16 hex digits")
    value: float = struct.unpack(">d", bytes.fromhex(text[2:]))[0]
    if value == value:
        raise ValueError("not a NaN")
    return value


# DEL and the C1 controls, which json writes raw with ensure_ascii off and a
# terminal acts on (U+009B is CSI). They only occur inside JSON strings.
_RAW_CONTROL = re.compile("[\x7f-\x9f]")


def _escape_control(m: re.Match[str]) -> str:
    return f"\\u{ord(m.group()):04x}"


def cmd_to_json(args: argparse.Namespace, s: Stream, out: Output) -> int:
    dumps = json.JSONEncoder(
        ensure_ascii=False, allow_nan=False, separators=(",", ":"), default=_json_default
    ).encode
    w = out.write_text
    while not s.at_end():
        offset = s.u.tell()
        obj = s.call(s.u.unpack)
        try:
            text = dumps(obj)
        except ValueError:
            if isinstance(obj, float):
                obj = _json_float(obj)
            text = dumps(_finite(obj))
        except RecursionError:
            raise InputError(f"offset {offset}: nested too deeply for JSON output") from None
        if not text.isascii() and _RAW_CONTROL.search(text):
            text = _RAW_CONTROL.sub(_escape_control, text)
        w(text + "\n")
    return 0


# from-json: the reverse, one JSON document per line.


class _Pairs:
    """A map written as pairs: its keys may be unhashable or repeat."""

    __slots__ = ("pairs",)

    def __init__(self, pairs: list[list[Any]]) -> None:
        self.pairs = pairs


def _from_json_object(pairs: list[tuple[str, Any]], saw_pairs: list[bool]) -> Any:
    if len(pairs) == 1 and pairs[0][0] in TAGS:
        tag, body = pairs[0]
        try:
            if tag == "$bin":
                return base64.b64decode(body, validate=True)
            if tag == "$ext":
                return ExtType(body["code"], base64.b64decode(body["data"], validate=True))
            if tag == "$timestamp":
                return Timestamp(body["seconds"], body["nanoseconds"])
            if tag == "$float":
                if isinstance(body, str) and body.startswith("0x"):
                    return _float_from_bits(body)
                value = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}[body]
                return value
            saw_pairs[0] = True
            if not all(isinstance(p, list) and len(p) == 2 for p in body):
                raise ValueError("each item must be a [key, value] pair")
            return _Pairs(body)
        except (KeyError, TypeError, ValueError) as e:
            raise ValueError(f"bad {tag} value {_short(body)}: {e}") from None
    obj = dict(pairs)
    if len(obj) != len(pairs):  # a repeated key: keep every pair
        saw_pairs[0] = True
        return _Pairs([[k, v] for k, v in pairs])
    return obj


def _emit(obj: Any, packer: Packer[None]) -> None:
    """Pack a document that holds _Pairs maps, which the encoder cannot see into."""
    # Explicit stack of pending items: JSON nesting is bounded only by the decoder.
    stack: list[Any] = [obj]
    while stack:
        item = stack.pop()
        if isinstance(item, _Pairs):
            packer.pack_map_header(len(item.pairs))
            for k, v in reversed(item.pairs):
                stack.append(v)
                stack.append(k)
        elif isinstance(item, dict):
            packer.pack_map_header(len(item))
            for k, v in reversed(list(item.items())):
                stack.append(v)
                stack.append(k)
        elif isinstance(item, list):
            packer.pack_array_header(len(item))
            stack.extend(reversed(item))
        else:
            packer.pack(item)


def cmd_from_json(args: argparse.Namespace, f: IO[bytes], progress: Progress, out: Output) -> int:
    saw_pairs = [False]
    decoder = json.JSONDecoder(object_pairs_hook=lambda p: _from_json_object(p, saw_pairs))
    fast = Packer()
    slow = Packer(autoreset=False)
    w = out.write
    done = 0
    for number, line in enumerate(_lines(f), 1):
        done += len(line)
        progress.update(done)
        if not line.strip():
            continue
        saw_pairs[0] = False
        try:
            doc = decoder.decode(line.decode("utf-8"))
        except UnicodeDecodeError as e:
            raise InputError(f"line {number}: not UTF-8 ({e.reason} at byte {e.start})") from None
        except json.JSONDecodeError as e:
            raise InputError(f"line {number}, column {e.colno}: {e.msg}") from None
        except (ValueError, TypeError) as e:
            raise InputError(f"line {number}: {e}") from None
        except RecursionError:
            raise InputError(f"line {number}: nested too deeply") from None
        try:
            if saw_pairs[0]:
                _emit(doc, slow)
                data = slow.bytes()
                slow.reset()
            else:
                data = fast.pack(doc)
            # The packer nests one level deeper than the decoder reads; each
            # level takes two bytes of JSON at least, so short lines are fine.
            if len(line) > 2 * MAX_DEPTH and _too_deep(data):
                raise StackError()
        except (ValueError, TypeError, OverflowError) as e:
            slow.reset()
            raise InputError(f"line {number}: cannot be written as MessagePack: {e}") from None
        w(data)
    return 0


def _too_deep(data: bytes) -> bool:
    u = Unpacker(max_buffer_size=len(data))
    u.feed(data)
    try:
        u.skip()
    except StackError:
        return True
    return False


def _lines(f: IO[bytes]) -> Iterator[bytes]:
    pending: list[bytes] = []
    while True:
        # A line without its newline ends the input, or what a non-blocking
        # input had so far: read_chunk tells which.
        try:
            for line in f:
                if line.endswith(b"\n"):
                    if pending:
                        pending.append(line)
                        line = b"".join(pending)
                        pending = []
                    yield line
                else:
                    pending.append(line)
        except OSError as e:
            raise read_failed(e) from None
        more = read_chunk(f, 1)
        if not more:
            if pending:
                yield b"".join(pending)
            return
        pending.append(more)


# --- command line ----------------------------------------------------------------


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # Its messages quote arguments as given, such as file names from a glob.
        super().error("".join(c if c.isprintable() else repr(c)[1:-1] for c in message))


def _parser() -> argparse.ArgumentParser:
    p = _Parser(
        prog="varnoth",
        description="Look into, check and convert MessagePack files. Input is a file "
        "or stdin ('-'), streamed with bounded memory.",
    )
    p.add_argument("--version", action="version", version=f"varnoth {__version__}")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name: str, help: str, *, output: bool = True) -> argparse.ArgumentParser:
        c = sub.add_parser(name, help=help, description=help)
        c.add_argument("input", nargs="?", default="-", help="input file (default: stdin)")
        if output:
            c.add_argument(
                "-o", "--output", help="write here instead of stdout; left untouched on failure"
            )
        c.add_argument(
            "--progress",
            choices=("auto", "on", "off"),
            default="auto",
            help="progress bar on stderr (auto: for files of 8 MiB or more on a terminal)",
        )
        if name != "from-json":
            c.add_argument(
                "--max-buffer-size",
                type=_positive,
                default=DEFAULT_MAX_BUFFER,
                metavar="BYTES",
                help="largest single object accepted (default: %(default)s)",
            )
        return c

    c = command("inspect", "each object and element with its offset and MessagePack type")
    c.add_argument("--depth", type=int, default=None, metavar="N",
                   help="show N levels of nesting below each object (0: top level only)")  # fmt: skip
    command("to-json", "one JSON document per object, one per line")
    command("from-json", "MessagePack from JSON Lines (the form to-json writes)")
    command("validate", "exit 0 if the input is valid MessagePack, else 1 with the first "
            "bad object's offset", output=False)  # fmt: skip
    c = command("stats", "counts per type, object sizes and nesting depth")
    c.add_argument("--json", action="store_true", help="the report as one JSON object")
    return p


def _positive(text: str) -> int:
    try:
        n = int(text)
    except ValueError:
        n = 0
    if n < 1:
        raise argparse.ArgumentTypeError(f"not a whole number of bytes, 1 or more: {text!r}")
    return n


def _name(path: str) -> str:
    """A path as shown to people: quoted and escaped when it holds characters
    a terminal would act on or cannot show (names come from untrusted places)."""
    if path == "-":
        return "stdin"
    return path if path.isprintable() else repr(path)


def _fail(message: str) -> NoReturn:
    if sys.stderr is not None:
        sys.stderr.write(f"varnoth: {message}\n")
    raise SystemExit(1)


def run(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    if getattr(args, "depth", None) is not None and args.depth < 0:
        _fail("--depth must be 0 or more")
    binary_out = args.command == "from-json"
    target = getattr(args, "output", None)
    try:
        f, size = open_input(args.input)
    except InputError as e:
        _fail(str(e))
    try:
        try:
            out = Output(target, binary_out or args.command == "to-json")
        except StreamError as e:
            _fail(str(e))
        # Also through -o /dev/tty or /dev/stdout: the bytes are the input's to choose.
        if binary_out and out.f.isatty():
            out.abort()
            _fail("refusing to write MessagePack to a terminal: use -o FILE or a redirect")
        # After the output, which fails first if stdout is closed.
        progress = Progress(size, args.progress, target is None)
        try:
            try:
                if args.command == "from-json":
                    rc = cmd_from_json(args, f, progress, out)
                else:
                    handler = {"inspect": cmd_inspect, "to-json": cmd_to_json,
                               "validate": cmd_validate, "stats": cmd_stats}[args.command]  # fmt: skip
                    options: dict[str, Any] = dict(_ANY_KEYS)
                    if args.command == "to-json":
                        options["object_pairs_hook"] = _json_pairs
                        options["ext_hook"] = _json_ext
                    s = Stream(f, progress, args.max_buffer_size,
                               args.command in ("inspect", "stats"), **options)  # fmt: skip
                    rc = handler(args, s, out)
            finally:
                progress.close()
            if rc == 0:
                out.commit()
            else:
                out.abort()
            return rc
        except InputError as e:
            out.abort()
            _fail(f"{_name(args.input)}: {e}")
        except StreamError as e:
            out.abort()
            _fail(f"{_name(args.input)}: {e}" if isinstance(e, ReadError) else str(e))
        except BaseException:
            out.abort()
            raise
    finally:
        if args.input != "-":
            f.close()


class _Terminated(BaseException):
    def __init__(self, signum: int) -> None:
        self.signum = signum


def _terminate(signum: int, frame: object) -> None:
    raise _Terminated(signum)


def main(argv: list[str] | None = None) -> int:
    # Terminated or hung up: unwind, so that no temp file is left, then die of
    # the same signal. One ignored on purpose (nohup) stays ignored.
    for name in ("SIGTERM", "SIGHUP"):
        signum = getattr(signal, name, None)
        if signum is not None and signal.getsignal(signum) == signal.SIG_DFL:
            try:
                signal.signal(signum, _terminate)
            except ValueError:
                pass  # main() called off the main thread: signals are not ours
    try:
        return run(argv)
    except _Terminated as e:
        signal.signal(e.signum, signal.SIG_DFL)
        os.kill(os.getpid(), e.signum)
        return 128 + e.signum
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader went away (| head): no traceback, and none at exit either.
        _drop_stdout()
        return 1
