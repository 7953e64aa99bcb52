# tests/test_threads.py: threads sharing one Packer or Unpacker, containers changed by another thread while packed, waits for a suspended call.
#
# Threads start on a barrier and bound their work by counts, not by time; a
# join timeout only turns a deadlock into a failure. Outputs are checked
# against fuzz/reference.py. The TSan lane runs this file (scripts/sanitize-tsan.sh).
import collections
import gc
import itertools
import os
import random
import subprocess
import sys
import textwrap
import threading
import time
from functools import partial

import pytest

import varnoth
from varnoth import OutOfData, Packer, Unpacker, unpackb

import reference
from test_unpacker import FEED_BUSY, INIT_BUSY, READ_BYTES_BUSY, RECURSIVE, exactly

N_THREADS = 8
JOIN_TIMEOUT = 120


def run_threads(*targets):
    """Runs each target on its own thread, all released by one barrier; re-raises the first error."""
    barrier = threading.Barrier(len(targets))
    errors = []

    def body(fn):
        try:
            barrier.wait()
            fn()
        except BaseException as e:  # reported on the main thread
            errors.append(e)

    # Daemon threads: a deadlocked test fails instead of hanging the run at exit.
    threads = [threading.Thread(target=body, args=(t,), daemon=True) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_TIMEOUT)
    assert not any(t.is_alive() for t in threads), "threads did not finish (deadlock?)"
    if errors:
        raise errors[0]


def payload(tag, i):
    """A value whose size and nesting vary with i, up to a few KiB."""
    return {
        "tag": tag,
        "i": i,
        "items": [tag * 1000 + j for j in range(i % 200)],
        "text": f"t{tag}" * (i % 50),
        "blob": bytes([tag % 256]) * (i % 300),
        "nested": [{"k": tag, "v": [tag] * 20}] * (i % 10),
    }


class Unsupported:
    pass


# --- one Packer, many threads ---


@pytest.mark.parametrize("autoreset", [True, False])
def test_shared_packer_gives_each_thread_its_own_output(autoreset):
    # Whole objects, headers, map pairs and ext records interleave; each call's
    # output is what a Packer of its own writes. Without autoreset the buffer
    # accumulates, so a Python lock makes call, collect and reset one step.
    packer = Packer(autoreset=autoreset)
    lock = threading.Lock()

    def call(fn, *args):
        if autoreset:
            return fn(*args)
        with lock:
            assert fn(*args) is None
            out = packer.bytes()
            packer.reset()
            return out

    def work(tag):
        for i in range(300):
            obj = payload(tag, i)
            own = Packer()
            assert call(packer.pack, obj) == own.pack(obj)
            assert call(packer.pack_array_header, i) == own.pack_array_header(i)
            assert call(packer.pack_map_header, i) == own.pack_map_header(i)
            assert call(packer.pack_map_pairs, [(tag, i)]) == own.pack({tag: i})
            ext = (tag % 128, b"x" * (i % 20))
            assert call(packer.pack_ext_type, *ext) == own.pack_ext_type(*ext)

    run_threads(*(partial(work, tag) for tag in range(N_THREADS)))


def test_packer_without_autoreset_keeps_every_object_whole():
    p = Packer(autoreset=False)
    per_thread = 200

    def work(tag):
        for i in range(per_thread):
            p.pack((tag, i))

    run_threads(*(partial(work, tag) for tag in range(N_THREADS)))
    up = Unpacker()
    up.feed(p.bytes())
    got = sorted(tuple(x) for x in up)
    assert got == sorted((t, i) for t in range(N_THREADS) for i in range(per_thread))


def test_buffer_exports_while_other_threads_pack():
    p = Packer(autoreset=False)
    packed = collections.Counter()
    refused = collections.Counter()
    per_thread = 300

    def packer_thread(tag):
        for i in range(per_thread):
            try:
                p.pack([tag, i])
            except BufferError as e:
                assert str(e) == "Existing exports of data: Packer cannot be changed"
                refused[tag] += 1
            else:
                packed[tag] += 1

    def reader():
        for _ in range(per_thread):
            with p.getbuffer() as view:
                data = bytes(view)
                assert view.readonly
            # A view shows whole objects only.
            up = Unpacker()
            up.feed(data)
            for item in up:
                assert len(item) == 2
            with pytest.raises(OutOfData):
                up.unpack()
            with memoryview(p) as view:
                assert bytes(view) == p.bytes()[: len(view)]

    run_threads(*(partial(packer_thread, t) for t in range(4)), reader, reader)
    up = Unpacker()
    up.feed(p.bytes())
    items = collections.Counter(tag for tag, _ in up)
    assert items == packed
    assert sum(packed.values()) + sum(refused.values()) == 4 * per_thread
    with memoryview(p):
        with pytest.raises(BufferError):
            p.reset()
    p.reset()
    assert p.bytes() == b""


