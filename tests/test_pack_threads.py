# tests/test_pack_threads.py: one Packer shared by many threads, and containers changed by another thread while packed.
import os
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import varnoth
from varnoth import Packer

THREADS = 8


def decode(data):
    """A small strict decoder for the forms these tests produce; raises on any malformed byte."""

    def one(i):
        b = data[i]
        i += 1
        if b <= 0x7F:
            return b, i
        if b >= 0xE0:
            return b - 0x100, i
        if 0xA0 <= b <= 0xBF:
            n = b & 0x1F
            return data[i : i + n].decode(), i + n
        if 0x90 <= b <= 0x9F or b in (0xDC, 0xDD):
            if b == 0xDC:
                (n,), i = struct.unpack_from(">H", data, i), i + 2
            elif b == 0xDD:
                (n,), i = struct.unpack_from(">I", data, i), i + 4
            else:
                n = b & 0x0F
            out = []
            for _ in range(n):
                v, i = one(i)
                out.append(v)
            return out, i
        if 0x80 <= b <= 0x8F or b in (0xDE, 0xDF):
            if b == 0xDE:
                (n,), i = struct.unpack_from(">H", data, i), i + 2
            elif b == 0xDF:
                (n,), i = struct.unpack_from(">I", data, i), i + 4
            else:
                n = b & 0x0F
            out = {}
            for _ in range(n):
                k, i = one(i)
                v, i = one(i)
                out[k] = v
            return out, i
        fixed = {0xCC: ">B", 0xCD: ">H", 0xCE: ">I", 0xCF: ">Q", 0xD0: ">b", 0xD1: ">h",
                 0xD2: ">i", 0xD3: ">q", 0xCB: ">d"}
        if b in fixed:
            fmt = fixed[b]
            return struct.unpack_from(fmt, data, i)[0], i + struct.calcsize(fmt)
        if b in (0xD9, 0xDA, 0xDB):
            fmt = {0xD9: ">B", 0xDA: ">H", 0xDB: ">I"}[b]
            (n,) = struct.unpack_from(fmt, data, i)
            i += struct.calcsize(fmt)
            if i + n > len(data):
                raise ValueError("truncated")
            return data[i : i + n].decode(), i + n
        if b == 0xC0:
            return None, i
        raise ValueError(f"unexpected byte {b:#x}")

    value, end = one(0)
    if end != len(data):
        raise ValueError("trailing or missing bytes")
    return value


