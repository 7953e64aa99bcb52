# tests/test_pack.py: Packer: exact bytes of every wire form, the encoder's rules and failures, the Packer surface.
import collections
import copy
import re
import datetime
import gc
import pickle
import struct
import sys
import tracemalloc
import weakref

import pytest

import varnoth
from varnoth import ExtType, Packer, Timestamp

import reference

UTC = datetime.timezone.utc


def packb(obj, **options):
    return Packer(**options).pack(obj)


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


class TestWireForms:
    @pytest.mark.parametrize(
        "value, wire",
        [
            (0, "00"),
            (1, "01"),
            (127, "7f"),
            (128, "cc 80"),
            (255, "cc ff"),
            (256, "cd 01 00"),
            (65535, "cd ff ff"),
            (65536, "ce 00 01 00 00"),
            (2**32 - 1, "ce ff ff ff ff"),
            (2**32, "cf 00 00 00 01 00 00 00 00"),
            (2**64 - 1, "cf ff ff ff ff ff ff ff ff"),
            (-1, "ff"),
            (-32, "e0"),
            (-33, "d0 df"),
            (-128, "d0 80"),
            (-129, "d1 ff 7f"),
            (-32768, "d1 80 00"),
            (-32769, "d2 ff ff 7f ff"),
            (-(2**31), "d2 80 00 00 00"),
            (-(2**31) - 1, "d3 ff ff ff ff 7f ff ff ff"),
            (-(2**63), "d3 80 00 00 00 00 00 00 00"),
            (2**30, "ce 40 00 00 00"),  # first value past a single internal digit
            (-(2**30), "d2 c0 00 00 00"),
            (2**63, "cf 80 00 00 00 00 00 00 00"),
        ],
    )
    def test_int_shortest_form_non_negative_unsigned(self, value, wire):
        assert packb(value) == h(wire)

    @pytest.mark.parametrize(
        "value, options, wire",
        [
            (None, {}, "c0"),
            (True, {}, "c3"),
            (False, {}, "c2"),
            (None, {"strict_types": True}, "c0"),
            (True, {"strict_types": True}, "c3"),
            (False, {"strict_types": True}, "c2"),
            (1.5, {}, "cb 3f f8 00 00 00 00 00 00"),
            (1.5, {"use_single_float": True}, "ca 3f c0 00 00"),
            (float("inf"), {"use_single_float": True}, "ca 7f 80 00 00"),
            (-0.0, {}, "cb 80 00 00 00 00 00 00 00"),
            (float("inf"), {}, "cb 7f f0 00 00 00 00 00 00"),
        ],
    )
    def test_constants_and_floats(self, value, options, wire):
        assert packb(value, **options) == h(wire)

    def test_nan_keeps_its_bits(self):
        assert packb(float("nan")) == b"\xcb" + struct.pack(">d", float("nan"))

    @pytest.mark.parametrize(
        "n, bin_type, header",
        [
            (0, True, "a0"),
            (31, True, "bf"),
            (32, True, "d9 20"),
            (32, False, "da 00 20"),
            (255, True, "d9 ff"),
            (255, False, "da 00 ff"),
            (256, True, "da 01 00"),
            (65535, True, "da ff ff"),
            (65536, True, "db 00 01 00 00"),
            (65536, False, "db 00 01 00 00"),
        ],
    )
    def test_str_headers(self, n, bin_type, header):
        assert packb("x" * n, use_bin_type=bin_type) == h(header) + b"x" * n

    @pytest.mark.parametrize(
        "n, bin_type, header",
        [
            (0, True, "c4 00"),
            (0, False, "a0"),
            (5, True, "c4 05"),
            (5, False, "a5"),
            (32, False, "da 00 20"),
            (255, True, "c4 ff"),
            (256, True, "c5 01 00"),
            (65535, True, "c5 ff ff"),
            (65536, True, "c6 00 01 00 00"),
            (65536, False, "db 00 01 00 00"),
        ],
    )
    @pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
    def test_bin_headers(self, n, bin_type, header, kind):
        payload = b"y" * n
        assert packb(kind(payload), use_bin_type=bin_type) == h(header) + payload

    @pytest.mark.parametrize(
        "n, array, map_",
        [
            (0, "90", "80"),
            (15, "9f", "8f"),
            (16, "dc 00 10", "de 00 10"),
            (65535, "dc ff ff", "de ff ff"),
            (65536, "dd 00 01 00 00", "df 00 01 00 00"),
        ],
    )
    def test_container_headers(self, n, array, map_):
        assert packb([0] * n) == h(array) + b"\x00" * n
        assert packb(dict.fromkeys(range(n), 0))[: len(h(map_))] == h(map_)
        p = Packer()
        assert p.pack_array_header(n) == h(array)
        assert p.pack_map_header(n) == h(map_)

    def test_array32_header_at_the_limit(self):
        assert Packer().pack_array_header(2**32 - 1) == h("dd ff ff ff ff")
        assert Packer().pack_map_header(2**32 - 1) == h("df ff ff ff ff")

    @pytest.mark.parametrize(
        "n, header",
        [
            (0, "c7 00"),
            (1, "d4"),
            (2, "d5"),
            (3, "c7 03"),
            (4, "d6"),
            (8, "d7"),
            (16, "d8"),
            (17, "c7 11"),
            (255, "c7 ff"),
            (256, "c8 01 00"),
            (65535, "c8 ff ff"),
            (65536, "c9 00 01 00 00"),
        ],
    )
    def test_ext_headers(self, n, header):
        data = b"z" * n
        expected = h(header) + b"\x05" + data
        assert packb(ExtType(5, data)) == expected
        assert Packer().pack_ext_type(5, data) == expected

    @pytest.mark.parametrize(
        "seconds, nanos, wire",
        [
            (0, 0, "d6 ff 00 00 00 00"),
            (4294967295, 0, "d6 ff ff ff ff ff"),
            (4294967296, 0, "d7 ff 00 00 00 01 00 00 00 00"),
            (0, 1, "d7 ff 00 00 00 04 00 00 00 00"),
            (17179869183, 999999999, "d7 ff ee 6b 27 ff ff ff ff ff"),
            (17179869184, 0, "c7 0c ff 00 00 00 00 00 00 00 04 00 00 00 00"),
            (-1, 0, "c7 0c ff 00 00 00 00 ff ff ff ff ff ff ff ff"),
            (-(2**63), 5, "c7 0c ff 00 00 00 05 80 00 00 00 00 00 00 00"),
        ],
    )
    def test_timestamps(self, seconds, nanos, wire):
        assert packb(Timestamp(seconds, nanos)) == h(wire)