def test_thread_packb_blocks_are_each_threads_own():
    # Each thread packs its own values, of sizes that cross the thread block's
    # growth, hand-over and trim points, with nested calls and failures between.
    def hook(o):
        if o == "boom":
            raise KeyError(o)
        return varnoth.packb([o.k, "x" * o.k])

    class Item:
        def __init__(self, k):
            self.k = k

    def work(k):
        for i in range(300):
            n = (k * 7919 + i * 104729) % 400000 if i % 10 == 0 else (i % 40)
            value = [k, i, "s" * n, Item(k)]
            out = varnoth.packb(value, default=hook) if i % 3 else varnoth.packb([k, i, "s" * n])
            got = varnoth.unpackb(out)
            assert got[:3] == [k, i, "s" * n], (k, i)
            if i % 3:
                assert varnoth.unpackb(got[3]) == [k, "x" * k]
            if i % 17 == 0:
                with pytest.raises(KeyError):
                    varnoth.packb(Item("boom"), default=lambda o: hook(o.k))

    run_threads(*(partial(work, k) for k in range(N_THREADS)))


# --- containers changed by another thread while packed ---


def pack_while_mutating(container, mutate, check, refusals, packers=2, rounds=300):
    """Packs `container` on `packers` threads, each with its own Packer, while
    another thread runs `mutate(container, rng)`: every call gives one whole
    object that passes `check`, or raises RuntimeError or ValueError with a
    message that starts with one of `refusals`."""
    stop = threading.Event()
    left = [packers]
    lock = threading.Lock()

    def mutator():
        rng = random.Random(1)
        while not stop.is_set():
            mutate(container, rng)

    def packer():
        p = Packer()
        try:
            for _ in range(rounds):
                try:
                    out = p.pack(container)
                except (RuntimeError, ValueError) as e:
                    assert str(e).startswith(tuple(refusals)), e
                    continue
                check(reference.unpackb(out))  # raises unless one whole object
        finally:
            with lock:
                left[0] -= 1
                if not left[0]:
                    stop.set()

    run_threads(mutator, *[packer] * packers)


def entry(n):
    return [n, "v" * (n % 4)]


def grow_and_shrink(d, rng):
    for n in range(1000, 1100):
        d[f"k{n}"] = entry(n)
    for n in range(1000, 1100):
        d.pop(f"k{n}", None)


def same_size_churn(d, rng, fresh=itertools.count(10_000)):
    # One key out, another in: the size never changes.
    d.pop(next(iter(d)))
    n = next(fresh)
    d[f"k{n}"] = entry(n)


def random_churn(d, rng):
    n = rng.randrange(200)
    if rng.random() < 0.5:
        d.pop(f"k{n}", None)
    else:
        d[f"k{n}"] = entry(n)
    if len(d) > 80:
        for key in list(d)[:30]:
            d.pop(key, None)


@pytest.mark.parametrize("mutate", [grow_and_shrink, same_size_churn, random_churn])
def test_dict_mutated_by_another_thread(mutate):
    def check(value):
        # Whatever was seen is one self-consistent map: no torn pair.
        assert all(k == f"k{v[0]}" and v == entry(v[0]) for k, v in value.items())

    shared = {f"k{n}": entry(n) for n in range(50)}
    pack_while_mutating(shared, mutate, check, {"dictionary changed size during iteration",
                                                "dictionary keys changed during iteration"})


def pack_one_object_on_threads(make, times):
    """N_THREADS threads, each with a Packer of its own, pack one shared object
    from make() `times` times each; every output must be the reference's."""
    shared, want = make(), reference.pack(make())
    outs = []

    def work():
        p = Packer()
        outs.extend([p.pack(shared) for _ in range(times)])

    run_threads(*[work] * N_THREADS)
    assert outs == [want] * (times * N_THREADS)


def test_threads_pack_one_list_of_dicts_while_its_text_caches_its_utf8():
    # The threads walk the same dicts in the same order, so they meet on each
    # dict's lock; the first to reach a string fills its cached UTF-8 while
    # the others may read that cache under a dict's lock.
    def records():
        return [{"id": i, "name": "".join(["é", str(i)]), "city": "".join(["東京", str(i % 7)])}
                for i in range(2000)]

    pack_one_object_on_threads(records, 3)


