# tests/test_mutation.py: packing graphs whose hooks clear, grow and replace containers reachable from the one being packed.
import ctypes
import pathlib
import random
import sys
import sysconfig
import weakref

import pytest

from varnoth import Packer, unpackb

# The graph generator and its check are shared with the `encoder` fuzz target.
sys.path.append(str(pathlib.Path(__file__).resolve().parent.parent / "fuzz"))
import mutation  # noqa: E402


def clear_from_default(path):
    """A tuple-held list of an unsupported object and 1000 strs, cleared by the `default` hook."""
    junk = []
    items = [object()] + ["x" * 50] * 1000
    root = (items,)
    for _ in path:
        root = ([root[0]],)
    del items

    def default(o):
        target = root[0]
        for _ in path:
            target = target[0]
        target.clear()
        # Reuse the freed item array, so that reading it shows.
        junk.append([b"A" * 8000 for _ in range(50)])
        return 0

    return root, default


@pytest.mark.parametrize("path", [(), (0,)], ids=["in-tuple", "in-list-in-tuple"])
def test_list_cleared_by_default_hook(path):
    root, default = clear_from_default(path)
    with pytest.raises(RuntimeError, match="^list changed size during iteration$"):
        Packer(default=default).pack(root)


# Where a dict's table pointer sits (3.13 and 3.14): after the object header,
# ma_used and the watcher tag.
MA_KEYS_OFFSET = 48 if sysconfig.get_config_var("Py_GIL_DISABLED") else 32


def table_of(d):
    return ctypes.c_void_p.from_address(id(d) + MA_KEYS_OFFSET).value


def expect_keys_changed(d, default, reused):
    """Packing `d` must find its keys moved by `default`; a pack that goes on
    is a fault if the hook landed its refill where it meant to (`reused`,
    which it fills)."""
    try:
        packed = Packer(default=default).pack(d)
    except RuntimeError as e:
        assert str(e) == "dictionary keys changed during iteration"
        return
    if not reused[0]:
        pytest.skip("the allocator gave the refilled dict other addresses")
    pytest.fail(f"packed {unpackb(packed, object_pairs_hook=list, strict_map_key=False, use_list=False)}")


# Fresh objects of one kind: the key the walk passes first, the keys made
# while it is away until one takes that key's memory, and a key equal to the
# first, which a walk still holding its old position would write again.
KEY_KINDS = {
    "int": (lambda: int("1000001"), lambda: 5555554 + int("1"), lambda: int("1000001")),
    "str": (lambda: "".join(["key", "001"]), lambda: "".join(["kez", "001"]),
            lambda: "".join(["key", "001"])),
    "float": (lambda: float("1000001.5"), lambda: 5555554.5 + int("1"),
              lambda: float("1000001.5")),
    "tuple": (lambda: (int("1000001"), "a"), lambda: (5555554 + int("1"), "a"),
              lambda: (int("1000001"), "a")),
}


@pytest.mark.parametrize("kind", KEY_KINDS)
def test_dict_refilled_at_the_same_addresses(kind):
    """The hook empties the dict and refills it so that its new table and the
    key before the walk's position take the freed ones' memory; the walk
    must still see that its position holds another key."""
    first, fresh, equal = KEY_KINDS[kind]
    k0 = first()
    d = {k0: 0, "b": object(), "c": 0}  # the walk leaves at "b"
    k0_at, table_at = id(k0), table_of(d)
    del k0
    held = [None] * 20000
    reused = []

    def default(o):
        d.clear()
        for i in range(len(held)):
            held[i] = fresh()
            if id(held[i]) == k0_at:
                break
        key = held[i]
        for _ in range(10000):
            d.clear()
            d[key] = 1
            if table_of(d) == table_at:
                break
        reused.append(id(key) == k0_at and table_of(d) == table_at)
        d["b"] = 1
        d[equal()] = 2
        return "x"

    expect_keys_changed(d, default, reused)


# The keys of a dict whose second value's hook refills it, and the keys it
# refills it with: unequal keys that pack otherwise before the walk's
# position but read the same, and the first key after it. A str and bytes
# of one text hash alike; an int can hold any float's bits, any hash or
# True's address; a float's sign is one bit.
UNEQUAL_LOOKALIKES = {
    "str-bytes": (("key001", "b", b"c"), (b"key001", "b", "key001")),
    "tuple": (((1, "k"), "b", b"c"), ((1, b"k"), "b", (1, "k"))),
    "int-float": ((1, "b", b"c"), (5e-324, "b", 1)),
    "int-hash": (("key001", "b", b"c"), (hash("key001"), "b", "key001")),
    "bool-address": ((True, "b", b"c"), (id(True), "b", True)),
    "float-signs": ((1.5, 2.5, 3.5), (-1.5, -2.5, 1.5)),
}


@pytest.mark.parametrize("kind", UNEQUAL_LOOKALIKES)
def test_dict_refilled_with_unequal_lookalikes_before_the_position(kind):
    """The refill lands in a table at the old one's address; going on at the
    walk's position would write the first key twice and lose another."""
    before, after = UNEQUAL_LOOKALIKES[kind]
    d = dict(zip(before, [0, object(), 0]))
    table_at = table_of(d)
    reused = []

    def default(o):
        for _ in range(10000):
            d.clear()
            d[after[0]] = 0
            if table_of(d) == table_at:
                break
        reused.append(table_of(d) == table_at)
        d[after[1]] = 1
        d[after[2]] = 2
        return "x"

    expect_keys_changed(d, default, reused)


class Key:
    """A key with no cheap stamp of its value: its address is all a walk has."""

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        return hash(self.n)

    def __eq__(self, other):
        return isinstance(other, Key) and other.n == self.n


