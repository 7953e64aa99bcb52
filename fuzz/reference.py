"""fuzz/reference.py: a slow, plain-Python MessagePack decoder and encoder that the fuzzers hold varnoth to.

It is written from the wire format and the documented decoding rules, not
from the C++ code: the same options, the same order of checks (limits at the
header for containers and once the body is there for str/bin/ext, strict keys
when the pair is stored, hooks when a container is finished), so that for
every input it predicts either the exact value or the exact exception.
"""

import datetime
import math
import struct

from varnoth import ExtraData, ExtType, FormatError, StackError, Timestamp

MAX_DEPTH = 1024
UTC = datetime.timezone.utc
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=UTC)


class Incomplete(Exception):
    """The input ended inside the object (unpackb: ValueError, Unpacker: OutOfData)."""


class Options:
    """The decoding options of unpackb/Unpacker, limits already resolved."""

    def __init__(self, length, *, use_list=True, raw=False, timestamp=0, strict_map_key=True,
                 object_hook=None, object_pairs_hook=None, list_hook=None,
                 ext_hook=ExtType, unicode_errors=None, max_str_len=-1, max_bin_len=-1,
                 max_array_len=-1, max_map_len=-1, max_ext_len=-1):
        self.use_list = use_list
        self.raw = raw
        self.timestamp = timestamp
        self.strict_map_key = strict_map_key
        self.pairs = object_pairs_hook is not None
        self.object_hook = object_pairs_hook if self.pairs else object_hook
        self.list_hook = list_hook
        self.ext_hook = ext_hook
        if isinstance(unicode_errors, (bytes, bytearray)):
            unicode_errors = unicode_errors.decode("ascii")
        self.unicode_errors = unicode_errors or "strict"
        self.max_str_len = length if max_str_len == -1 else max_str_len
        self.max_bin_len = length if max_bin_len == -1 else max_bin_len
        self.max_array_len = length if max_array_len == -1 else max_array_len
        self.max_map_len = length // 2 if max_map_len == -1 else max_map_len
        self.max_ext_len = length if max_ext_len == -1 else max_ext_len