class TestEncoder:
    def test_containers_nest(self):
        obj = {"a": [1, (2, 3)], b"k": {None: 1.5}}
        assert packb(obj) == h("82 a1 61 92 01 92 02 03 c4 01 6b 81 c0 cb 3f f8 00 00 00 00 00 00")

    @pytest.mark.parametrize("n", [255, 256, 257, 1000])
    def test_long_dicts_match_their_pairs(self, n):
        # Leaves are written in runs under the dict's lock; others break a run.
        d = {i: (i if i % 7 else [i]) for i in range(n)}
        assert packb(d) == Packer().pack_map_pairs(list(d.items()))

    @pytest.mark.parametrize("kind", ["text", "mixed", "instance"])
    @pytest.mark.parametrize("n", [3, 40, 600])
    def test_dicts_with_deleted_entries(self, kind, n):
        # A deleted entry stays in the table as a hole until the next resize;
        # the walk steps over it, within a run and across runs.
        if kind == "instance":
            d = type("C", (), {})().__dict__
        else:
            d = {}
        for i in range(n):
            d[f"k{i}" if kind != "mixed" or i % 2 else i] = i
        for k in dict.fromkeys(list(d)[::3] + list(d)[-2:]):
            del d[k]
        want = reference.pack(d)
        assert packb(d) == want
        assert packb({"outer": d, "x": [d]}) == reference.pack({"outer": d, "x": [d]})

    def test_text_is_utf8(self):
        assert packb("é€😀") == h("a9 c3 a9 e2 82 ac f0 9f 98 80")

    @pytest.mark.parametrize("errors", [None, "surrogatepass"])
    def test_text_in_a_dict_before_and_after_it_caches_its_utf8(self, errors):
        # Inside a dict's run, text that is not ASCII is written from the
        # UTF-8 the string caches once it has one, and packed on its own before.
        texts = ["".join(["é€😀" * i, str(i)]) for i in range(0, 60, 3)]
        d = {t: [t] if i % 2 else t for i, t in enumerate(texts)}
        want = reference.pack(d)
        uncached = [sys.getsizeof(t) for t in texts]
        p = Packer(unicode_errors=errors)
        assert p.pack(d) == want
        assert Packer().pack(d) == want
        assert all(sys.getsizeof(t) > n for t, n in zip(texts[1:], uncached[1:]))
        assert p.pack(d) == want
        # A lone surrogate never has a cached UTF-8 form.
        d[texts[0]] = "\ud800"
        if errors is None:
            with pytest.raises(UnicodeEncodeError):
                p.pack(d)
        else:
            assert p.pack(d) == want.replace(b"\xa10\xa10", b"\xa10\xa3\xed\xa0\x80", 1)

    def test_lone_surrogate(self):
        with pytest.raises(UnicodeEncodeError):
            packb("\ud800")
        assert packb("\ud800", unicode_errors="surrogatepass") == h("a3 ed a0 80")
        assert packb("a\ud800", unicode_errors=b"replace") == h("a2 61 3f")
        assert packb("abc", unicode_errors=bytearray(b"strict")) == h("a3 61 62 63")

    @pytest.mark.parametrize(
        "errors, error",
        [
            ("ünknown", UnicodeEncodeError),
            (5, TypeError),
            # The codecs refuse a NUL rather than read the name up to it.
            ("replace\x00junk", ValueError),
            (b"replace\x00", ValueError),
            (bytearray(b"\x00"), ValueError),
        ],
    )
    def test_bad_unicode_errors(self, errors, error):
        with pytest.raises(error):
            Packer(unicode_errors=errors)
        p = Packer(unicode_errors="replace")
        with pytest.raises(error):
            p.__init__(unicode_errors=errors)
        with pytest.raises(UnicodeEncodeError):  # strict, not the earlier handler
            p.pack("\ud800")

    def test_unknown_error_handler_is_looked_up_when_needed(self):
        p = Packer(unicode_errors="no-such-handler")
        assert p.pack("ascii") == h("a5 61 73 63 69 69")
        with pytest.raises(LookupError):
            p.pack("\ud800")

    def test_subclasses_in_the_loose_regime(self):
        class I(int):
            pass

        class F(float):
            pass

        class S(str):
            pass

        class B(bytes):
            pass

        class D(dict):
            pass

        class L(list):
            pass

        class T(tuple):
            pass

        obj = [I(5), F(1.5), S("s"), B(b"b"), bytearray(b"x"), D(a=1), L([1]), T((2,))]
        assert packb(obj) == packb([5, 1.5, "s", b"b", b"x", {"a": 1}, [1], [2]])

    @pytest.mark.parametrize(
        "obj, name",
        [
            ((1, 2), "tuple"),
            (type("I", (int,), {})(1), "I"),
            (type("F", (float,), {})(1.0), "F"),
            (type("S", (str,), {})("s"), "S"),
            (type("B", (bytes,), {})(b"b"), "B"),
            (type("D", (dict,), {})(), "D"),
            (type("L", (list,), {})(), "L"),
            (object(), "object"),
            (ExtType.__new__(type("E", (ExtType,), {}), 1, b""), "E"),
        ],
    )
    def test_strict_types_refuse_subclasses(self, obj, name):
        with pytest.raises(TypeError, match=f"^can not serialize '{name}' object$"):
            packb(obj, strict_types=True)
        assert packb(obj, strict_types=True, default=lambda o: 7) == b"\x07"

    def test_strict_types_take_exact_bytearray_and_ext(self):
        assert packb([bytearray(b"a"), ExtType(1, b"x")], strict_types=True) == h(
            "92 c4 01 61 d4 01 78"
        )

    def test_int_subclass_sign_comes_from_its_comparison(self):
        class Liar(int):
            def __gt__(self, other):
                return True

        # Claimed positive but negative: the unsigned conversion overflows.
        with pytest.raises(OverflowError, match="^Integer value out of range$"):
            packb(Liar(-1))
        assert packb(Liar(-1), default=lambda o: "d") == h("a1 64")

        class Modest(int):
            def __gt__(self, other):
                return False

        assert packb(Modest(5)) == b"\x05"
        with pytest.raises(OverflowError, match="^Integer value out of range$"):
            packb(Modest(2**63))

    def test_int_subclass_comparison_error_propagates(self):
        class Broken(int):
            def __gt__(self, other):
                raise KeyError("gt")

        with pytest.raises(KeyError):
            packb(Broken(1))

    @pytest.mark.parametrize("value", [2**64, -(2**63) - 1, 10**30])
    def test_int_out_of_range(self, value):
        with pytest.raises(OverflowError, match="^Integer value out of range$") as info:
            packb(value)
        assert isinstance(info.value.__context__, OverflowError)
        seen = []

        def hook(o):
            seen.append(o)
            return str(o)

        assert packb(value, default=hook) == packb(str(value))
        assert seen == [value]
        with pytest.raises(OverflowError, match="^Integer value out of range$"):
            packb(value, default=lambda o: o)

    def test_single_float_overflow_is_not_offered_to_default(self):
        with pytest.raises(OverflowError):
            packb(1e300, use_single_float=True, default=lambda o: 0)

    def test_default_applies_once_per_object(self):
        calls = []

        def hook(o):
            calls.append(type(o).__name__)
            return [object()] if isinstance(o, set) else object()

        with pytest.raises(TypeError, match="^can not serialize 'object' object$"):
            packb(object(), default=hook)
        assert calls == ["object"]
        calls.clear()
        # Objects nested in a replacement are eligible again.
        with pytest.raises(TypeError, match="^can not serialize 'object' object$"):
            packb({1}, default=hook)
        assert calls == ["set", "object"]

    def test_default_replacement_nested(self):
        def hook(o):
            if isinstance(o, set):
                return sorted(o)
            if isinstance(o, complex):
                return [o.real, o.imag]
            raise TypeError("no")

        assert packb({"s": {3, 1}}, default=hook) == h("81 a1 73 92 01 03")
        with pytest.raises(TypeError, match="^no$"):
            packb(frozenset(), default=hook)

    def test_bound_method_as_default(self):
        class Conv:
            def conv(self, o):
                return repr(o)

        assert packb(Ellipsis, default=Conv().conv) == packb("Ellipsis")

    @pytest.mark.parametrize("levels, ok", [(1025, True), (1026, False)])
    def test_depth_limit(self, levels, ok):
        obj = []
        for _ in range(levels - 1):
            obj = [obj]
        if ok:
            assert packb(obj) == b"\x91" * (levels - 1) + b"\x90"
        else:
            with pytest.raises(ValueError, match=r"^recursion limit exceeded\.$"):
                packb(obj)

    @pytest.mark.parametrize("leaf", [1, "s", None, 2**64 - 1, {}, (), b"x"])
    def test_scalar_below_the_depth_limit(self, leaf):
        obj = [leaf]
        for _ in range(1024):
            obj = [obj]
        with pytest.raises(ValueError, match=r"^recursion limit exceeded\.$"):
            packb(obj)

    def test_depth_counts_dict_levels_and_replacements(self):
        obj = 0
        for _ in range(1024):
            obj = {0: obj}
        assert packb(obj)[:1] == b"\x81"
        with pytest.raises(ValueError, match="recursion"):
            packb({0: obj})
        deep = object()
        for _ in range(1024):
            deep = [deep]
        # The replacement keeps the allowance of the object it replaces.
        with pytest.raises(ValueError, match="recursion"):
            packb(deep, default=lambda o: [1])
        assert packb(deep, default=lambda o: 1)[-1:] == b"\x01"

    @pytest.mark.parametrize(
        "call",
        [
            lambda: varnoth.packb([object()], default=repr),
            lambda: varnoth.packb((object(),), default=repr),
            lambda: varnoth.packb({"k": object()}, default=repr),
            lambda: varnoth.packb({object(): 1}, default=repr),
            lambda: varnoth.packb(object(), default=lambda o: [repr(o)]),
            lambda: Packer(default=repr).pack_map_pairs([(1, [object()])]),
            lambda: Packer(default=repr).pack([1, "a", object()]),
            lambda: varnoth.packb((1, "a", object()), default=repr),
            lambda: varnoth.packb([1, "a", object()], default=repr),
        ],
        ids=["list", "tuple", "dict-value", "dict-key", "top-hook", "pairs",
             "after-leaves", "tuple-after-leaves", "list-after-leaves"],
    )
    def test_each_call_gives_back_the_recursion_guard(self, call):
        # More calls than any interpreter's recursion allowance, each passing
        # the guard where its object first needs the hook.
        for _ in range(20000):
            call()

    @pytest.mark.parametrize(
        "dt, wire",
        [
            (datetime.datetime(1970, 1, 1, tzinfo=UTC), "d6 ff 00 00 00 00"),
            (
                datetime.datetime(1970, 1, 1, 0, 0, 0, 1, tzinfo=UTC),
                "d7 ff 00 00 0f a0 00 00 00 00",
            ),
            (
                datetime.datetime(1969, 12, 31, 23, 59, 59, tzinfo=UTC),
                "c7 0c ff 00 00 00 00 ff ff ff ff ff ff ff ff",
            ),
            (
                datetime.datetime(1970, 1, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=1))),
                "d6 ff 00 00 00 00",
            ),
        ],
    )
    def test_aware_datetime(self, dt, wire):
        assert packb(dt, datetime=True) == h(wire)

    def test_naive_datetime(self):
        naive = datetime.datetime(2000, 1, 1)
        msg = "^can not serialize 'datetime.datetime' object where tzinfo=None$"
        with pytest.raises(ValueError, match=msg):
            packb(naive, datetime=True)
        assert packb(naive, datetime=True, default=lambda o: 1) == b"\x01"
        with pytest.raises(TypeError, match="^can not serialize 'datetime.datetime' object$"):
            packb(datetime.datetime(2000, 1, 1, tzinfo=UTC))
        # A hook that hands the naive datetime back gets the ValueError.
        with pytest.raises(ValueError, match=msg):
            packb(naive, datetime=True, default=lambda o: o)

    def test_datetime_subclass_is_unsupported(self):
        class DT(datetime.datetime):
            pass

        with pytest.raises(TypeError, match="^can not serialize 'DT' object$"):
            packb(DT(2000, 1, 1, tzinfo=UTC), datetime=True)

    def test_datetime_with_broken_utcoffset(self):
        class NoOffset(datetime.tzinfo):
            def utcoffset(self, dt):
                return None

        with pytest.raises(TypeError):
            packb(datetime.datetime(2000, 1, 1, tzinfo=NoOffset()), datetime=True)

    def test_ext_type_payloads(self):
        class Raw(ExtType):
            """An ExtType without the constructor's checks, to reach the encoder's."""

            __slots__ = ()

            def __new__(cls, code, data):
                return tuple.__new__(cls, (code, data))

        class Ext:
            code = 1
            data = b"ab"

        with pytest.raises(TypeError, match="can not serialize 'Ext' object"):
            packb(Ext())
        assert packb(Raw(-3, b"q")) == h("d4 fd 71")
        assert packb(Raw(3, "ab")) == h("d5 03 61 62")
        assert packb(Raw(3, bytearray(b"ab"))) == h("d5 03 61 62")
        assert packb(Raw(259, b"x")) == h("d4 03 78")  # only the low 8 bits count
        with pytest.raises(UnicodeEncodeError):
            packb(Raw(3, "é"))
        with pytest.raises(TypeError, match="^expected bytes, int found$"):
            packb(Raw(3, 5))
        with pytest.raises(OverflowError):
            packb(Raw(2**64, b"x"))
        with pytest.raises(TypeError):
            packb(Raw("3", b"x"))

    def test_ext_or_timestamp_before_array(self):
        assert packb(ExtType(1, b"ab")) == h("d5 01 61 62")  # an ExtType is a tuple too

    def test_timestamp_subclass_is_unsupported(self):
        class TS(Timestamp):
            __slots__ = ()

        with pytest.raises(TypeError, match="^can not serialize 'TS' object$"):
            packb(TS(0, 0))

    def test_timestamp_attributes(self):
        ts = Timestamp(0, 0)
        object.__setattr__(ts, "nanoseconds", -1)
        with pytest.raises(OverflowError):
            packb(ts)
        object.__setattr__(ts, "nanoseconds", 0)
        object.__setattr__(ts, "seconds", 2**63)
        with pytest.raises(OverflowError):
            packb(ts)

    def test_memoryview_forms(self):
        assert packb(memoryview(b"ab")) == h("c4 02 61 62")
        assert packb(memoryview(b"ab"), use_bin_type=False) == h("a2 61 62")
        assert packb(memoryview(struct.pack("<2i", 1, 2))) == h("c4 08 01 00 00 00 02 00 00 00")
        with pytest.raises(BufferError):
            packb(memoryview(b"abcd")[::2])

    def test_memoryview_past_the_length_limit_is_refused_before_copying(self):
        mmap = pytest.importorskip("mmap")
        try:
            # Anonymous pages are not touched until written or read.
            big = mmap.mmap(-1, 2**32)
        except (OSError, OverflowError, ValueError):
            pytest.skip("no 4 GiB of address space")
        with big, memoryview(big) as view:
            p = Packer(autoreset=False)
            with pytest.raises(ValueError, match="^memoryview is too large$"):
                p.pack([1, view])
            assert p.bytes() == b""
            assert p.pack(view[:3]) is None and p.bytes() == h("c4 03 00 00 00")

    def test_memoryview_subclass_types_unsupported(self):
        with pytest.raises(TypeError, match="can not serialize 'set' object"):
            packb(set())

    def test_dict_subclass_uses_items_and_len(self):
        class Ordered(dict):
            def items(self):
                return [("z", 1), ("a", 2)]

            def __len__(self):
                return 2

        assert packb(Ordered()) == h("82 a1 7a 01 a1 61 02")

        class Iter(dict):
            def items(self):
                return iter([("k", 1)])

        assert packb(Iter(k=1)) == h("81 a1 6b 01")

    @pytest.mark.parametrize(
        "items, error",
        [([("a", 1, 2)], ValueError), ([("a",)], ValueError), ([5], TypeError)],
    )
    def test_dict_subclass_bad_items(self, items, error):
        class D(dict):
            def items(self):
                return items

            def __len__(self):
                return 1

        with pytest.raises(error):
            packb(D())

    def test_collections_types(self):
        assert packb(collections.OrderedDict(a=1)) == h("81 a1 61 01")
        assert packb(collections.defaultdict(int, a=1)) == h("81 a1 61 01")
        Point = collections.namedtuple("Point", "x y")
        assert packb(Point(1, 2)) == h("92 01 02")

    def test_list_subclass_walks_its_iterator(self):
        class Rev(list):
            def __iter__(self):
                return iter(sorted(list.__iter__(self), reverse=True))

        assert packb(Rev([1, 2, 3])) == h("93 03 02 01")

    def test_iterator_errors_propagate(self):
        class Bad(list):
            def __iter__(self):
                raise KeyError("iter")

        with pytest.raises(KeyError):
            packb(Bad([1]))

    def test_default_adding_to_the_dict_being_packed(self):
        d = {"a": object()}
        p = Packer(autoreset=False, default=lambda o: d.setdefault("b", 1))
        p.pack_array_header(1)
        with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
            p.pack(d)
        assert p.bytes() == b""

    def test_default_replacing_a_key_keeps_count(self):
        # Same size, another key: the header's count still matches the output.
        d = {"a": 0, "b": object()}

        def hook(o):
            del d["a"]
            d["c"] = 3
            return 2

        with pytest.raises(RuntimeError, match="^dictionary keys changed during iteration$"):
            packb(d, default=hook)

    @staticmethod
    def resized_dict():
        # "a" moves to the end, then the table is rebuilt without the gap it
        # left: the entry after "x" is "a" again, and "b" is passed.
        d = {"a": 1, "x": object(), "b": 2}

        def hook(o):
            del d["a"]
            d["a"] = 1
            for i in range(100):
                d[i] = i
            for i in range(100):
                del d[i]
            return 0

        return d, hook

    @staticmethod
    def instance_dict(moves):
        # A deletion from an instance's dict moves the entries after it.
        class C:
            def __init__(self):
                self.a, self.x, self.b = 1, object(), 2

        d = C().__dict__

        def hook(o):
            for k in moves:
                d[k] = d.pop(k)
            return 0

        return d, hook

    @staticmethod
    def instance_dict_moved():
        return TestEncoder.instance_dict("a")

    @staticmethod
    def instance_dict_moved_back():
        # [a, x, b] to [x, b, a], [b, a, x], [b, x, a]: "x", the key read
        # last, is back where it was, and "a" would come twice.
        return TestEncoder.instance_dict("axa")

    @staticmethod
    def refilled_dict():
        # Emptied and filled again in another order: the new table can take
        # the old one's memory (the interpreter keeps freed small tables for
        # reuse), so its address alone does not show that the entries moved.
        d = {"a": 1, "x": object(), "b": 2}

        def hook(o):
            items = list(d.items())
            d.clear()
            d.update(reversed(items))
            return 0

        return d, hook

    @staticmethod
    def regrown_dict():
        # No clear: grown into a larger table, then back into a small one
        # when "a" and "x" are put back after "b", which can again be the
        # old small table, kept for reuse.
        d = {"a": 1, "x": object(), "b": 2}

        def hook(o):
            x = d.pop("x")
            del d["a"]
            for i in range(8):
                d[f"k{i}"] = i
            for i in range(8):
                del d[f"k{i}"]
            d["a"] = 1
            d["x"] = x
            return 0

        return d, hook

    @pytest.mark.parametrize(
        "make",
        [
            "resized_dict",
            "instance_dict_moved",
            "instance_dict_moved_back",
            "refilled_dict",
            "regrown_dict",
        ],
    )
    @pytest.mark.parametrize("watched", [False, True], ids=["new", "packed-before"])
    def test_default_moving_the_entries_of_the_dict_being_packed(self, make, watched):
        # Same size, same keys, but one entry would be written twice and
        # another never: a map that the dict never was. A dict packed before
        # is still watched from that walk.
        d, hook = getattr(self, make)()
        if watched:
            packb(d, default=lambda o: 0)
        with pytest.raises(RuntimeError, match="^dictionary keys changed during iteration$"):
            packb(d, default=hook)

    @pytest.mark.parametrize("events", [0, 10, 100])
    def test_default_moving_entries_then_changing_other_dicts(self, events):
        # Events on other watched dicts after the one on the dict being
        # packed, fewer or more than the walk can tell apart from its own.
        d, refill = self.refilled_dict()
        others = [{"k": [0], "j": 0} for _ in range(events)]
        for other in others:
            packb(other, default=str)  # its walk left its lock: watched

        def hook(o):
            refill(o)
            for other in others:
                other["new"] = 1
            return 0

        with pytest.raises(RuntimeError, match="^dictionary keys changed during iteration$"):
            packb(d, default=hook)

    def test_default_changing_values_or_other_dicts_while_a_dict_is_packed(self):
        # Changes that move no entry of the dict being packed (a value
        # replaced, another dict emptied and refilled) leave its walk going.
        other = {"k": [0]}
        packb(other, default=str)  # its walk left its lock: watched
        d = {"a": 1, "x": object(), "b": 2, "y": object(), "c": [3]}

        def hook(o):
            d["b"] += 10
            other.clear()
            other.update(k=[1])
            return 0

        assert varnoth.unpackb(packb(d, default=hook)) == {"a": 1, "x": 0, "b": 12, "y": 0, "c": [3]}

    def test_default_changing_the_list_being_packed(self):
        lst = [object(), 1, 2]
        with pytest.raises(RuntimeError, match="^list changed size during iteration$"):
            packb(lst, default=lambda o: lst.pop())
        lst = [1, object()]
        with pytest.raises(RuntimeError, match="^list changed size during iteration$"):
            packb(lst, default=lambda o: lst.append(0))