@pytest.mark.parametrize(
    "make",
    [
        lambda: list(range(-5000, 5000)),
        lambda: [f"s{i}" for i in range(3000)] + [i / 7 for i in range(3000)] + [None, True] * 500,
        lambda: list(range(3000)) + [[1, "a"]] + list(range(3000)),
    ],
    ids=["ints", "strs-floats", "ints-then-a-list"],
)
def test_threads_pack_one_list_of_leaves(make):
    # The threads meet on the list's lock at its first run, and those that
    # find it taken walk the rest of it without the lock.
    pack_one_object_on_threads(make, 5)


class PacksItsDict:
    """An item whose repr() packs the dict that holds it: repr() of the dict
    runs it with the dict's own lock held by this thread."""

    def __init__(self):
        self.holder = None
        self.packed = []

    def __repr__(self):
        self.packed.append(varnoth.packb(self.holder, default=lambda o: "item"))
        return "item"


@pytest.mark.parametrize("threads", [1, N_THREADS])
def test_threads_pack_a_dict_from_a_repr_that_holds_its_lock(threads):
    # Inside repr() the thread already holds the dict's lock, which the
    # others wait for meanwhile: its pack must give that lock up for its
    # walk instead of waiting on itself.
    item = PacksItsDict()
    d = {"a": 1, "b": "two", "item": item, "c": 3.0}
    item.holder = d
    want = reference.pack({"a": 1, "b": "two", "item": "item", "c": 3.0})

    def work():
        for _ in range(50):
            assert repr(d) == "{'a': 1, 'b': 'two', 'item': item, 'c': 3.0}"

    run_threads(*[work] * threads)
    assert item.packed == [want] * (50 * threads)


class PacksWhenCompared:
    """A key or value whose __eq__ packs `targets`: the interpreter compares
    with the locks of the dicts being compared or merged held (two at once
    for d1 == d2 and d1.update(d2)), and of any caller further out."""

    def __init__(self):
        self.targets = ()
        self.packed = []

    def __hash__(self):
        return 1

    def __eq__(self, other):
        # One list, so that another thread's packs cannot come in between.
        self.packed.extend([varnoth.packb(t, default=lambda o: "x") for t in self.targets])
        return self is other


class CallsOnRepr:
    def __init__(self, call):
        self.call = call

    def __repr__(self):
        self.call()
        return "r"


def two_dicts_compared():
    p = PacksWhenCompared()
    d1, d2 = {"a": 1, "v": p}, {"a": 1, "v": PacksWhenCompared()}
    p.targets = (d1, d2)
    return p, lambda: d1 == d2


def two_dicts_merged():
    # update() compares the colliding keys with both dicts locked.
    p = PacksWhenCompared()
    d1, d2 = {p: 1, "a": "é"}, {PacksWhenCompared(): 2}
    p.targets = (d1, d2)
    return p, lambda: d1.update(d2)


def compared_inside_a_repr():
    # The outer dict's section lies below the pair's in this thread's records.
    p, compare = two_dicts_compared()
    outer = {"n": 0, "r": CallsOnRepr(compare)}
    p.targets = (outer, *p.targets)
    return p, lambda: repr(outer)


@pytest.mark.parametrize("make", [two_dicts_compared, two_dicts_merged, compared_inside_a_repr],
                         ids=["d1==d2", "d1.update(d2)", "in-a-repr"])
def test_threads_pack_dicts_whose_locks_a_comparison_holds(make):
    item, call = make()
    call()
    call()  # the dicts as they stay from here on (update() added its key)
    want = list(item.packed[-len(item.targets):])
    item.packed.clear()

    def work():
        for _ in range(30):
            call()

    run_threads(*[work] * N_THREADS)
    assert item.packed == want * (30 * N_THREADS)


class HashesToOne:
    def __hash__(self):
        return 1


class CollectsWhenCompared(HashesToOne):
    __hash__ = HashesToOne.__hash__

    def __eq__(self, other):
        gc.collect()
        return self is other


def test_threads_pack_a_dict_while_its_holder_collects_garbage():
    # Storing `other` compares it, under the dict's lock, with the key that
    # hashes alike, whose __eq__ collects: the collection stops the world
    # while the packers wait for that lock, and every pack must go on after.
    other = HashesToOne()
    d = {**{f"k{i}": i for i in range(100)}, CollectsWhenCompared(): 0, other: 0}
    hook = lambda o: "k"
    want = varnoth.packb(d, default=hook)
    outs = []

    def holder():
        for _ in range(20):
            d[other] = 0

    def packer():
        outs.extend(varnoth.packb(d, default=hook) for _ in range(200))

    run_threads(holder, *[packer] * 3)
    assert outs == [want] * 600