class Decoder:
    """Decodes from `data` at a position; construct=False walks like skip()."""

    def __init__(self, data, opts, construct=True):
        self.data = bytes(data)
        self.opts = opts
        self.construct = construct

    def _take(self, pos, n):
        end = pos + n
        if end > len(self.data):
            raise Incomplete
        return self.data[pos:end], end

    def _uint(self, pos, n):
        raw, end = self._take(pos, n)
        return int.from_bytes(raw, "big"), end

    def decode(self, pos, depth=0):
        """Returns (value, end); raises what the decoder raises."""
        if pos >= len(self.data):
            raise Incomplete
        b = self.data[pos]
        pos += 1
        if b <= 0x7F:
            return self._scalar(b), pos
        if b >= 0xE0:
            return self._scalar(b - 0x100), pos
        if 0x80 <= b <= 0x8F:
            return self._map(b & 0x0F, pos, depth)
        if 0x90 <= b <= 0x9F:
            return self._array(b & 0x0F, pos, depth)
        if 0xA0 <= b <= 0xBF:
            return self._str(b & 0x1F, pos)
        if b == 0xC0:
            return self._scalar(None), pos
        if b == 0xC1:
            raise FormatError
        if b in (0xC2, 0xC3):
            return self._scalar(b == 0xC3), pos
        if 0xC4 <= b <= 0xC6:
            n, pos = self._uint(pos, 1 << (b - 0xC4))
            return self._bin(n, pos)
        if 0xC7 <= b <= 0xC9:
            n, pos = self._uint(pos, 1 << (b - 0xC7))
            return self._ext(n, pos)
        if b == 0xCA:
            raw, pos = self._take(pos, 4)
            return self._scalar(struct.unpack(">f", raw)[0]), pos
        if b == 0xCB:
            raw, pos = self._take(pos, 8)
            return self._scalar(struct.unpack(">d", raw)[0]), pos
        if 0xCC <= b <= 0xCF:
            v, pos = self._uint(pos, 1 << (b - 0xCC))
            return self._scalar(v), pos
        if 0xD0 <= b <= 0xD3:
            raw, pos = self._take(pos, 1 << (b - 0xD0))
            return self._scalar(int.from_bytes(raw, "big", signed=True)), pos
        if 0xD4 <= b <= 0xD8:
            return self._ext(1 << (b - 0xD4), pos)
        if 0xD9 <= b <= 0xDB:
            n, pos = self._uint(pos, 1 << (b - 0xD9))
            return self._str(n, pos)
        if b in (0xDC, 0xDD):
            n, pos = self._uint(pos, 2 if b == 0xDC else 4)
            return self._array(n, pos, depth)
        n, pos = self._uint(pos, 2 if b == 0xDE else 4)
        return self._map(n, pos, depth)

    def _scalar(self, v):
        return v if self.construct else None

    def _str(self, n, pos):
        raw, pos = self._take(pos, n)
        if not self.construct:
            return None, pos
        o = self.opts
        if n > o.max_str_len:
            raise ValueError(f"{n} exceeds max_str_len({o.max_str_len})")
        if o.raw:
            return raw, pos
        return raw.decode("utf-8", o.unicode_errors), pos

    def _bin(self, n, pos):
        raw, pos = self._take(pos, n)
        if not self.construct:
            return None, pos
        if n > self.opts.max_bin_len:
            raise ValueError(f"{n} exceeds max_bin_len({self.opts.max_bin_len})")
        return raw, pos

    def _ext(self, n, pos):
        body, pos = self._take(pos, n + 1)
        if not self.construct:
            return None, pos
        o = self.opts
        if o.ext_hook is None:
            raise AssertionError("u->ext_hook cannot be NULL")
        if n > o.max_ext_len:
            raise ValueError(f"{n + 1} exceeds max_ext_len({o.max_ext_len})")
        code = body[0] - 256 if body[0] >= 128 else body[0]
        data = body[1:]
        if code != -1:
            return o.ext_hook(code, data), pos
        return self._timestamp(data), pos

    def _timestamp(self, data):
        n = len(data)
        if n == 4:
            seconds, nanos = int.from_bytes(data, "big"), 0
        elif n == 8:
            v = int.from_bytes(data, "big")
            seconds, nanos = v & ((1 << 34) - 1), v >> 34
        elif n == 12:
            nanos = int.from_bytes(data[:4], "big")
            seconds = int.from_bytes(data[4:], "big", signed=True)
        else:
            raise ValueError(f"invalid timestamp data (length {n})")
        if n != 4 and nanos >= 1_000_000_000:
            raise ValueError(
                "nanoseconds must be a non-negative integer not greater than 999999999.")
        mode = self.opts.timestamp
        if mode == 0:
            return Timestamp(seconds, nanos)
        if mode == 2:
            return seconds * 1_000_000_000 + nanos
        if mode == 3:
            days = _trunc_div(seconds, 86400)
            if not -2**31 <= days < 2**31:
                raise OverflowError(f"days={days}; too large to convert to C int")
            delta = datetime.timedelta(days, seconds - days * 86400, nanos // 1000)
            return EPOCH + delta
        return float(nanos) / 1_000_000_000 + seconds

    def _open(self, depth):
        if depth >= MAX_DEPTH:
            raise StackError

    def _array(self, n, pos, depth):
        self._open(depth)
        o = self.opts
        if self.construct and n > o.max_array_len:
            raise ValueError(f"{n} exceeds max_array_len({o.max_array_len})")
        items = []
        for _ in range(n):
            v, pos = self.decode(pos, depth + 1)
            items.append(v)
        if not self.construct:
            return None, pos
        container = items if o.use_list else tuple(items)
        if o.list_hook is not None:
            return o.list_hook(container), pos
        return container, pos

    def _map(self, n, pos, depth):
        self._open(depth)
        o = self.opts
        if self.construct and n > o.max_map_len:
            raise ValueError(f"{n} exceeds max_map_len({o.max_map_len})")
        container = [] if o.pairs else {}
        for _ in range(n):
            k, pos = self.decode(pos, depth + 1)
            v, pos = self.decode(pos, depth + 1)
            if not self.construct:
                continue
            if o.strict_map_key and type(k) not in (str, bytes):
                raise ValueError(
                    f"{tp_name(type(k))[:100]} is not allowed for map key when strict_map_key=True")
            if o.pairs:
                container.append((k, v))
            else:
                container[k] = v
        if not self.construct:
            return None, pos
        if o.object_hook is not None:
            return o.object_hook(container), pos
        return container, pos

    def header(self, pos, is_map):
        """read_array_header()/read_map_header(): (count, end)."""
        if pos >= len(self.data):
            raise Incomplete
        b = self.data[pos]
        fix, w16, w32 = (0x80, 0xDE, 0xDF) if is_map else (0x90, 0xDC, 0xDD)
        if fix <= b <= fix + 15:
            return b & 0x0F, pos + 1
        if b in (w16, w32):
            return self._uint(pos + 1, 2 if b == w16 else 4)
        raise ValueError("Unexpected type header on stream")


def extent(data, pos):
    """Where the object at `pos` ends, however deep it nests: the bytes the
    Unpacker skips after the object failed. Raises FormatError at a reserved
    byte inside it, Incomplete when it runs past the data."""
    todo = 1
    while todo:
        if pos >= len(data):
            raise Incomplete
        b = data[pos]
        pos += 1
        todo -= 1
        width = 0  # of a length field
        size = 0  # bytes of a fixed field or body
        if b == 0xC1:
            raise FormatError
        if 0x80 <= b <= 0x8F:
            todo += 2 * (b & 0x0F)
        elif 0x90 <= b <= 0x9F:
            todo += b & 0x0F
        elif 0xA0 <= b <= 0xBF:
            size = b & 0x1F
        elif 0xC4 <= b <= 0xC9 or 0xD9 <= b <= 0xDF:
            width = {0xC4: 1, 0xC5: 2, 0xC6: 4, 0xC7: 1, 0xC8: 2, 0xC9: 4, 0xD9: 1, 0xDA: 2,
                     0xDB: 4, 0xDC: 2, 0xDD: 4, 0xDE: 2, 0xDF: 4}[b]
        elif 0xCA <= b <= 0xD3:
            size = {0xCA: 4, 0xCB: 8}.get(b) or 1 << ((b - 0xCC) & 3)
        elif 0xD4 <= b <= 0xD8:
            size = 1 + (1 << (b - 0xD4))
        if width:
            if pos + width > len(data):
                raise Incomplete
            n = int.from_bytes(data[pos:pos + width], "big")
            pos += width
            if b >= 0xDC:
                todo += 2 * n if b >= 0xDE else n
            else:
                size = n + 1 if 0xC7 <= b <= 0xC9 else n  # ext: the type code too
        pos += size
        if pos > len(data):
            raise Incomplete
    return pos


def tp_name(t):
    """The C-level type name: the bare name for classes, module-qualified for static types."""
    if t.__flags__ & (1 << 9) or t.__module__ == "builtins":  # Py_TPFLAGS_HEAPTYPE
        return t.__name__
    return f"{t.__module__}.{t.__qualname__}"


def _trunc_div(a, b):
    q = abs(a) // b
    return q if a >= 0 else -q


def same(a, b):
    """Deep equality that also compares exact types, float bits and dict order."""
    # Iterative: decoded values nest 1024 deep, past the C recursion limit
    # of a debug interpreter.
    todo = [(a, b)]
    while todo:
        a, b = todo.pop()
        if type(a) is not type(b):
            return False
        if isinstance(a, float):
            if math.isnan(a) != math.isnan(b):
                return False
            if not math.isnan(a) and struct.pack(">d", a) != struct.pack(">d", b):
                return False
        elif isinstance(a, (list, tuple)):
            if len(a) != len(b):
                return False
            todo.extend(zip(a, b))
        elif isinstance(a, dict):
            if len(a) != len(b):
                return False
            for (ka, va), (kb, vb) in zip(a.items(), b.items()):
                todo.append((ka, kb))
                todo.append((va, vb))
        elif a != b:
            return False
    return True


def same_exception(real, expected):
    """The decoder raised what the reference predicts: same class; same text where it is ours."""
    if type(real) is not type(expected):
        return False
    # TypeError (unhashable key) and datetime's OverflowError texts belong to the interpreter.
    if isinstance(expected, (TypeError, OverflowError)) and not str(expected).startswith("days="):
        return True
    return str(real) == str(expected)


class Pairs(tuple):
    """A map given as (key, value) pairs, repeats allowed, as Packer.pack_map_pairs takes them."""


def unpackb(data, **options):
    """What unpackb(data, **options) returns: exactly one object, nothing left over."""
    value, end = Decoder(data, Options(len(data), **options)).decode(0)
    if end != len(data):
        raise ExtraData(value, bytes(data[end:]))
    return value


def shortest(forms):
    return forms[0]


def widest(forms):
    return max(forms, key=len)


def pack(obj, *, use_bin_type=True, datetime_=False, choose=shortest):
    """The bytes Packer().pack(obj) must produce for decoder-made values.

    `choose(forms)` picks each item's wire form: it gets the encodings that
    can hold the item (for str, bin, ext and containers only their header),
    Packer's own first, and returns one of them. `widest`, or a random pick,
    makes input that Packer never writes but every decoder must read.
    """
    out = bytearray()
    _pack(obj, out, use_bin_type, datetime_, choose)
    return bytes(out)


def _pack(o, out, use_bin_type, datetime_, choose):
    def item(v):
        _pack(v, out, use_bin_type, datetime_, choose)

    if o is None:
        out.append(0xC0)
    elif o is True:
        out.append(0xC3)
    elif o is False:
        out.append(0xC2)
    elif isinstance(o, int):
        out += choose(_int_forms(o))
    elif isinstance(o, float):
        out += choose(_float_forms(o))
    elif isinstance(o, (bytes, bytearray)):
        out += choose(_len_forms(len(o), use_bin_type, binary=True))
        out += o
    elif isinstance(o, str):
        raw = o.encode("utf-8")
        out += choose(_len_forms(len(raw), use_bin_type, binary=False))
        out += raw
    elif isinstance(o, dict):
        out += choose(_container_forms(len(o), 0x80, 0xDE))
        for k, v in o.items():
            item(k)
            item(v)
    elif isinstance(o, Pairs):
        out += choose(_container_forms(len(o), 0x80, 0xDE))
        for k, v in o:
            item(k)
            item(v)
    elif isinstance(o, ExtType):
        out += choose(_ext_header_forms(len(o.data)))
        out.append(o.code & 0xFF)
        out += o.data
    elif type(o) is Timestamp:
        out += choose(_timestamp_forms(o.seconds, o.nanoseconds))
    elif isinstance(o, (list, tuple)):
        out += choose(_container_forms(len(o), 0x90, 0xDC))
        for v in o:
            item(v)
    elif datetime_ and type(o) is datetime.datetime and o.tzinfo is not None:
        delta = o - EPOCH
        out += choose(_timestamp_forms(delta.days * 86400 + delta.seconds, delta.microseconds * 1000))
    else:
        raise TypeError(f"reference pack: {type(o).__name__}")


# Each _*_forms returns every encoding that holds the value, Packer's first.
def _int_forms(v):
    forms = []
    if -32 <= v <= 0x7F:
        forms.append((v & 0xFF).to_bytes(1, "big"))
    if v >= 0:
        forms += [bytes((code,)) + v.to_bytes(width, "big")
                  for code, width in ((0xCC, 1), (0xCD, 2), (0xCE, 4), (0xCF, 8))
                  if v < 1 << (8 * width)]
    forms += [bytes((code,)) + v.to_bytes(width, "big", signed=True)
              for code, width in ((0xD0, 1), (0xD1, 2), (0xD2, 4), (0xD3, 8))
              if -(1 << (8 * width - 1)) <= v < 1 << (8 * width - 1)]
    if not forms:
        raise OverflowError("Integer value out of range")
    return forms


def _float_forms(v):
    forms = [b"\xcb" + struct.pack(">d", v)]
    try:
        single = struct.pack(">f", v)
    except OverflowError:
        return forms
    if struct.unpack(">f", single)[0] == v:
        forms.append(b"\xca" + single)
    return forms


def _len_forms(n, use_bin_type, binary):
    if binary and use_bin_type:
        return [bytes((code,)) + n.to_bytes(width, "big")
                for code, width in ((0xC4, 1), (0xC5, 2), (0xC6, 4)) if n < 1 << (8 * width)]
    forms = []
    if n < 32:
        forms.append(bytes((0xA0 | n,)))
    if n < 256 and use_bin_type:
        forms.append(bytes((0xD9, n)))
    if n < 65536:
        forms.append(b"\xda" + n.to_bytes(2, "big"))
    forms.append(b"\xdb" + n.to_bytes(4, "big"))
    return forms


def _container_forms(n, fix, code16):
    forms = [bytes((fix | n,))] if n < 16 else []
    if n < 65536:
        forms.append(bytes((code16,)) + n.to_bytes(2, "big"))
    forms.append(bytes((code16 + 1,)) + n.to_bytes(4, "big"))
    return forms


def _ext_header_forms(n):
    fixed = {1: 0xD4, 2: 0xD5, 4: 0xD6, 8: 0xD7, 16: 0xD8}
    forms = [bytes((fixed[n],))] if n in fixed else []
    if n < 256:
        forms.append(bytes((0xC7, n)))
    if n < 65536:
        forms.append(b"\xc8" + n.to_bytes(2, "big"))
    forms.append(b"\xc9" + n.to_bytes(4, "big"))
    return forms


def _timestamp_forms(s, ns):
    forms = []
    if ns == 0 and 0 <= s < 1 << 32:
        forms.append(b"\xd6\xff" + s.to_bytes(4, "big"))
    if 0 <= s < 1 << 34:
        forms.append(b"\xd7\xff" + ((ns << 34) | s).to_bytes(8, "big"))
    forms.append(b"\xc7\x0c\xff" + ns.to_bytes(4, "big") + s.to_bytes(8, "big", signed=True))
    return forms
