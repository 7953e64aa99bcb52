"""fuzz/mutation.py: object graphs whose packing hooks mutate the graph, and the check of what Packer.pack made of them.

Shared by the `encoder` fuzz target (fuzz_targets.encoder_input) and
tests/test_mutation.py. A graph is built from a byte string, one byte per
decision (an exhausted string reads as zeros, the plainest choice), so the
fuzzer steers its shape and every graph replays from its bytes.

Graphs are trees of lists, tuples, dicts and their hooked subclasses over
leaves, some of which run Python code while they are packed: the `default`
hook (Opaque), an int subclass's comparison (HookInt), an ExtType subclass's
`data` (HookExt), a tzinfo's utcoffset (HookTZ), the unicode error handler
(strs holding lone surrogates), a list subclass's __iter__ and __len__
(HookList) and a dict subclass's __len__ and items() (HookDict). Each such
object carries a few operations that it runs each time its hook fires: clear,
append, insert, replace, delete, pop, extend, reverse, slice assignment,
dict insertion, deletion, re-insertion, popitem and a refill in another
order (with the same keys, or with its text keys made anew once the old ones
are freed), on a container reached by a path from the root (so ancestors and
siblings of the container being packed are hit), with freshly built or
already present containers as new items;
others allocate junk to reuse freed blocks, or raise HookError.

What counts as sound (the check in Graph.check):

- pack raises one of CLEAN_ERRORS (RuntimeError for a container changed
  during its walk, including RecursionError; ValueError for the recursion
  allowance, an iterator or items() count that disagrees with the header,
  UnicodeEncodeError; TypeError for what cannot be packed, which must be an
  Opaque or a datetime; HookError raised by a hook), and the Packer then
  packs a plain value correctly; the `default` hook and the error handler
  are only ever given objects of the graph; or
- the output is one well-formed MessagePack object that matches the root,
  where a container matches when it has the container's kind and:
    * its item count is the length of one recorded state h of the container
      (the header is written from one state);
    * each item i matches item i of a state j_i (for maps: each pair matches
      some pair of state j_i, key and value from that same state), with
      h <= j_0 <= j_1 <= ... (items are read one after another, so never
      from an older state than the item before);
    * a map packed from an exact dict holds no key of the dict twice, where
      equal keys count as one (of unequal keys that pack alike, any may
      stand for another): an entry written twice in place of another passes
      the rules above pair by pair, yet no state of the dict has it (a
      subclass is walked through its items(), the interpreter's own
      iteration, and held to those rules only).
  A state is recorded when a container is made and after every operation
  on it. Items that are containers match recursively against their own
  states; leaves must decode to exactly the value they pack to.
This accepts every order in which an encoder may read a container that
changes between its items (a same-size replacement is not detectable, and
is allowed), but never an item no state held at that position, a count no
state had, or bytes that do not parse (a header whose count the walk did
not keep).

The recorded states never hold a container (they name it by a label), so
the graph's reference counts are those of the tree itself: a list held only
by its tuple or list parent is referenced once, as in user code.
"""

import codecs
import datetime

import varnoth
from varnoth import ExtType, Timestamp

import reference

ERROR_HANDLER = "varnoth.mutation-oracle"
MAX_DEPTH = 4  # containers nest at most this deep when built
MAX_FIRES = 48  # hook firings per pack that run their operations


class HookError(Exception):
    """Raised by a hook on purpose."""


CLEAN_ERRORS = (RuntimeError, ValueError, TypeError, HookError)


class Finding(AssertionError):
    pass


