# tests/test_mutation.py: packing graphs whose hooks clear, grow and replace containers reachable from the one being packed.
import pathlib
import random
import sys

import pytest

from varnoth import Packer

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