def churn_list(lst, rng):
    lst.append(["x"] * 3)
    lst.append("y")
    if len(lst) > 1000:
        del lst[500:]
    elif rng.random() < 0.01:
        lst[:] = lst[:50]  # a new item array
    else:
        lst.pop(rng.randrange(len(lst)))


class ListSub(list):
    pass


@pytest.mark.parametrize(
    "make, twice",
    [
        (lambda: [[i] for i in range(60)], False),
        (lambda: list(range(600)), False),
        (lambda: ["s"] * 300 + [[1]] * 300, False),
        (lambda: list(range(100)), True),
        # Walked through its iterator, its header count read unlocked.
        (lambda: ListSub(range(100)), False),
    ],
    ids=["containers", "leaves", "mixed", "held-twice", "subclass"],
)
def test_list_mutated_by_another_thread(make, twice):
    allowed = {repr(x) for x in make()} | {repr(["x"] * 3), repr("y")}

    def check(value):
        # Every item is one the list really held.
        parts = value if twice else [value]
        assert len(parts) == (2 if twice else 1)
        assert all(repr(x) in allowed for part in parts for x in part)

    lst = make()
    container = [lst, lst] if twice else lst
    pack_while_mutating(container, lambda _, rng: churn_list(lst, rng), check,
                        {"list changed size during iteration",
                         "iterating ListSub yielded a different number of items"})


def churn_small_list(lst, rng):
    # Around the size up to which small lists of leaves take the quick way.
    if len(lst) > 17 or rng.random() < 0.05:
        del lst[rng.randrange(len(lst) + 1):]
    elif not lst or rng.random() < 0.5:
        lst.append(rng.choice([len(lst), "s" * rng.randrange(40), 1.5, None]))
    else:
        lst[rng.randrange(len(lst))] = [7] if rng.random() < 0.1 else "r"


def test_small_list_mutated_by_another_thread():
    allowed = {repr(x) for x in [*range(20), *("s" * n for n in range(40)), 1.5, None, [7], "r"]}

    def check(value):
        assert len(value) <= 18 and all(repr(x) in allowed for x in value)

    lst = list(range(10))
    pack_while_mutating(lst, churn_small_list, check, {"list changed size during iteration"},
                        packers=4, rounds=2000)


# --- calls that wait for another thread's suspended call ---


def test_thread_view_made_by_a_hook_released_by_another_thread_mid_call():
    """A view taken by the running call's own hook and released by another
    thread while the call goes on: the call then grows its buffer."""
    handed, released = [], threading.Event()

    def hook(o):
        handed.append(memoryview(p))
        assert released.wait(10)
        return "x"

    p = Packer(default=hook, autoreset=False)

    def releaser():
        while not handed:
            time.sleep(0.001)
        handed[0].release()
        released.set()

    t = threading.Thread(target=releaser)
    t.start()
    big = "y" * 300_000  # beyond the first block: the call grows it after the release
    p.pack([Unsupported(), big])
    t.join(10)
    assert p.bytes() == reference.pack(["x", big])


def test_thread_waiters_block_until_the_suspended_call_ends():
    """A hook that blocks suspends the Packer's lock: calls from other threads
    all wait for the suspended one instead of writing into the middle of it,
    then each gets its own result; none is refused."""
    entered, go = threading.Event(), threading.Event()
    packer = Packer(default=lambda o: (entered.set(), go.wait(10), "x")[2])
    results = []
    owner = threading.Thread(target=lambda: results.append(("owner", packer.pack([1, Unsupported(), 2]))))
    owner.start()
    assert entered.wait(10)
    barrier = threading.Barrier(N_THREADS + 1)

    def waiter(k):
        barrier.wait()
        results.append((k, packer.pack([k] * k)))

    waiters = [threading.Thread(target=waiter, args=(k,)) for k in range(N_THREADS)]
    for t in waiters:
        t.start()
    barrier.wait()
    time.sleep(0.1)
    assert results == []  # nobody got in while the owner's call was suspended
    go.set()
    for t in [owner, *waiters]:
        t.join(10)
    expected = {k: reference.pack([k] * k) for k in range(N_THREADS)}
    assert dict(results) == {"owner": reference.pack([1, "x", 2]), **expected}