class Source:
    """The graph's decisions, one byte each; zeros once the bytes run out."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos >= len(self.data):
            return 0
        b = self.data[self.pos]
        self.pos += 1
        return b % n

    def chunk(self, n):
        piece = self.data[self.pos:self.pos + n]
        self.pos += len(piece)
        return piece


# The graph whose pack is running; hooks find it here, so that no hook object
# holds a reference to a container.
_current = None


def fire(ops):
    g = _current
    if g is None or not g.armed or g.fired >= MAX_FIRES:
        return
    g.fired += 1
    for op in ops:
        g.apply(op)


class Opaque:
    """Unsupported: the `default` hook runs its operations and returns its replacement."""

    __slots__ = ("ops", "replacement")


class HookInt(int):
    def __gt__(self, other):
        fire(self.ops)
        return int.__gt__(self, other)


class HookExt(ExtType):
    @property
    def data(self):
        fire(self.ops)
        return tuple.__getitem__(self, 1)


class HookTZ(datetime.tzinfo):
    def __init__(self, ops):
        self.ops = ops

    def utcoffset(self, dt):
        fire(self.ops)
        return datetime.timedelta(0)

    def dst(self, dt):
        return None


class HookList(list):
    def __iter__(self):
        fire(self.ops)
        return list.__iter__(self)

    def __len__(self):
        fire(self.ops)
        return list.__len__(self)


class HookDict(dict):
    def __len__(self):
        fire(self.len_ops)
        return dict.__len__(self)

    def items(self):
        fire(self.ops)
        view = dict.items(self)
        return view if self.live else list(view)


class Pairs(list):
    """A decoded map, as its pairs in wire order (duplicates kept)."""


def _error_handler(exc):
    if not isinstance(exc, UnicodeEncodeError):
        raise exc
    g = _current
    if g is not None:
        if exc.object not in g.surrogate_ops:
            raise Finding("the error handler got a str the graph never held", exc.object[:100])
        fire(g.surrogate_ops[exc.object])
    return "?" * (exc.end - exc.start), exc.end


codecs.register_error(ERROR_HANDLER, _error_handler)

CONTAINERS = (list, tuple, dict, HookList, HookDict)
MUTABLE = (list, dict, HookList, HookDict)
UNENCODABLE = object()  # the expected value of a leaf the Packer must refuse
EPOCH = datetime.datetime(1970, 1, 1)

STRS = ["", "a", "id", "key", "name", "x" * 50, "é", "日本語", "k" * 40, "k~" + "k" * 38]
KEYS = ["a", "b", "id", "key", "x" * 50, "é", "k" * 40]
INTS = [0, 1, -1, 127, 128, -33, 65536, 2**40, -2**40, 2**64 - 1]
FLOAT_KEYS = [1.5, -1.5, 2.5, -2.5, 0.0, -0.0, 5e-324]
RUN_LEAVES = ["x" * 50, 7, 1.5, None, "é" * 3, b"bb", -2**31]
DATES = [datetime.datetime(2024, 1, 2, 3, 4, 5, 6), datetime.datetime(1960, 5, 6, 7, 8, 9),
         datetime.datetime(1970, 1, 1)]


class Graph:
    def __init__(self, data):
        self.src = Source(data)
        self.labels = {}  # id(container) -> label, for the containers alive in the graph
        self.kinds = []  # label -> "array", "dict" (exact) or "map" (a dict subclass)
        self.states = []  # label -> [state, ...]; a state is a tuple of entries
        self.surrogate_ops = {}
        self.serial = 0
        self.armed = False
        self.fired = 0
        self.junk = []
        self.memo = {}
        self.root = None
        s = self.src
        self.options = {
            "default": _default if s.take(8) != 7 else None,
            "unicode_errors": ERROR_HANDLER if s.take(4) != 3 else None,
            "datetime": s.take(2) == 0,
        }

    # Building.

    def register(self, c):
        label = len(self.kinds)
        self.labels[id(c)] = label
        # An exact dict is walked by the Packer itself; a subclass through its items().
        self.kinds.append(("dict" if type(c) is dict else "map") if isinstance(c, dict) else "array")
        self.states.append([self.snapshot(c)])
        return c

    def ops(self, s):
        ops = []
        for _ in range(s.take(4)):
            path = tuple(s.take(16) for _ in range(s.take(4)))
            action = s.take(16)
            seed = s.chunk(1 + s.take(8))
            other = tuple(s.take(16) for _ in range(s.take(3)))
            ops.append((path, action, seed, other))
        return ops

    def leaf(self, s, kind):
        if kind == 0:
            return INTS[s.take(len(INTS))]
        if kind == 1:
            return STRS[s.take(len(STRS))]
        if kind == 2:
            return [None, True, False, 0.5, float("nan"), -0.0, Timestamp(5, 6)][s.take(7)]
        if kind == 3:
            return [b"", b"b", b"\x00" * 40][s.take(3)]
        if kind == 4:
            x = HookInt(INTS[s.take(len(INTS))])
            x.ops = self.ops(s)
            return x
        if kind == 5:
            return self.opaque(s)
        if kind == 6:
            self.serial += 1
            text = f"\udc80{self.serial}\ud800"
            self.surrogate_ops[text] = self.ops(s)
            return text
        if kind == 7:
            x = HookExt(s.take(6), STRS[s.take(len(STRS))].encode())
            x.ops = self.ops(s)
            return x
        tz = HookTZ(self.ops(s))
        return DATES[s.take(len(DATES))].replace(tzinfo=tz)

    def opaque(self, s, key=False):
        o = Opaque()
        o.replacement = (STRS[s.take(len(STRS))] if key or s.take(3) else
                         self.build(s, MAX_DEPTH - 1))
        o.ops = self.ops(s)
        return o

    def key(self, s):
        k = s.take(8)
        if k < 4:
            # A new object each time (but for the interpreter's one-character
            # strings), so that emptying a dict can free its keys.
            return KEYS[s.take(len(KEYS))].encode("utf-8").decode("utf-8")
        if k == 4:
            # Unequal keys whose values read alike: bytes hash as the same
            # text does, and floats of one magnitude differ in one bit.
            if s.take(2):
                return KEYS[s.take(len(KEYS))].encode("utf-8")
            return FLOAT_KEYS[s.take(len(FLOAT_KEYS))]
        if k == 5:
            return INTS[s.take(len(INTS))]
        if k == 6:
            x = HookInt(INTS[s.take(4)])
            x.ops = self.ops(s)
            return x
        return self.opaque(s, key=True)

    def build(self, s, depth):
        kind = s.take(15)
        if kind < 9:
            return self.leaf(s, kind)
        if depth >= MAX_DEPTH:
            return self.leaf(s, kind - 9)
        if kind == 14:  # a long run of leaves, with one other item somewhere in it
            n = 16 + 64 * s.take(8)
            items = [RUN_LEAVES[s.take(len(RUN_LEAVES))]] * n
            at = s.take(4) * (n - 1) // 3
            items[at] = self.build(s, depth + 1)
            return self.register(items)
        n = s.take(7)
        if kind in (11, 13):
            c = {} if kind == 11 else HookDict()
            for _ in range(n):
                c[self.key(s)] = self.build(s, depth + 1)
            if kind == 13:
                c.ops, c.len_ops, c.live = self.ops(s), self.ops(s), s.take(2) == 0
            return self.register(c)
        items = [self.build(s, depth + 1) for _ in range(n)]
        if kind == 10:
            return self.register(tuple(items))
        if kind == 12:
            c = HookList(items)
            c.ops = self.ops(s)
            return self.register(c)
        return self.register(items)

    # States.

    def entry(self, v):
        t = type(v)
        if t in CONTAINERS:
            return ("c", self.labels[id(v)])
        if t is Opaque:
            return self.entry(v.replacement)
        return ("v", self.expected_leaf(v))

    def expected_leaf(self, v):
        t = type(v)
        if t is HookInt:
            return int(v)
        if t is HookExt:
            return ExtType(tuple.__getitem__(v, 0), tuple.__getitem__(v, 1))
        if t is datetime.datetime:
            if not self.options["datetime"]:
                return UNENCODABLE
            delta = v.replace(tzinfo=None) - EPOCH
            return Timestamp(delta.days * 86400 + delta.seconds, delta.microseconds * 1000)
        if t is str and v in self.surrogate_ops:
            if self.options["unicode_errors"] is None:
                return UNENCODABLE
            return v.encode("utf-8", "replace").decode()
        return v

    def snapshot(self, c):
        if isinstance(c, dict):
            # The key object too, kept alive so that its identity stays its
            # own; a text key by an equal copy instead, so that emptying the
            # dict can free its keys (equal keys count as one: key_twice).
            out = []
            for k, v in dict.items(c):
                if type(k) is str:
                    k = k.encode("utf-8", "surrogatepass").decode("utf-8", "surrogatepass")
                out.append((self.entry(k)[1], self.entry(v), k))
            return tuple(out)
        items = list.__iter__(c) if isinstance(c, list) else c
        return tuple(self.entry(v) for v in items)

    def record(self, c):
        self.states[self.labels[id(c)]].append(self.snapshot(c))

    # Hooks.

    def kids(self, node):
        if isinstance(node, dict):
            values = list(dict.values(node))
        elif isinstance(node, list):
            values = list(list.__iter__(node))
        else:
            values = list(node)
        out = []
        for v in values:
            if type(v) is Opaque:
                v = v.replacement
            if type(v) in CONTAINERS:
                out.append(v)
        return out

    def navigate(self, path):
        node = self.root
        if type(node) is Opaque:
            node = node.replacement
        if type(node) not in CONTAINERS:
            return None
        for step in path:
            kids = self.kids(node)
            if not kids:
                break
            node = kids[step % len(kids)]
        return node

    def apply(self, op):
        path, action, seed, other = op
        if action == 15:
            raise HookError(path)
        if action == 14:
            # Blocks of the sizes a freed item array or container had.
            self.junk.append([bytes(8 * n) for n in (1, 4, 16, 64, 250, 1000) for _ in range(4)])
            return
        target = self.navigate(path)
        if type(target) is tuple:
            mutable = [k for k in self.kids(target) if type(k) is not tuple]
            target = mutable[0] if mutable else None
        if target is None:
            return
        s = Source(seed)
        index = s.take(256)

        def new():
            if action in (7, 13):  # an existing container, shared
                found = self.navigate(other)
                if found is not None:
                    return found
            return self.build(s, MAX_DEPTH - 1)

        if isinstance(target, list):
            n = list.__len__(target)
            i = index % n if n else 0
            a = action
            if a == 0:
                list.clear(target)
            elif a in (1, 13):
                list.append(target, new())
            elif a == 2:
                list.insert(target, i, new())
            elif a in (3, 7) and n:
                list.__setitem__(target, i, new())
            elif a == 4 and n:
                list.__delitem__(target, i)
            elif a == 5 and n:
                list.pop(target)
            elif a == 6:
                list.extend(target, [new(), new()])
            elif a == 8:
                list.reverse(target)
            elif a == 9:
                list.__setitem__(target, slice(None), [new() for _ in range(s.take(3))])
            elif a == 10:
                list.__setitem__(target, slice(None), [new() for _ in range(n)])
            elif a == 11 and n:
                list.__delitem__(target, slice(i, None))
            elif a == 12:
                list.__setitem__(target, slice(i, i), [new(), new()])
            else:
                return
        else:
            keys = list(dict.keys(target))
            k = keys[index % len(keys)] if keys else None
            a = action % 12
            if a == 0:
                dict.clear(target)
            elif a == 1:
                dict.__setitem__(target, self.key(s), new())
            elif a in (2, 7) and keys:
                dict.__setitem__(target, k, new())
            elif a == 3 and keys:
                dict.__delitem__(target, k)
            elif a == 4 and keys:
                dict.popitem(target)
            elif a == 5 and keys:
                dict.__setitem__(target, k, dict.pop(target, k))  # moves to the end
            elif a == 6:
                dict.update(target, {self.key(s): new(), self.key(s): new()})
            elif a == 8 and keys:
                dict.__delitem__(target, k)
                dict.__setitem__(target, self.key(s), new())  # same size, other key
            elif a == 9:
                for key in keys[:2]:
                    dict.__delitem__(target, key)
                dict.update(target, {self.key(s): new(), self.key(s): new()})
            elif a == 10:
                # The same entries in another order, in a new table that may
                # take the old one's memory.
                items = list(dict.items(target))
                cut = index % (len(items) or 1)
                dict.clear(target)
                dict.update(target, items[cut:] + items[:cut])
            elif a == 11:
                # The text keys made anew, rotated, once the old ones are
                # freed, the last first: an allocator that hands back the
                # block freed last gives each new key the memory of the old
                # key at its position, and the new table the old table's.
                items = list(dict.items(target))
                cut = index % (len(items) or 1)
                # No reference to an old text key is left but the dict's.
                spec = [(k.encode("utf-8", "surrogatepass"), None, v) if type(k) is str else (None, k, v)
                        for k, v in items[cut:] + items[:cut]]
                del items
                dict.clear(target)
                keys = [None] * len(spec)
                for i in reversed(range(len(spec))):
                    text, k, _ = spec[i]
                    keys[i] = k if text is None else text.decode("utf-8", "surrogatepass")
                for k, (_, _, v) in zip(keys, spec):
                    dict.__setitem__(target, k, v)
            else:
                return
        self.record(target)

    # Matching (see the module docstring).

    def match(self, dec, entry):
        tag, v = entry
        if tag == "v":
            return v is not UNENCODABLE and reference.same(dec, v)
        memo_key = (id(dec), v)
        got = self.memo.get(memo_key)
        if got is None:
            got = self.memo[memo_key] = self.match_container(dec, v)
        return got

    def match_container(self, dec, label):
        is_map = self.kinds[label] != "array"
        if type(dec) is not (Pairs if is_map else list):
            return False
        if self.kinds[label] == "dict" and self.key_twice(dec, label):
            return False
        states = self.states[label]
        n = len(dec)
        j = next((h for h, state in enumerate(states) if len(state) == n), None)
        if j is None:
            return False
        for i, item in enumerate(dec):
            while not self.match_item(item, states[j], i, is_map):
                j += 1
                if j == len(states):
                    return False
        return True

    def key_twice(self, dec, label):
        # Whether two pairs can only have come from one and the same key of
        # the dict: from one key object, or from equal ones (a key freed and
        # made anew), which no state of a dict holds twice. Keys that pack
        # alike but differ, such as two Opaques replaced by one str, leave it
        # open, and pass.
        only = []
        for key, _ in dec:
            objs = list({id(k): k for state in self.states[label] for kv, _, k in state
                         if kv is not UNENCODABLE and reference.same(key, kv)}.values())
            if objs and all(k is objs[0] or k == objs[0] for k in objs):
                only.append(objs[0])
        return any(a is b or a == b for i, a in enumerate(only) for b in only[:i])

    def match_item(self, item, state, i, is_map):
        if not is_map:
            return i < len(state) and self.match(item, state[i])
        key, value = item
        return any(k is not UNENCODABLE and reference.same(key, k) and self.match(value, e)
                   for k, e, _ in state)

    def check(self, out):
        try:
            dec = reference.Decoder(out, reference.Options(
                len(out), strict_map_key=False, object_pairs_hook=Pairs))
            value, end = dec.decode(0)
        except Exception as e:  # Incomplete, FormatError, a bad timestamp, ...
            raise Finding("the output does not parse", type(e).__name__, out[:200]) from None
        if end != len(out):
            raise Finding("bytes after the packed object", len(out) - end)
        if not self.match(value, self.root_entry):
            raise Finding("the output matches no recorded states", out[:400])


def _default(obj):
    if type(obj) is Opaque:
        fire(obj.ops)
        return obj.replacement
    if type(obj) is datetime.datetime:  # packed with the datetime option off
        raise TypeError("no replacement for a datetime")
    # Nothing else in a graph is unsupported: this came from a stale pointer.
    raise Finding("the default hook got an object the graph never held", type(obj))


AFTER = ([1, "a", {"k": b"v"}], b"\x93\x01\xa1a\x81\xa1k\xc4\x01v")


def run(data):
    """Packs the graph that `data` describes; raises Finding (or lets an unexpected exception out).

    Returns the outcome (the exception class, or None for output) and the
    number of hook firings, for statistics."""
    global _current
    g = Graph(data)
    root = g.build(g.src, 0)
    g.root = root
    g.root_entry = g.entry(root)
    packer = varnoth.Packer(**g.options)
    g.armed = True
    _current = g
    outcome = None
    try:
        out = packer.pack(root)
    except CLEAN_ERRORS as e:
        # Only the unsupported objects of a graph make a TypeError.
        if isinstance(e, TypeError) and "Opaque" not in str(e) and "datetime" not in str(e):
            raise Finding("a TypeError about an object the graph never held", e) from e
        out, outcome = None, type(e)
    finally:
        g.armed = False
        _current = None
    if out is not None:
        g.check(out)
    # A failed or successful walk leaves the Packer as good as new.
    got = packer.pack(AFTER[0])
    if got != AFTER[1]:
        raise Finding("the Packer packs wrongly after the graph", got)
    return outcome, g.fired