def run_threads(target, n=THREADS):
    barrier = threading.Barrier(n)
    errors = []

    def wrapper(k):
        try:
            barrier.wait()
            target(k)
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)

    threads = [threading.Thread(target=wrapper, args=(k,)) for k in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def make_object(k):
    return {
        "thread": k,
        "items": [k * 1000 + j for j in range(200)],
        "text": "t%d" % k * 50,
        "nested": [{"k": k, "v": [k] * 20} for _ in range(10)],
    }


@pytest.mark.parametrize("autoreset", [True, False])
def test_shared_packer_results_are_each_threads_own(autoreset):
    packer = Packer(autoreset=autoreset)
    objects = [make_object(k) for k in range(THREADS)]
    expected = [Packer().pack(o) for o in objects]
    lock = threading.Lock()

    def work(k):
        for _ in range(300):
            if autoreset:
                got = packer.pack(objects[k])
            else:
                # Without autoreset the buffer accumulates; a Python lock
                # makes pack-then-collect one step.
                with lock:
                    packer.pack(objects[k])
                    got = packer.bytes()
                    packer.reset()
            assert got == expected[k]
            assert decode(got) == objects[k]

    run_threads(work)


def test_shared_packer_header_methods_and_pairs():
    packer = Packer()

    def work(k):
        for j in range(500):
            assert packer.pack_array_header(k + j) == Packer().pack_array_header(k + j)
            assert packer.pack_map_pairs([(k, j)]) == Packer().pack({k: j})
            assert packer.pack_ext_type(k, b"x" * j) == Packer().pack_ext_type(k, b"x" * j)

    run_threads(work)


def outcomes_while_mutating(make, mutate, rounds=300):
    """Packs `make()`'s container repeatedly while another thread mutates it."""
    container = make()
    stop = threading.Event()
    results = {"ok": 0, "changed": 0}

    def mutator():
        while not stop.is_set():
            mutate(container)

    t = threading.Thread(target=mutator)
    t.start()
    try:
        packer = Packer()
        for _ in range(rounds):
            try:
                out = packer.pack(container)
            except RuntimeError as exc:
                assert "changed" in str(exc)
                results["changed"] += 1
            else:
                decode(out)  # well-formed, item counts match headers
                results["ok"] += 1
    finally:
        stop.set()
        t.join()
    return results


def test_dict_mutated_by_another_thread():
    def mutate(d):
        for i in range(100):
            d[i] = i
        for i in range(100):
            d.pop(i, None)

    outcomes_while_mutating(lambda: {"base": list(range(50))}, mutate)


def test_dict_same_size_churn_by_another_thread():
    def mutate(d):
        key = next(iter(d))
        value = d.pop(key, None)
        d[key + 1000 if key < 10**6 else 0] = value

    outcomes_while_mutating(lambda: dict.fromkeys(range(64), "v"), mutate)


@pytest.mark.parametrize(
    "make",
    [lambda: [[i] for i in range(60)], lambda: list(range(600)), lambda: ["s"] * 300 + [[1]] * 300],
    ids=["containers", "leaves", "mixed"],
)
def test_list_mutated_by_another_thread(make):
    def mutate(lst):
        lst.append(["x"] * 3)
        lst.append("y")
        if len(lst) > 1000:
            del lst[500:]
        else:
            lst.pop()

    outcomes_while_mutating(make, mutate)


def test_call_waits_for_another_threads_suspended_call():
    """A hook that blocks suspends the Packer's lock; another thread's call
    must wait for the first call instead of writing into the middle of it."""
    entered = threading.Event()
    go = threading.Event()

    def hook(obj):
        entered.set()
        go.wait(10)
        return "replaced"

    packer = Packer(default=hook)
    results = {}

    def first():
        results["first"] = packer.pack([1, object(), 2])

    def second():
        entered.wait(10)
        results["second"] = packer.pack([3, 4])

    threads = [threading.Thread(target=first), threading.Thread(target=second)]
    for t in threads:
        t.start()
    entered.wait(10)
    time.sleep(0.05)  # let the second call reach the Packer
    go.set()
    for t in threads:
        t.join()
    assert results["first"] == Packer().pack([1, "replaced", 2])
    assert results["second"] == Packer().pack([3, 4])


class Unsupported:
    pass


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
    assert results == {"first": Packer().pack([0]), "second": Packer().pack([b"\x01"])}


def test_thread_waiters_block_until_the_suspended_call_ends():
    """Calls behind a suspended one all wait for it, then each gets its own
    result; none is refused."""
    entered, go = threading.Event(), threading.Event()
    packer = Packer(default=lambda o: (entered.set(), go.wait(10), "x")[2])
    results = []
    owner = threading.Thread(target=lambda: results.append(("owner", packer.pack([Unsupported()]))))
    owner.start()
    assert entered.wait(10)
    barrier = threading.Barrier(THREADS + 1)

    def waiter(k):
        barrier.wait()
        results.append((k, packer.pack([k] * k)))

    waiters = [threading.Thread(target=waiter, args=(k,)) for k in range(THREADS)]
    for t in waiters:
        t.start()
    barrier.wait()
    time.sleep(0.1)
    assert results == []  # nobody got in while the owner's call was suspended
    go.set()
    for t in [owner, *waiters]:
        t.join(10)
    expected = {k: Packer().pack([k] * k) for k in range(THREADS)}
    assert dict(results) == {"owner": Packer().pack(["x"]), **expected}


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

    run_threads(lambda k: run("ab"[k], (pa, pb)[k]), n=2)
    assert results == {"a": Packer().pack([1]), "b": Packer().pack([2])}
    refused = [name for name, out in outcomes.items() if isinstance(out, str)]
    assert len(refused) == 1, outcomes
    assert "could deadlock" in outcomes[refused[0]]
    waited = "ab".replace(refused[0], "")
    assert outcomes[waited] == Packer().pack({"a": 1, "b": 2}[waited])


def test_thread_hooks_packing_with_each_others_packers_never_deadlock():
    """Two threads whose hooks pack with the other thread's Packer, many
    times: a call waits unless waiting would close a cycle, and is refused
    with RuntimeError then."""
    refused = []

    def hook_for(other_packer, value):
        def hook(obj):
            try:
                other_packer.pack(value)
            except RuntimeError as exc:
                assert "could deadlock" in str(exc)
                refused.append(1)
            time.sleep(0)  # give the other thread a chance to get in
            return value

        return hook

    pa = Packer()
    pb = Packer()
    pa.__init__(default=hook_for(pb, 1))
    pb.__init__(default=hook_for(pa, 2))
    barrier = threading.Barrier(2)

    def run(packer, value):
        barrier.wait()
        for _ in range(300):
            assert packer.pack([Unsupported()]) == Packer().pack([value])

    threads = [
        threading.Thread(target=run, args=(pa, 1), daemon=True),
        threading.Thread(target=run, args=(pb, 2), daemon=True),
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads), "the two packing threads deadlocked"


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

    run_threads(work)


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