def fresh_text(*parts):
    """A str made at run time, so that no earlier use has cached its UTF-8."""
    return "".join(parts)


class TestSmallArrays:
    """Small exact lists and tuples of leaves take a quicker way than the
    encoder: the same bytes and errors as every other array, at its edges."""

    @pytest.mark.parametrize(
        "items",
        [
            [],
            [1, "a"],
            [0, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**63 - 1, 2**64 - 1],
            [-1, -32, -33, -128, -129, -32768, -32769, -(2**31), -(2**31) - 1, -(2**63)],
            [None, True, False, 0.0, -1.5, float("inf"), 1e300],
            ["", "x" * 31, "x" * 32, "é" * 15, "€" * 11],
            [1] * 15,
            [1] * 16,
            ["x" * 31] * 15,
            [1, [2]],
            [1, {}, 2],
            [b"x", 1],
        ],
    )
    @pytest.mark.parametrize("kind", [list, tuple])
    def test_same_bytes_as_the_encoder(self, items, kind):
        obj = kind(items)
        want = reference.pack(items)
        for pack in (Packer().pack, varnoth.packb, Packer(default=str).pack, Packer(datetime=True).pack):
            assert pack(obj) == want

    def test_int_beyond_64_bits_after_leaves(self):
        with pytest.raises(OverflowError):
            Packer().pack([1, 2**64])
        with pytest.raises(OverflowError):
            varnoth.packb((1, -(2**63) - 1))
        assert Packer(default=str).pack([1, 2**64]) == reference.pack([1, str(2**64)])

    @pytest.mark.parametrize(
        "items",
        [[7, "item 7", {"a": [1]}, None], [[1], [2]], [1, 2**64 - 1, 2**64, "x"], [1, "x" * 32, b"b"]],
    )
    @pytest.mark.parametrize("kind", [list, tuple])
    def test_walk_goes_on_after_the_leaves(self, items, kind):
        obj = kind(items)
        p = Packer(default=str)
        want = reference.pack([str(x) if x == 2**64 else x for x in items])
        assert p.pack(obj) == want and varnoth.packb(obj, default=str) == want
        if 2**64 not in items:
            assert varnoth.packb(obj) == want and Packer().pack(obj) == want

    def test_failure_after_the_leaves(self):
        p = Packer(autoreset=False)
        p.pack(1)
        with pytest.raises(TypeError, match="can not serialize 'object' object"):
            p.pack([1, "a", object()])
        assert p.bytes() == b""  # as any failed pack
        with pytest.raises(TypeError):
            varnoth.packb((1, "a", object()))

    def test_hook_changing_the_list_after_its_leaves(self):
        lst = [1, "a", object(), 2]

        def shrink(o):
            del lst[1:]
            return 0

        with pytest.raises(RuntimeError, match="^list changed size during iteration$"):
            Packer(default=shrink).pack(lst)
        lst = [1, "a", object(), 2]

        def replace(o):
            lst[3] = "z"
            return 0

        assert Packer(default=replace).pack(lst) == reference.pack([1, "a", 0, "z"])

    def test_text_before_and_after_it_caches_its_utf8(self):
        short, long_ = fresh_text("é" * 15, "a"), fresh_text("é" * 16)
        uncached = sys.getsizeof(short), sys.getsizeof(long_)
        obj = [short, long_, 1]
        want = reference.pack(obj)
        assert Packer().pack(obj) == want  # caches them
        assert (sys.getsizeof(short), sys.getsizeof(long_)) > uncached
        assert Packer().pack(obj) == want and varnoth.packb(tuple(obj)) == want
        with pytest.raises(UnicodeEncodeError):
            Packer().pack([1, fresh_text("\ud800")])

    def test_options_that_change_leaves_or_arrays(self):
        assert Packer(use_single_float=True).pack([1.5, 1]) == h("92 ca 3f c0 00 00 01")
        with pytest.raises(OverflowError):
            Packer(use_single_float=True).pack([1e300])
        assert Packer(strict_types=True).pack([1, "a"]) == h("92 01 a1 61")
        with pytest.raises(TypeError, match="can not serialize 'tuple' object"):
            Packer(strict_types=True).pack((1, "a"))
        assert Packer(strict_types=True, default=list).pack((1, "a")) == h("92 01 a1 61")
        p = Packer(autoreset=False)
        assert p.pack([1]) is None and p.pack((2, "b")) is None
        assert p.bytes() == h("91 01 92 02 a1 62")

    def test_turn_and_exports_are_kept(self):
        p = Packer(autoreset=False)
        with p.getbuffer():
            with pytest.raises(BufferError):
                p.pack([1, "a"])
        p.__init__(default=lambda o: p.pack([1, "a"]))
        with pytest.raises(RuntimeError, match="inside its own packing call"):
            p.pack([object()])
        assert p.pack([1, "a"]) == h("92 01 a1 61")
        # packb from a hook of a busy Packer, on the same thread.
        q = Packer(default=lambda o: varnoth.packb([1, "a"]))
        assert q.pack([object(), 2]) == h("92 c4 04 92 01 a1 61 02")