@pytest.mark.parametrize("held", [1, 20], ids=["one", "more-than-inline"])
def test_passed_keys_without_a_stamp_are_held_until_the_walk_ends(held):
    keys = [Key(i) for i in range(held)]
    alive = [weakref.ref(k) for k in keys]
    d = dict.fromkeys(keys, 1)
    d["x"] = object()
    del keys
    seen = []

    def default(o):
        if isinstance(o, Key):
            return o.n
        d.clear()  # the dict's references to its keys were their last but the walk's
        seen.append(all(a() is not None for a in alive))
        d.update({Key(-i): 1 for i in range(held)}, x=2)
        return "x"

    with pytest.raises(RuntimeError, match="^dictionary keys changed during iteration$"):
        Packer(default=default).pack(d)
    assert seen == [True]
    assert all(a() is None for a in alive)  # and let go afterwards


def test_keys_held_by_nested_walks_are_let_go():
    keys = [Key(i) for i in range(12)]
    alive = [weakref.ref(k) for k in keys]
    inner = {k: [i] for i, k in enumerate(keys[2:])}
    d = {keys[0]: inner, keys[1]: [0]}
    del keys, inner
    packed = Packer(default=lambda o: o.n).pack(d)
    assert unpackb(packed, strict_map_key=False) == {0: {i + 2: [i] for i in range(10)}, 1: [0]}
    del d
    assert all(a() is None for a in alive)


# Keys made at run time, so that each is a new object its dict alone holds,
# with the copy of each (equal, another object) and what it packs as.
FRESH_KEYS = {
    "str": (lambda rng: "".join(rng.choices("abcdefgh", k=rng.choice([3, 5, 12, 40]))),
            lambda k: k.encode().decode(), lambda k: k),
    "int": (lambda rng: rng.randrange(1000, 10**9), lambda k: int(str(k)), lambda k: k),
    "int64": (lambda rng: rng.randrange(2**40, 2**62), lambda k: int(str(k)), lambda k: k),
    "bigger int": (lambda rng: rng.randrange(2**70, 2**71), lambda k: int(str(k)), str),
    "float": (lambda rng: rng.random() * 1000, lambda k: float(repr(k)), lambda k: k),
    "tuple": (lambda rng: (rng.randrange(1000, 10**9), "t"), lambda k: (int(str(k[0])), "t"),
              lambda k: k),
    "held": (lambda rng: Key(rng.randrange(1000, 10**9)), lambda k: Key(k.n), lambda k: k.n),
}


class Refill:
    """A value whose packing empties its dict and refills it with new key
    objects, made once the old ones are freed, the last first: an allocator
    that hands back the block freed last then gives each new key the memory
    of the old one at its position."""

    def __init__(self, d, make, copy, rng):
        self.d, self.make, self.copy, self.rng = d, make, copy, rng
        self.after = None

    def run(self):
        d, rng = self.d, self.rng
        old = list(dict.items(d))
        how = rng.randrange(3)
        cut = rng.randrange(len(old))
        order = old[cut:] + old[:cut] if how == 1 else old
        fresh = [how == 2 and i % 2 == 0 for i in range(len(order))]  # other keys
        values = [v for _, v in order]
        seeds = [rng.random() for _ in order]
        keys = [None if f else k for f, (k, _) in zip(fresh, order)]
        # Only copies of the keys survive the clear.
        keys = [("copy", self.copy(k)) if k is not None else ("new", None) for k in keys]
        del old, order
        d.clear()
        made = [None] * len(keys)
        for i in reversed(range(len(keys))):
            how_i, k = keys[i]
            made[i] = self.copy(k) if how_i == "copy" else self.make(random.Random(seeds[i]))
        del keys
        for k, v in zip(made, values):
            d[k] = v
        self.after = dict(d)


@pytest.mark.parametrize("kind", FRESH_KEYS)
def test_dicts_refilled_with_new_keys_while_packed(kind):
    make, copy, packs_as = FRESH_KEYS[kind]
    rng = random.Random(kind)

    def default(o):
        if isinstance(o, Key):
            return o.n
        if isinstance(o, int):
            return str(o)  # beyond 64 bits
        o.run()
        return "x"

    for _ in range(300):
        n = rng.randint(2, 6)
        keys = {}
        while len(keys) < n:
            k = make(rng)
            keys[packs_as(k)] = k
        d = dict.fromkeys(keys.values(), 0)
        del keys, k
        at = rng.randrange(1, n)
        hook = Refill(d, make, copy, rng)
        d[list(d)[at]] = hook
        # By copies: holding the keys would keep their memory from reuse.
        before = {packs_as(copy(k)): ("x" if v is hook else v) for k, v in d.items()}
        try:
            packed = Packer(default=default).pack(d)
        except RuntimeError as e:
            assert str(e) == "dictionary keys changed during iteration"
            continue
        after = {packs_as(k): ("x" if v is hook else v) for k, v in hook.after.items()}
        pairs = unpackb(packed, object_pairs_hook=list, strict_map_key=False, use_list=False)
        got = [k for k, _ in pairs]
        assert len(set(got)) == len(got) == n, (before, after, pairs)
        for k, v in pairs:
            assert before.get(k, after.get(k)) == v or after.get(k) == v, (before, after, pairs)


# Each chunk packs GRAPHS graphs from seeded random bytes; see fuzz/mutation.py
# for what is accepted.
CHUNKS = 8
GRAPHS = 250


@pytest.mark.parametrize("chunk", range(CHUNKS))
def test_graphs_mutated_by_their_hooks(chunk):
    rng = random.Random(chunk)
    for _ in range(GRAPHS):
        data = rng.randbytes(rng.randint(0, 300))
        try:
            mutation.run(data)
        except mutation.Finding as e:
            pytest.fail(f"graph {data.hex()}: {e}")
