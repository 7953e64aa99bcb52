"""fuzz/make_corpus.py: write the seed corpus: every bytes literal in the tests plus encodings of sample values.

Usage: python fuzz/make_corpus.py OUTDIR [TESTS_DIR]

The tests hold the project's exact encodings (tables of bytes), so the
literals found there are the best starting points; the sample values add
every wire family at each width, nested containers and timestamps. The
encoder target reads its input as the decisions of fuzz/mutation.py; its
seeds are graphs written out decision by decision and random ones.
"""

import ast
import hashlib
import pathlib
import random
import struct
import sys

HERE = pathlib.Path(__file__).resolve().parent


def literals(tests_dir):
    for path in sorted(pathlib.Path(tests_dir).glob("test_*.py")):
        try:
            tree = ast.parse(path.read_text(), str(path))
        except SyntaxError:
            continue
        for node in ast.walk(tree):
            if isinstance(node, ast.Constant) and isinstance(node.value, bytes):
                yield node.value
            # bytes.fromhex("...") tables
            if (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
                    and node.func.attr == "fromhex" and node.args
                    and isinstance(node.args[0], ast.Constant)
                    and isinstance(node.args[0].value, str)):
                try:
                    yield bytes.fromhex(node.args[0].value)
                except ValueError:
                    pass


def samples():
    sys.path.insert(0, str(HERE))
    import reference
    from varnoth import ExtType, Timestamp

    values = [
        None, True, False, 0, 1, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**64 - 1,
        -1, -32, -33, -128, -129, -32768, -32769, -2**31, -2**31 - 1, -2**63,
        0.0, -0.0, 1.5, float("inf"), float("nan"),
        "", "a", "é", "x" * 31, "x" * 32, "x" * 256, "\U0001f600",
        b"", b"\x00", b"b" * 256,
        [], [1, [2, [3]]], {}, {"a": 1, "b": [True, None]}, {"k": {"k": {}}},
        ExtType(1, b""), ExtType(5, b"x"), ExtType(-2, b"ab"), ExtType(3, b"abcd"),
        ExtType(4, b"8bytes!!"), ExtType(6, b"s" * 16), ExtType(7, b"e" * 300),
        Timestamp(0), Timestamp(2**32 - 1), Timestamp(2**32), Timestamp(0, 1),
        Timestamp(2**34 - 1, 999999999), Timestamp(2**34), Timestamp(-1), Timestamp(-2**63, 5),
        [{"id": i, "name": f"n{i}", "tags": ["a", "b"], "score": i / 3} for i in range(4)],
    ]
    for v in values:
        yield reference.pack(v)
        yield reference.pack(v, use_bin_type=False)
    # Hand-made edge encodings the packer never writes.
    yield b"\xca" + struct.pack(">f", 1.25)
    yield b"\xd9\x00" + b"\xda\x00\x01a" + b"\xdb\x00\x00\x00\x00"
    yield b"\xc7\x0c\xff" + (1000000000).to_bytes(4, "big") + bytes(8)
    yield b"\xd7\xff" + ((1000000000 << 34) | 1).to_bytes(8, "big")
    yield b"\xd5\xff\x00\x01"
    yield b"\x91" * 1024 + b"\x01"
    yield b"\x91" * 1025 + b"\x90"
    yield b"\xdd\xff\xff\xff\xff"
    yield b"\xdf\x00\x00\x00\x01\xa1k\xc1"
    yield b"\x82\x01\x02\x91\x03\x04"
    yield b"\xa2\xff\xfe" + b"\xa3\xed\xa0\x80"
    yield b"\x93\x01\x02\x03\x81\xa1a\xc0\xc3"
    # Open containers, each announcing as many items as the input has bytes
    # (the most the length limits allow), over a short body.
    yield b"\xdc\x0f\xa0" * 1000 + b"\xc0" * 1000
    yield b"\xde\x07\xd0" * 1000 + b"\xa0" * 1000
    yield b"\xdd\x00\x00\x01\x00" * 50 + b"\x01" * 6


def encoder_seeds():
    """Inputs of the encoder target (the decisions of fuzz/mutation.Graph, one byte each)."""
    options = [0, 0, 0]  # default hook, unicode error handler, datetime option
    # A tuple holding a list of 464 strs whose first item is an Opaque: its
    # default hook clears the list (path 0 from the root), then allocates.
    opaque_clears = [5, 1, 0,  # Opaque, replaced by ""
                     2,  # two operations:
                     1, 0, 0, 0, 0, 0,  # path (0,): clear
                     0, 14, 0, 0, 0]  # the root: allocate junk
    yield bytes(options + [10, 1, 14, 7, 0, 0] + opaque_clears)
    # The same list one level deeper: ([[Opaque, str * 463]],), path (0, 0).
    deeper = opaque_clears[:4] + [2, 0, 0] + opaque_clears[6:]
    yield bytes(options + [10, 1, 9, 1, 14, 7, 0, 0] + deeper)
    # A dict whose HookInt key's comparison deletes a key of the dict.
    yield bytes(options + [11, 3, 6, 1, 1, 1, 0, 3, 0, 0, 1, 1, 1, 9, 1, 1, 2, 1, 1, 5])
    rng = random.Random(11)
    for _ in range(64):
        yield rng.randbytes(rng.randint(8, 256))


def main():
    out = pathlib.Path(sys.argv[1])
    tests_dir = sys.argv[2] if len(sys.argv) > 2 else HERE.parent / "tests"
    out.mkdir(parents=True, exist_ok=True)
    seen = set()
    for blob in list(literals(tests_dir)) + list(samples()) + list(encoder_seeds()):
        if blob in seen or len(blob) > 4096:
            continue
        seen.add(blob)
        (out / hashlib.sha1(blob).hexdigest()).write_bytes(blob)
    print(f"make_corpus: {len(seen)} seeds in {out}", file=sys.stderr)


if __name__ == "__main__":
    main()