class TestMendedFaults:
    """A failed call never leaves a partial record, and headers match their items."""

    @pytest.mark.parametrize(
        "hold",
        [lambda x: (x,), lambda x: [x], lambda x: {"k": x}, lambda x: ([x],)],
        ids=["tuple", "list", "dict", "tuple-list"],
    )
    def test_hook_changing_a_list_reachable_through_its_holder(self, hold):
        # The list's only reference is its holder's, yet the hook reaches it:
        # no item may be read from the array it had before the hook ran.
        junk = []
        lst = [object()] + ["x" * 50] * 1000

        def clear(o):
            lst.clear()
            junk.append([b"A" * 8000 for _ in range(50)])  # reuses the freed memory
            return 0

        with pytest.raises(RuntimeError, match="^list changed size during iteration$"):
            packb(hold(lst), default=clear)
        lst = [object()] + ["x" * 50] * 1000

        def refill(o):
            lst.clear()
            lst.extend(["y" * 50] * 1000 + [1])  # the same size, a new item array
            return 0

        assert packb(hold(lst), default=refill) == packb(hold([0] + ["y" * 50] * 999 + [1]))

    @pytest.mark.parametrize(
        "call",
        [
            lambda p: p.pack_map_pairs([(1, 2), (3, object())]),
            lambda p: p.pack_map_pairs([(1, 2, 3)]),
            lambda p: p.pack_ext_type(1, 5),
            lambda p: p.pack_ext_type(1, memoryview(b"x")),
            lambda p: p.pack_ext_type(1, "é"),
            lambda p: p.pack_ext_type(300, b"x"),
        ],
    )
    @pytest.mark.parametrize("autoreset", [True, False])
    def test_failed_call_restores_the_length(self, call, autoreset):
        p = Packer(autoreset=autoreset)
        if not autoreset:
            p.pack(1)
        with pytest.raises((TypeError, ValueError, UnicodeEncodeError, OverflowError)):
            call(p)
        if autoreset:
            assert p.pack(7) == b"\x07"
        else:
            assert p.bytes() == b"\x01"

    def test_failed_pack_empties_the_buffer(self):
        p = Packer(autoreset=False)
        assert p.pack(1) is None
        p.pack(2)
        assert p.bytes() == b"\x01\x02"
        with pytest.raises(TypeError):
            p.pack(object())
        assert p.bytes() == b""

    def test_dict_subclass_items_disagreeing_with_len(self):
        class D(dict):
            def __len__(self):
                return 1

            def items(self):
                return [(1, 1), (2, 2)]

        class Short(dict):
            def __len__(self):
                return 3

        with pytest.raises(ValueError, match=r"^D\.items\(\) yielded a different number"):
            packb(D())
        with pytest.raises(ValueError, match="Short"):
            packb(Short(a=1))

    @pytest.mark.parametrize("extra", [-1, 1])
    def test_sequence_subclass_iterator_disagreeing_with_size(self, extra):
        class L(list):
            def __iter__(self):
                return iter(range(len(self) + extra))

        class T(tuple):
            def __iter__(self):
                return iter(range(len(self) + extra))

        for cls in (L, T):
            with pytest.raises(ValueError, match=f"^iterating {cls.__name__} yielded"):
                packb(cls([1, 2]))

    @pytest.mark.parametrize("claimed", [1, 3])
    def test_pairs_disagreeing_with_len(self, claimed):
        class Pairs:
            def __len__(self):
                return claimed

            def __iter__(self):
                return iter([(1, 2), (3, 4)])

        p = Packer(autoreset=False)
        p.pack(0)
        with pytest.raises(ValueError, match=r"^pairs yielded a different number"):
            p.pack_map_pairs(Pairs())
        assert p.bytes() == b"\x00"