def test_thread_turn_goes_to_the_oldest_waiter_of_its_own_packer():
    """Waiters of two Packers queue together: a call that ends hands its
    turn on past an older waiter of the other Packer, whose holder is still
    suspended."""
    entered = {name: threading.Event() for name in "ab"}
    go = {name: threading.Event() for name in "ab"}

    def hook_for(name):
        def hook(obj):
            entered[name].set()
            go[name].wait(10)
            return name

        return hook

    packers = {name: Packer(default=hook_for(name)) for name in "ab"}
    results = {}
    threads = {}

    def start(key, name, obj):
        threads[key] = threading.Thread(target=lambda: results.update({key: packers[name].pack(obj)}))
        threads[key].start()

    start("holder-a", "a", [Unsupported()])
    start("holder-b", "b", [Unsupported()])
    assert entered["a"].wait(10) and entered["b"].wait(10)
    start("waiter-b", "b", 2)
    time.sleep(0.1)  # queued before the waiter of a
    start("waiter-a", "a", 1)
    time.sleep(0.1)
    go["a"].set()
    threads["waiter-a"].join(10)
    assert results == {"holder-a": reference.pack(["a"]), "waiter-a": b"\x01"}
    go["b"].set()
    for t in threads.values():
        t.join(10)
    assert results == {"holder-a": reference.pack(["a"]), "waiter-a": b"\x01",
                       "holder-b": reference.pack(["b"]), "waiter-b": b"\x02"}


def test_thread_call_from_a_hook_waits_when_no_cycle():
    """A call made from inside another Packer's hook waits for a call suspended
    in a thread that waits for nothing of ours, instead of being refused."""
    entered, go = threading.Event(), threading.Event()
    p1 = Packer(default=lambda o: (entered.set(), go.wait(10), 0)[2])
    barrier = threading.Barrier(2)
    results = {}

    def first():
        barrier.wait()
        results["first"] = p1.pack([Unsupported()])

    t = threading.Thread(target=first)
    t.start()
    barrier.wait()
    assert entered.wait(10)
    release = threading.Timer(0.2, go.set)  # while the call below waits
    release.start()
    try:
        results["second"] = Packer(default=lambda o: p1.pack(1)).pack([Unsupported()])
    finally:
        go.set()
        release.join()
        t.join(10)
    assert results == {"first": reference.pack([0]), "second": reference.pack([b"\x01"])}


def test_thread_hooks_packing_with_each_others_packers_refuse_only_the_cycle():
    """Both calls are suspended in hooks that pack with the other Packer: the
    first to try waits, and the second, whose wait would close the cycle, is
    refused; then both finish."""
    in_hooks = threading.Barrier(2)
    outcomes = {}

    def hook_for(name, other, value):
        def hook(obj):
            in_hooks.wait(10)
            try:
                outcomes[name] = other.pack(value)
            except RuntimeError as exc:
                outcomes[name] = str(exc)
            return value

        return hook

    pa, pb = Packer(), Packer()
    pa.__init__(default=hook_for("a", pb, 1))
    pb.__init__(default=hook_for("b", pa, 2))
    results = {}

    def run(name, packer):
        results[name] = packer.pack([Unsupported()])

    run_threads(partial(run, "a", pa), partial(run, "b", pb))
    assert results == {"a": reference.pack([1]), "b": reference.pack([2])}
    refused = [name for name, out in outcomes.items() if isinstance(out, str)]
    assert len(refused) == 1, outcomes
    assert "could deadlock" in outcomes[refused[0]]
    waited = "ab".replace(refused[0], "")
    assert outcomes[waited] == reference.pack({"a": 1, "b": 2}[waited])


def test_thread_hooks_packing_with_each_others_packers_never_deadlock():
    """Two threads whose hooks pack with the other thread's Packer, many
    times: a call waits unless waiting would close a cycle, and is refused
    with RuntimeError then."""

    def hook_for(other_packer, value):
        def hook(obj):
            try:
                other_packer.pack(value)
            except RuntimeError as exc:
                assert "could deadlock" in str(exc)
            time.sleep(0)  # give the other thread a chance to get in
            return value

        return hook

    pa = Packer()
    pb = Packer()
    pa.__init__(default=hook_for(pb, 1))
    pb.__init__(default=hook_for(pa, 2))

    def run(packer, value):
        for _ in range(300):
            assert packer.pack([Unsupported()]) == reference.pack([value])

    run_threads(partial(run, pa, 1), partial(run, pb, 2))


