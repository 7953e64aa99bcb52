# tests/test_mutation.py: packing graphs whose hooks clear, grow and replace containers reachable from the one being packed.
import ctypes
import pathlib
import random
import sys
import sysconfig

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


@pytest.mark.xfail(strict=True, reason="a passed key freed and its address taken by a new key")
def test_dict_refilled_at_the_same_addresses():
    """The hook empties the dict and refills it so that its new table and the
    key before the walk's position take the freed ones' memory; the key the
    walk wrote first is then met again."""
    k0, k1 = int("1000001"), int("1000002")
    d = {k0: object(), k1: 0}
    k0_at, table_at = id(k0), table_of(d)
    del k0, k1
    held = [None] * 20000
    base, one = 5555554, 1
    reused = []

    def default(o):
        d.clear()
        for i in range(len(held)):
            held[i] = base + one
            if id(held[i]) == k0_at:
                break
        key = held[i]
        for _ in range(10000):
            d.clear()
            d[key] = 1
            if table_of(d) == table_at:
                break
        reused.append(id(key) == k0_at and table_of(d) == table_at)
        d[int("1000001")] = 2
        return "x"

    try:
        packed = Packer(default=default).pack(d)
    except RuntimeError as e:
        assert str(e) == "dictionary keys changed during iteration"
        if not reused[0]:
            pytest.skip("the allocator gave the refilled dict other addresses")
        return
    if not reused[0]:
        pytest.skip("the allocator gave the refilled dict other addresses")
    keys = [k for k, _ in unpackb(packed, object_pairs_hook=list, strict_map_key=False)]
    assert len(set(keys)) == len(keys), keys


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