class TestPackMapPairs:
    @pytest.mark.parametrize(
        "pairs",
        [[(1, 2)], ((1, 2),), [[1, 2]], iter([(1, 2)]), {1: 2}.items(), [iter((1, 2))]],
        ids=["list", "tuple", "list-pair", "iterator", "items", "iter-pair"],
    )
    def test_forms(self, pairs):
        if not hasattr(pairs, "__len__"):
            pairs = list(pairs)
        assert Packer().pack_map_pairs(pairs) == h("81 01 02")

    @pytest.mark.parametrize(
        "pair, exc, message",
        [
            ([1], ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
            ([1, 2, 3], ValueError, r"too many values to unpack \(expected 2\)"),
            ("", ValueError, r"not enough values to unpack \(expected 2, got 0\)"),
            (iter([1]), ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
            ("abc", ValueError, r"too many values to unpack \(expected 2\)"),
            (5, TypeError, r"cannot unpack non-iterable int object"),
        ],
        ids=["short-list", "long-list", "empty-str", "short-iterator", "long-str", "int"],
    )
    def test_pair_of_the_wrong_size(self, pair, exc, message):
        # Python's own unpacking words, and the buffer as the call found it.
        p = Packer(autoreset=False)
        p.pack(0)
        with pytest.raises(exc, match=f"^{message}$"):
            p.pack_map_pairs([(1, 2), pair])
        assert p.bytes() == b"\x00"
        assert Packer().pack_map_pairs(["ab"]) == h("81 a1 61 a1 62")

    def test_pair_iterator_errors_propagate(self):
        def pair():
            yield 1
            raise KeyError("pair")

        with pytest.raises(KeyError, match="pair"):
            Packer().pack_map_pairs([pair()])

    def test_each_pair_starts_with_full_depth(self):
        deep = []
        for _ in range(1024):
            deep = [deep]
        assert Packer().pack_map_pairs([(deep, deep)])[:2] == h("81 91")

    def test_too_large_before_writing(self):
        class Huge:
            def __len__(self):
                return 2**32

            def __iter__(self):
                raise AssertionError("not reached")

        p = Packer(autoreset=False)
        with pytest.raises(ValueError, match="^map too large$"):
            p.pack_map_pairs(Huge())
        assert p.bytes() == b""

    def test_docstring(self):
        assert Packer.pack_map_pairs.__doc__.splitlines() == [
            "Packer.pack_map_pairs(self, pairs)",
            "",
            "Pack *pairs* as varnoth map type.",
            "",
            "*pairs* should be a sequence of pairs.",
            "(`len(pairs)` and `for k, v in pairs:` should be supported.)",
        ]


class TestPackerSurface:
    def test_class_docstring_and_name(self):
        assert Packer.__doc__.splitlines()[0] == (
            "Packer(default=None, *, bool use_single_float=False, bool autoreset=True, "
            "bool use_bin_type=True, bool strict_types=False, bool datetime=False, "
            "unicode_errors=None, buf_size=0x40000)"
        )
        assert Packer.__module__ == "varnoth._cvarnoth"
        assert Packer.__qualname__ == "Packer"

    @pytest.mark.parametrize(
        "name, first",
        [
            ("pack", "Packer.pack(self, obj)"),
            ("pack_ext_type", "Packer.pack_ext_type(self, typecode, data)"),
            ("pack_array_header", "Packer.pack_array_header(self, long long size)"),
            ("pack_map_header", "Packer.pack_map_header(self, long long size)"),
            ("reset", "Packer.reset(self)"),
            ("bytes", "Packer.bytes(self)"),
            ("getbuffer", "Packer.getbuffer(self)"),
        ],
    )
    def test_method_docstrings(self, name, first):
        assert getattr(Packer, name).__doc__.splitlines()[0] == first

    @pytest.mark.parametrize("args", [(5,), (print,), (5, 6), (2.5,)])
    def test_no_positional_arguments(self, args):
        with pytest.raises(TypeError):
            Packer(*args)

    @pytest.mark.parametrize(
        "args, kwargs, message",
        [
            ((5, 6), {}, r"Packer\(\) takes 0 positional arguments but 2 were given"),
            ((4,), {"buf_size": 4}, r"Packer\(\) got multiple values for argument 'buf_size'"),
        ],
    )
    def test_subclass_allocation_refuses_as_the_class_does(self, args, kwargs, message):
        # A subclass is allocated through the type's own new, not the class's fast call.
        class Sub(Packer):
            pass

        for cls in (Packer, Sub):
            with pytest.raises(TypeError, match=f"^{message}$"):
                cls(*args, **kwargs)

    def test_pack_binding(self):
        assert Packer().pack(obj=[1]) == b"\x91\x01"
        with pytest.raises(TypeError, match=r"^Packer.pack\(\) missing 1 required positional argument: 'obj'$"):
            Packer().pack()
        with pytest.raises(TypeError, match=r"^Packer.pack\(\) takes 1 positional argument but 2 were given$"):
            Packer().pack(1, 2)

    @pytest.mark.parametrize("buf_size", [-1, 2**64])
    def test_bad_buf_size(self, buf_size):
        with pytest.raises(OverflowError):
            Packer(buf_size=buf_size)

    def test_buf_size_conversions(self):
        class Size:
            def __int__(self):
                return 4

        class NotInt:
            def __int__(self):
                return 4.0

        assert Packer(buf_size=Size()).pack([1] * 10) == h("9a") + b"\x01" * 10
        assert Packer(buf_size=0).pack("abc") == h("a3 61 62 63")
        with pytest.raises(TypeError):
            Packer(buf_size="big")
        with pytest.raises(TypeError, match=r"^__int__ returned non-int \(type float\)$"):
            Packer(buf_size=NotInt())

    def test_unknown_keyword(self):
        with pytest.raises(TypeError, match="unexpected keyword"):
            Packer(bogus=1)

    def test_default_must_be_callable(self):
        with pytest.raises(TypeError, match=r"^default must be a callable\.$"):
            Packer(default=5)

    def test_truth_values(self):
        class Falsy:
            def __bool__(self):
                return False

        class Broken:
            def __bool__(self):
                raise KeyError("bool")

        p = Packer(use_bin_type=Falsy(), autoreset=[])
        assert p.pack(b"a") is None
        assert p.bytes() == h("a1 61")
        with pytest.raises(KeyError):
            Packer(strict_types=Broken())

    def test_reinit_keeps_buffer_and_applies_options(self):
        p = Packer(autoreset=False)
        p.pack(b"a")
        p.__init__(use_bin_type=False, autoreset=False)
        p.pack(b"a")
        assert p.bytes() == h("c4 01 61 a1 61")
        with pytest.raises(TypeError, match=r"default must be a callable\."):
            p.__init__(default=1, autoreset=True)
        # Flags were stored before the hook was refused.
        assert p.pack(2) == h("c4 01 61 a1 61 02")
        with pytest.raises(TypeError):
            p.__init__(1)

    def test_reinit_that_refuses_an_option_keeps_the_flags_it_stored(self):
        p = Packer()
        assert p.pack((1,)) == h("91 01")
        with pytest.raises(TypeError, match=r"default must be a callable\."):
            p.__init__(strict_types=True, use_single_float=True, default=1)
        with pytest.raises(TypeError):
            p.pack((1,))
        assert p.pack([1.5]) == h("91 ca 3f c0 00 00")

    # A Packer made without options, re-initialised with one that changes the
    # encoding, and back: each call packs with the options the Packer has then.
    @pytest.mark.parametrize(
        "options, obj, expected",
        [
            ({"default": lambda o: "x"}, object(), h("a1 78")),
            ({"use_single_float": True}, 1.5, h("ca 3f c0 00 00")),
            ({"strict_types": True}, (1,), TypeError),
            ({"datetime": True}, datetime.datetime(1970, 1, 1, 0, 0, 1, tzinfo=UTC), h("d6 ff 00 00 00 01")),
            ({"unicode_errors": "surrogatepass"}, "\ud800", h("a3 ed a0 80")),
        ],
    )
    def test_reinit_of_a_packer_made_without_options(self, options, obj, expected):
        def outcome(packer):
            try:
                return packer.pack(obj)
            except (TypeError, ValueError) as e:
                return type(e)

        p = Packer()
        without = outcome(Packer())
        assert without != expected
        assert outcome(p) == without
        p.__init__(**options)
        assert outcome(p) == expected
        p.__init__()
        assert outcome(p) == without

    def test_header_methods(self):
        p = Packer()
        assert p.pack_array_header(2) == b"\x92"
        assert p.bytes() == b""
        q = Packer(autoreset=False)
        assert q.pack_array_header(2) is None
        assert q.bytes() == b"\x92"
        assert q.pack_map_header(size=1) is None
        assert q.bytes() == b"\x92\x81"

    @pytest.mark.parametrize(
        "method, size, error, message",
        [
            ("pack_array_header", -1, ValueError, "array size must be non-negative"),
            ("pack_map_header", -1, ValueError, "map size must be non-negative"),
            ("pack_array_header", 2**32, ValueError, "array too large"),
            ("pack_map_header", 2**32, ValueError, "map too learge"),
            ("pack_array_header", 2**63, OverflowError, None),
            ("pack_array_header", "1", TypeError, None),
        ],
    )
    def test_header_errors(self, method, size, error, message):
        p = Packer(autoreset=False)
        with pytest.raises(error, match=None if message is None else f"^{message}$"):
            getattr(p, method)(size)
        assert p.bytes() == b""

    def test_header_size_through_int(self):
        assert Packer().pack_array_header(3.9) == b"\x93"
        assert Packer().pack_map_header(True) == b"\x81"

    def test_pack_ext_type(self):
        p = Packer()
        assert p.pack_ext_type(-128, b"x") == h("d4 80 78")
        assert p.pack_ext_type(-1, b"x") == h("d4 ff 78")
        assert p.pack_ext_type(5, "abc") == h("c7 03 05 61 62 63")
        assert p.pack_ext_type(typecode=5, data=bytearray(b"ab")) == h("d5 05 61 62")
        with pytest.raises(OverflowError):
            p.pack_ext_type(128, b"x")
        with pytest.raises(TypeError):
            p.pack_ext_type(5)

    def test_pack_ext_type_too_large(self):
        class Huge(bytes):
            def __len__(self):
                return 2**32

        with pytest.raises(ValueError, match="^ext data too large$"):
            Packer().pack_ext_type(1, Huge(b"x"))

    def test_header_uses_actual_payload_size(self):
        class Liar(bytes):
            def __len__(self):
                return 3

        assert Packer().pack_ext_type(1, Liar(b"x")) == h("d4 01 78")

    def test_reset_bytes_and_empty(self):
        p = Packer(autoreset=False)
        assert p.bytes() == b""
        p.pack([1, 2])
        assert p.bytes() == h("92 01 02")
        assert p.bytes() == h("92 01 02")
        assert p.reset() is None
        assert p.bytes() == b""

    def test_buffer_grows_and_is_reused(self):
        p = Packer(buf_size=1)
        big = b"x" * 100000
        for _ in range(3):
            assert p.pack(big) == h("c6 00 01 86 a0") + big

    @pytest.mark.parametrize("size", [10, 70000, 3 << 20, 9 << 20])
    def test_results_stay_intact_across_calls(self, size):
        # Large outputs become the returned bytes objects themselves.
        p = Packer(buf_size=1024)
        first = p.pack(b"a" * size)
        second = p.pack(b"b" * size)
        third = p.pack([b"c" * size, 1])
        assert first[-size:] == b"a" * size and second[-size:] == b"b" * size
        assert third[-1:] == b"\x01" and third.count(b"c") == size
        assert hash(first) == hash(bytes(first)) and first[: len(first)] == first
        assert pickle.loads(pickle.dumps(second)) == second
        assert p.pack(1) == b"\x01"

    def test_large_output_while_exported_is_copied(self):
        p = Packer(autoreset=False)
        p.pack(b"z" * 100000)
        with p.getbuffer() as view:
            copy_ = p.bytes()
            assert bytes(view) == copy_
        p.__init__(autoreset=True)
        assert p.pack(1) == copy_ + b"\x01"

    def test_new_packer_before_its_first_write(self):
        # The default block comes with the first write; until then the Packer is empty.
        p = Packer(autoreset=False)
        assert p.bytes() == b"" and bytes(memoryview(p)) == b"" and bytes(p.getbuffer()) == b""
        assert p.reset() is None
        with p.getbuffer():
            with pytest.raises(BufferError):
                p.pack(1)
        assert p.pack_array_header(2) is None and p.pack("ab") is None
        assert p.bytes() == h("92 a2 61 62")
        assert Packer().pack(b"q" * 300000)[5:] == b"q" * 300000

    def test_buffer_that_cannot_be_allocated(self):
        with pytest.raises(MemoryError, match=r"^Unable to allocate internal buffer\.$"):
            Packer(buf_size=2**62)

    def test_buffer_protocol_and_export_rule(self):
        p = Packer(autoreset=False)
        p.pack(1)
        view = p.getbuffer()
        assert isinstance(view, memoryview)
        assert view.readonly and view.format == "B" and view.ndim == 1
        assert bytes(view) == b"\x01"
        for call in (
            lambda: p.pack(1),
            p.reset,
            lambda: p.pack_array_header(1),
            lambda: p.pack_map_header(1),
            lambda: p.pack_ext_type(1, b"x"),
            lambda: p.pack_map_pairs([]),
        ):
            with pytest.raises(BufferError, match="^Existing exports of data: Packer cannot be changed$"):
                call()
        assert p.bytes() == b"\x01"
        with memoryview(p) as second:
            assert bytes(second) == b"\x01"
        view.release()
        assert p.pack(2) is None
        assert bytes(p) == b"\x01\x02"

    def test_export_is_read_only(self):
        import inspect

        p = Packer(autoreset=False)
        p.pack(1)
        with pytest.raises(BufferError):
            p.__buffer__(inspect.BufferFlags.WRITABLE)
        # The refused request left no export behind.
        assert p.pack(2) is None
        assert p.__buffer__(inspect.BufferFlags.SIMPLE).tobytes() == b"\x01\x02"

    def test_export_taken_during_pack_blocks_growth(self):
        # A view taken by a hook must not be left pointing at a moved block.
        p = Packer(buf_size=1)
        views = []

        def hook(o):
            views.append(p.getbuffer())
            return b"y" * 1000

        p.__init__(default=hook)
        with pytest.raises(BufferError):
            p.pack([object()])
        assert len(views) == 1
        views[0].release()
        assert p.pack(1) == b"\x01"

    def test_reentrant_pack_from_default_is_refused(self):
        p = Packer()
        p.__init__(default=lambda o: p.pack(1))
        with pytest.raises(RuntimeError, match="inside its own packing call"):
            p.pack([object()])
        assert p.pack(2) == b"\x02"

    @pytest.mark.parametrize("options", [{"use_bin_type": False}, {"autoreset": False}, {}])
    def test_reinit_from_own_hook_is_refused(self, options):
        # Options changed halfway would apply to part of one call's output.
        p = Packer()
        seen = []

        def hook(o):
            with pytest.raises(RuntimeError, match=r"^Packer\.__init__\(\) cannot be called while packing is in progress$"):
                p.__init__(**options)
            seen.append(o)
            return b"x"

        p.__init__(default=hook)
        assert p.pack([object(), b"y"]) == h("92 c4 01 78 c4 01 79")
        assert len(seen) == 1
        # Another Packer may be configured from the hook.
        other = Packer()
        p.__init__(default=lambda o: other.__init__(use_bin_type=False) or b"x")
        assert p.pack(object()) == h("c4 01 78") and other.pack(b"x") == h("a1 78")

    def test_autoreset_each_call_returns_its_own_bytes(self):
        p = Packer()
        assert p.pack(1) == b"\x01"
        assert p.pack("a") == h("a1 61")

    @pytest.mark.parametrize("make", [pickle.dumps, copy.copy, copy.deepcopy])
    def test_pickling_refused(self, make):
        with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
            make(Packer())
        with pytest.raises(TypeError, match="non-trivial"):
            Packer().__setstate__({})

    def test_no_dict_no_weakref(self):
        p = Packer()
        with pytest.raises(AttributeError):
            p.x = 1
        with pytest.raises(TypeError):
            weakref.ref(p)

    def test_subclass(self):
        class MyPacker(Packer):
            def __init__(self, tag):
                super().__init__(autoreset=False)
                self.tag = tag

        p = MyPacker(3)
        assert p.pack(p.tag) is None
        assert p.bytes() == b"\x03"

        class Bare(Packer):
            def __init__(self):
                pass

        b = Bare()
        assert b.pack(b"x") is None  # autoreset and use_bin_type stay 0
        assert b.bytes() == h("a1 78")

    def test_subclass_with_finalizer(self):
        seen = []

        class Fin(Packer):
            def __del__(self):
                seen.append(self.bytes())

        f = Fin(autoreset=False)
        f.pack(1)
        del f
        gc.collect()
        assert seen == [b"\x01"]

    def test_gc_breaks_cycles_through_default(self):
        class Holder:
            pass

        holder = Holder()
        p = Packer(default=lambda o, holder=holder: holder)
        holder.p = p
        ref = weakref.ref(holder)
        del holder, p
        gc.collect()
        assert ref() is None


def _values():
    from hypothesis import strategies as st

    scalars = (
        st.none()
        | st.booleans()
        | st.integers(-(2**63), 2**64 - 1)
        | st.floats(allow_nan=False)
        | st.text(st.characters(codec="utf-8", max_codepoint=0x1FFFF), max_size=40)
        | st.binary(max_size=300)
    )
    return st.recursive(
        scalars,
        lambda inner: st.lists(inner, max_size=20)
        | st.dictionaries(st.text(max_size=8) | st.integers(-5, 5), inner, max_size=20),
        max_leaves=60,
    )


def test_round_trip_with_our_decoder():
    hypothesis = pytest.importorskip("hypothesis")

    @hypothesis.settings(max_examples=300, deadline=None)
    @hypothesis.given(_values())
    def check(obj):
        assert varnoth.unpackb(packb(obj), strict_map_key=False) == obj

    check()


def test_round_trip_with_msgspec():
    msgspec = pytest.importorskip("msgspec")
    hypothesis = pytest.importorskip("hypothesis")

    @hypothesis.settings(max_examples=300, deadline=None)
    @hypothesis.given(_values())
    def check(obj):
        assert msgspec.msgpack.decode(packb(obj)) == obj

    check()


def test_cross_check_with_msgspec():
    msgspec = pytest.importorskip("msgspec")
    obj = {
        "ints": [0, 1, -1, 127, 128, -33, 2**16, -(2**31) - 1, 2**64 - 1, -(2**63)],
        "floats": [1.5, -0.0, 1e300],
        "text": ["", "x" * 31, "y" * 32, "z" * 300, "é€😀" * 30000],
        "bin": [b"", b"b" * 70000],
        "nested": {"l": [[[]]], "t": (1, 2), "n": None, "b": [True, False]},
        "many": dict.fromkeys(map(str, range(20)), 1),
    }
    expected = {**obj, "nested": {**obj["nested"], "t": [1, 2]}}
    assert msgspec.msgpack.decode(packb(obj)) == expected
    ext = msgspec.msgpack.decode(packb(ExtType(5, b"xyz")))
    assert (ext.code, ext.data) == (5, b"xyz")
    for seconds, nanos in [(0, 0), (2**32, 5000), (-1, 999999000), (2**34 + 1, 0)]:
        got = msgspec.msgpack.decode(packb(Timestamp(seconds, nanos)))
        assert got == datetime.datetime(1970, 1, 1, tzinfo=UTC) + datetime.timedelta(
            seconds=seconds, microseconds=nanos // 1000
        )


class TestPackb:
    """varnoth.packb: Packer's options without a Packer, in the calling thread's own block."""

    VALUES = [
        None, True, -33, 2**64 - 1, 1.5, "é", b"\x00", bytearray(b"ab"), memoryview(b"cd"),
        [1, (2, 3)], {"k": [None]}, ExtType(5, b"x"), Timestamp(1, 2),
        datetime.datetime(2000, 1, 1, tzinfo=UTC), "\udcff", b"z" * 70000,
        collections.OrderedDict(a=1),
    ]

    @pytest.mark.parametrize(
        "options",
        [
            {},
            {"use_bin_type": False},
            {"use_single_float": True},
            {"strict_types": True, "default": repr},
            {"datetime": True},
            {"unicode_errors": "surrogateescape"},
            {"unicode_errors": b"replace", "default": str},
            {"buf_size": 0},
            {"default": None, "use_bin_type": [], "strict_types": 0, "datetime": None},
        ],
    )
    def test_equals_packer(self, options):
        for value in self.VALUES:
            try:
                want = Packer(**options).pack(value)
            except Exception as e:
                with pytest.raises(type(e), match="^%s$" % re.escape(str(e))):
                    varnoth.packb(value, **options)
            else:
                assert varnoth.packb(value, **options) == want, value
                assert varnoth.dumps(value, **options) == want

    @pytest.mark.parametrize(
        "options",
        [
            {"default": 5},
            {"unicode_errors": 5},
            {"unicode_errors": "a\x00b"},
            {"unicode_errors": "é"},
            {"buf_size": -1},
            {"buf_size": "big"},
            {"buf_size": 2**62},
            {"strict_types": type("Bad", (), {"__bool__": lambda self: 1 / 0})()},
            {"bogus": 1},
        ],
    )
    def test_bad_options_fail_as_packer(self, options):
        with pytest.raises(Exception) as want:
            Packer(**options)
        with pytest.raises(type(want.value)) as got:
            varnoth.packb(1, **options)
        assert str(got.value) == str(want.value).replace("Packer()", "packb()")

    def test_binding(self):
        assert varnoth.packb(o=[1]) == b"\x91\x01"
        # The result is always the bytes: an option that would make it None is refused.
        with pytest.raises(TypeError, match=r"^packb\(\) got an unexpected keyword argument 'autoreset'$"):
            varnoth.packb(1, autoreset=False)
        with pytest.raises(TypeError, match=r"^packb\(\) takes 1 positional argument but 2 were given$"):
            varnoth.packb(1, 2)
        with pytest.raises(TypeError, match=r"^packb\(\) missing 1 required positional argument: 'o'$"):
            varnoth.packb()
        assert varnoth.packb.__module__ == "varnoth._cvarnoth"
        assert varnoth.packb.__doc__.splitlines()[0].startswith("packb(o, *, default=None,")

    def test_pack_writes_to_stream(self):
        import io

        out = io.BytesIO()
        assert varnoth.pack({"a": 1}, out, use_bin_type=False) is None
        assert out.getvalue() == h("81 a1 61 01")

    @pytest.mark.parametrize("options", [{}, {"use_bin_type": True}])
    def test_nested_packb_from_hook(self, options):
        # The outer call holds the thread's block; the inner ones get blocks of their own.
        def hook(o):
            return ExtType(1, varnoth.packb([o.n, b"x" * o.n], default=hook, **options))

        class Node:
            def __init__(self, n):
                self.n = n

        inner = varnoth.packb([1, b"x"])
        want = Packer(default=hook).pack([Node(1), "tail"])
        assert want == h("92 c7") + bytes([len(inner)]) + b"\x01" + inner + h("a4") + b"tail"
        assert varnoth.packb([Node(1), "tail"], default=hook, **options) == want
        deep = varnoth.packb(Node(3), default=lambda o: [varnoth.packb(Node(o.n - 1), default=hook)] if o.n else 0)
        assert deep == Packer(default=lambda o: [varnoth.packb(Node(o.n - 1), default=hook)] if o.n else 0).pack(Node(3))

    @pytest.mark.parametrize("box, want", [
        ([1, 2.5, None], "93 01 cb 40 04 00 00 00 00 00 00 c0"),
        ({"a": 1, "b": None}, "82 a1 61 01 a1 62 c0"),
    ], ids=["list", "dict"])
    def test_packs_a_container_whose_repr_is_running(self, box, want):
        # On free-threaded builds repr() holds the container's lock while it
        # calls an item's __repr__: packing that container from there must
        # wait for nothing but that lock, which this thread gives up.
        seen = []

        class Packs:
            def __repr__(self):
                seen.append(varnoth.packb(box, default=lambda o: None))
                return "P"

        if isinstance(box, list):
            box.append(Packs())
        else:
            box["c"] = Packs()
        repr(box)
        grown = h(want)
        grown = bytes([grown[0] + 1]) + grown[1:] + (h("c0") if isinstance(box, list) else h("a1 63 c0"))
        assert seen == [grown]

    @pytest.mark.parametrize("options", [{}, {"use_bin_type": False}])
    def test_outputs_around_the_first_growth(self, options):
        # Most outputs never leave the call's own stack array; the first growth
        # moves what is written so far, and the str headers after it still
        # follow use_bin_type.
        for n in range(440, 540):
            value = [b"x" * n, "s" * 40, ["t" * 40] * 3]
            assert varnoth.packb(value, **options) == Packer(**options).pack(value), n

    @pytest.mark.parametrize(
        "outer, inner", [(10, 600), (600, 10), (600, 600), (600, 70000), (70000, 600)]
    )
    def test_nested_packb_on_either_side_of_the_first_growth(self, outer, inner):
        # Outer and inner calls move out of their arrays in either order: into
        # the thread's block, or into one of their own while another call has it.
        class Node:
            def __init__(self, n):
                self.n = n

        def with_packb(o):
            return varnoth.packb(["i" * inner, Node(o.n - 1) if o.n else 0], default=with_packb)

        def with_packer(o):
            return Packer(default=with_packer).pack(["i" * inner, Node(o.n - 1) if o.n else 0])

        value = ["o" * outer, Node(2), "p" * outer]
        want = Packer(default=with_packer).pack(value)
        for _ in range(2):
            assert varnoth.packb(value, default=with_packb) == want
            assert varnoth.packb(value, default=with_packb, use_bin_type=True) == want

    @pytest.mark.parametrize("options", [{}, {"use_single_float": True}])
    def test_failure_leaves_the_block_reusable(self, options):
        class Boom(Exception):
            pass

        def hook(o):
            raise Boom

        for _ in range(3):
            with pytest.raises(Boom):
                varnoth.packb(["partial output", object()], default=hook, **options)
            with pytest.raises(TypeError):
                varnoth.packb([b"y" * 100, object()], **options)
            assert varnoth.packb([1, "a"], **options) == h("92 01 a1 61")

    def test_large_then_small(self):
        # A large output is handed over or copied; what the thread keeps afterwards
        # packs the next small call correctly.
        for size in (70000, 5 << 20, 10, 300000, 1):
            data = bytes(range(256)) * (size // 256) + b"q" * (size % 256)
            out = varnoth.packb(data)
            assert out[5:] == data if size >= 65536 else out.endswith(data)
            assert varnoth.packb("small") == h("a5") + b"small"

    def test_failed_calls_do_not_inflate_the_next_block(self):
        # After a large output the next call's block is made about as large;
        # calls that fail must not keep growing that size, or each later
        # call beyond the stack array asks for ever more memory.
        big = b"x" * (1 << 20)
        varnoth.packb(big)
        for _ in range(60):
            with pytest.raises(TypeError):
                varnoth.packb(["a" * 100] * 20 + [object()])
        tracemalloc.start()
        try:
            varnoth.packb(["a" * 100] * 20)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert peak < 2 * len(big)