@pytest.mark.parametrize("stack_size", [None, 57344], ids=["main-thread", "56KiB-thread"])
def test_thread_recursion_through_hooks_ends_in_recursion_error(stack_size):
    """Hooks that pack recursively, and nesting as deep as the depth limit
    allows, end in RecursionError when the stack runs short, never in a crash."""

    def via_packb(o):
        return varnoth.packb([Unsupported()], default=via_packb)

    def via_packer(o):
        return Packer(default=via_packer).pack({"k": Unsupported()})

    nested = 1
    for _ in range(1024):
        nested = [nested]
    outcomes = []

    def run():
        for hook in (via_packb, via_packer):
            try:
                varnoth.packb([Unsupported()], default=hook)
            except RecursionError:
                outcomes.append("RecursionError")
        try:
            outcomes.append(varnoth.packb(nested) == b"\x91" * 1024 + b"\x01")
        except RecursionError:
            outcomes.append("RecursionError")

    if stack_size is None:
        run()
    else:
        t = threading.Thread(target=run)
        try:
            old = threading.stack_size(stack_size)  # applies to threads started from now on
        except ValueError:
            pytest.skip("this interpreter's threads need a larger stack")
        try:
            t.start()
        finally:
            threading.stack_size(old)
        t.join(60)
    assert outcomes[:2] == ["RecursionError"] * 2
    # The whole depth allowance fits on the main thread; a small stack may stop short.
    assert outcomes[2] is True or (stack_size and outcomes[2] == "RecursionError")


# --- signals and fork while a call waits (in a fresh interpreter) ---


def run_script(code):
    """Runs `code` in a fresh interpreter (signals and forks stay out of the
    test process) and returns its stdout; a hang fails by the timeout."""
    done = subprocess.run([sys.executable, "-W", "ignore", "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


no_fork_under_tsan = pytest.mark.skipif(
    os.environ.get("VARNOTH_SANITIZER") == "tsan",
    reason="ThreadSanitizer cannot start threads after a multi-threaded fork",
)


# The other thread's call holds the turn, suspended in a hook until `hold` is
# released; the main thread then waits for that turn.
HELD_TURN = """
    import os, signal, threading, varnoth
    # A parent that ignores SIGINT (pytest-xdist's workers do) passes that on.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    hold, entered = threading.Lock(), threading.Event()
    def hook(obj):
        entered.set()
        with hold:
            return 0
    P = varnoth.Packer(default=hook, autoreset=False)
    hold.acquire()
    out = []
    other = threading.Thread(target=lambda: out.append(P.pack([object()])))
    other.start()
    assert entered.wait(30)
"""


@pytest.mark.parametrize("call", ["P.pack(1)", "P.reset()", "P.bytes()", "memoryview(P)"])
def test_thread_sigint_breaks_a_wait_for_another_threads_call(call):
    """Ctrl-C reaches a call waiting for another thread's call, and both the
    interrupted wait and the other call leave the Packer sound."""
    out = run_script(HELD_TURN + f"""
    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        {call}
    except KeyboardInterrupt:
        print("interrupted")
    hold.release()
    other.join(30)
    assert not other.is_alive()
    assert P.bytes() == b"\\x91\\x00", P.bytes()
    P.reset()
    assert P.pack(1) is None and P.bytes() == b"\\x01"
    print("ok")
    """)
    assert out.split() == ["interrupted", "ok"]


def test_thread_signal_handler_that_returns_lets_the_wait_go_on():
    """A handler that does not raise runs while the call waits (here it lets
    the other call go on), and the call then gets its turn."""
    out = run_script(HELD_TURN + """
    def handler(signum, frame):
        print("handled")
        hold.release()
    signal.signal(signal.SIGUSR1, handler)
    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGUSR1)).start()
    P.pack(1)
    other.join(30)
    assert P.bytes() == b"\\x91\\x00\\x01", P.bytes()
    print("ok")
    """)
    assert out.split() == ["handled", "ok"]


def test_thread_signal_handler_that_ends_the_other_call_lets_the_wait_take_the_free_turn():
    """The handler lets the other call run to its end, so nobody hands the
    turn over: the wait, going on, finds it free and takes it."""
    out = run_script(HELD_TURN + """
    def handler(signum, frame):
        hold.release()
        other.join(30)
        print("ended", not other.is_alive())
    signal.signal(signal.SIGUSR1, handler)
    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGUSR1)).start()
    P.pack(1)
    assert P.bytes() == b"\\x91\\x00\\x01", P.bytes()
    print("ok")
    """)
    assert out.split() == ["ended", "True", "ok"]


def test_thread_sigint_breaks_a_wait_behind_another_waiter():
    """Ctrl-C interrupts the second of two waits for one turn: the first still
    gets the turn when the holder's call ends, and then the Packer is free."""
    out = run_script(HELD_TURN + """
    import time
    first = threading.Thread(target=P.pack, args=(2,))
    first.start()
    time.sleep(0.2)  # for the first wait to be queued before the main thread's
    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        P.pack(1)
    except KeyboardInterrupt:
        print("interrupted")
    hold.release()
    other.join(30)
    first.join(30)
    assert P.bytes() == b"\\x91\\x00\\x02", P.bytes()
    P.reset()
    assert P.pack(3) is None and P.bytes() == b"\\x03"
    print("ok")
    """)
    assert out.split() == ["interrupted", "ok"]


@no_fork_under_tsan
def test_thread_fork_while_other_threads_hold_and_wait_for_a_turn():
    """In the child, the turns and waits of threads fork did not copy are
    gone: the Packer is free, and the half-written output of the lost call is
    dropped."""
    out = run_script(HELD_TURN + """
    waiter = threading.Thread(target=lambda: out.append(P.pack(2)))
    waiter.start()
    import time
    time.sleep(0.2)  # for the waiter to be waiting when the process forks
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)
        P.pack(1)
        assert P.bytes() == b"\\x01", P.bytes()
        P.reset()
        threads = [threading.Thread(target=P.pack, args=([k],)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(P.bytes()) == 8
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    hold.release()
    other.join(30)
    waiter.join(30)
    assert P.bytes() == b"\\x91\\x00\\x02", P.bytes()
    print(os.waitstatus_to_exitcode(status))
    """)
    assert out.split() == ["0"]


@no_fork_under_tsan
def test_thread_fork_from_a_hook_keeps_the_forking_calls_turn():
    """The thread that forks goes on with its call in the child, so its turn
    is still taken there: a nested call is refused, another thread's call
    waits for it, and the call finishes."""
    out = run_script("""
    import os, signal, threading, varnoth
    busy = threading.Thread(target=threading.Event().wait, args=(30,), daemon=True)
    busy.start()  # another thread, so that the fork is a threaded one
    reader = None
    def hook(obj):
        global reader
        pid = os.fork()
        if pid == 0:
            signal.alarm(20)
            try:
                P.pack(2)
            except RuntimeError:
                print("refused")
            reader = threading.Thread(target=P.bytes)
            reader.start()
            reader.join(0.2)
            print("waits" if reader.is_alive() else "did not wait", flush=True)
        return pid
    P = varnoth.Packer(default=hook, autoreset=False)
    P.pack([object()])
    if reader is not None:
        assert P.bytes() == b"\\x91\\x00", P.bytes()
        reader.join(30)
        assert not reader.is_alive()
        os._exit(0)
    _, status = os.wait()
    assert os.waitstatus_to_exitcode(status) == 0
    """)
    assert out.split() == ["refused", "waits"]


# --- one Unpacker, many threads ---


def record(fid, seq):
    return reference.pack([fid, seq, f"{fid}:{seq}:" + "x" * (seq % 40)])


@pytest.mark.parametrize("feeders, whole_records", [(4, True), (1, False)], ids=["4-whole", "1-cut"])
def test_threads_feed_and_read_one_unpacker(feeders, whole_records):
    # Feeders append whole records or random cuts of their stream; readers
    # take objects with unpack() or by iteration, which share one step.
    per_feeder, readers = 400, 4
    total = feeders * per_feeder

    def hook(lst):
        if lst[1] % 16 == 0:
            time.sleep(1e-5)  # lets other threads in while this step is running
        return lst

    u = Unpacker(list_hook=hook, read_size=64)
    got = []
    lock = threading.Lock()
    done = threading.Event()

    def feeder(fid):
        if whole_records:
            chunks = [b"".join(record(fid, s) for s in range(i, min(i + 3, per_feeder)))
                      for i in range(0, per_feeder, 3)]
        else:
            stream = b"".join(record(fid, seq) for seq in range(per_feeder))
            rng = random.Random(fid)
            cuts = sorted(rng.sample(range(1, len(stream)), len(stream) // 20))
            chunks = [stream[a:b] for a, b in zip([0, *cuts], [*cuts, len(stream)])]
        for chunk in chunks:
            while True:
                try:
                    u.feed(chunk)
                    break
                except RuntimeError as e:  # a reader is inside a step right now
                    assert str(e) == FEED_BUSY

    def take(obj):
        with lock:
            got.append(obj)
            if len(got) == total:
                done.set()

    def reader(iterate):
        while not done.is_set():
            try:
                if iterate:
                    for obj in u:
                        take(obj)
                else:
                    take(u.unpack())
                    continue
            except OutOfData:
                pass
            except RuntimeError as e:
                assert str(e) == RECURSIVE
            time.sleep(0)

    def ending_all_on_error(fn, *args):
        try:
            fn(*args)
        except BaseException:
            done.set()  # the readers would wait for objects that never come
            raise

    run_threads(*(partial(ending_all_on_error, feeder, f) for f in range(feeders)),
                *(partial(ending_all_on_error, reader, r % 2 == 0) for r in range(readers)))
    expected = sorted([fid, seq, f"{fid}:{seq}:" + "x" * (seq % 40)]
                      for fid in range(feeders) for seq in range(per_feeder))
    assert sorted(got) == expected
    assert u.tell() == sum(len(record(f, s)) for f in range(feeders) for s in range(per_feeder))


def test_other_threads_are_refused_while_a_step_waits_in_a_hook():
    # The blocked hook suspends the per-object lock, so each call gets in and
    # is turned away by the in-progress flag.
    entered, release = threading.Event(), threading.Event()

    def hook(lst):
        entered.set()
        release.wait(30)
        return lst

    u = Unpacker(list_hook=hook)
    u.feed(b"\x91\x01\x02")
    results = []
    worker = threading.Thread(target=lambda: results.append(u.unpack()))
    worker.start()
    assert entered.wait(30)
    try:
        for action, message in [
            (lambda: u.unpack(), RECURSIVE),
            (lambda: u.read_map_header(), RECURSIVE),
            (lambda: list(u), RECURSIVE),
            (lambda: u.feed(b"\x03"), FEED_BUSY),
            (lambda: u.read_bytes(1), READ_BYTES_BUSY),
            (lambda: u.__init__(), INIT_BUSY),
        ]:
            with pytest.raises(RuntimeError, match=exactly(message)):
                action()
        assert u.tell() == 0
    finally:
        release.set()
        worker.join(30)
    assert results == [[1]]
    assert u.unpack() == 2


def test_read_bytes_file_read_holds_off_other_threads():
    # read_bytes() waits inside the file's read while another thread unpacks:
    # the unpack is refused (or waits), and no byte leaves the stream out of order.
    stream = reference.pack(list(range(1, 9))) + reference.pack(9)
    inside, attempted = threading.Event(), threading.Event()

    class File:
        def __init__(self):
            self.data = stream

        def read(self, n):
            if not inside.is_set():  # the first read is read_bytes' own
                inside.set()
                attempted.wait(10)  # the other thread has had its go by now
            out, self.data = self.data[:n], self.data[n:]
            return out

    up = Unpacker(File(), read_size=1)
    taken, other = [], []

    def reader():
        taken.append(up.read_bytes(1))

    def intruder():
        assert inside.wait(JOIN_TIMEOUT)
        try:
            other.append(up.unpack())
        except RuntimeError as e:
            other.append(str(e))
        finally:
            attempted.set()

    run_threads(reader, intruder)
    assert taken == [b"\x98"]  # the array header
    rest = list(up)
    if other == [RECURSIVE]:
        assert rest == list(range(1, 10))
    else:  # it waited for read_bytes, then read the next object
        assert other + rest == list(range(1, 10))
    assert up.tell() == len(stream)


def test_unpackers_on_many_threads_with_hooks():
    data = reference.pack([{"k": [1, 2, {"x": b"y"}]}] * 20)
    expected = unpackb(data, object_hook=lambda d: ("d", tuple(d)), list_hook=tuple)

    def worker():
        for _ in range(100):
            up = Unpacker(object_hook=lambda d: ("d", tuple(d)), list_hook=tuple)
            for i in range(0, len(data), 13):
                up.feed(data[i:i + 13])
            assert up.unpack() == expected

    run_threads(*(worker for _ in range(N_THREADS)))


def test_unpackb_on_short_lived_threads_whose_states_are_reused():
    # Each thread's unpackb context dies with its thread state, and the next
    # thread's state often takes the same memory: a context remembered for the
    # old state must never be used for the new one (nested calls included).
    data = bytes([0x82, 0xA1, 0x61, 0x01, 0xA1, 0x62, 0x92, 0xC3, 0xA2, 0x68, 0x69])
    inner = bytes([0x81, 0xA1, 0x6B, 0x02])

    def hook(d):
        return (d, unpackb(inner, object_hook=lambda x: x))

    results = []

    def one():
        results.append((unpackb(data), unpackb(data, object_hook=hook)))

    for _ in range(200):
        t = threading.Thread(target=one)
        t.start()
        t.join(JOIN_TIMEOUT)
    expected = {"a": 1, "b": [True, "hi"]}
    assert results == [(expected, (expected, {"k": 2}))] * 200
