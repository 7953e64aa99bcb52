# tests/test_threads.py: many threads on one Packer or Unpacker, containers mutated while packed, re-entrant hooks.
#
# Every test starts its threads on a barrier and bounds its work by counts,
# not by time. The join timeout only turns a deadlock into a failure.
import collections
import random
import threading

import pytest

from varnoth import OutOfData, Packer, Unpacker, unpackb

N_THREADS = 8
JOIN_TIMEOUT = 120


def run_threads(*targets):
    """Runs each target on its own thread, all released by one barrier; re-raises the first error."""
    barrier = threading.Barrier(len(targets))
    errors = []

    def wrap(fn):
        def body():
            barrier.wait()
            try:
                fn()
            except BaseException as e:  # reported on the main thread
                errors.append(e)

        return body

    threads = [threading.Thread(target=wrap(t)) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_TIMEOUT)
    assert not any(t.is_alive() for t in threads), "threads did not finish (deadlock?)"
    if errors:
        raise errors[0]


def payload(tag, i):
    return {"tag": tag, "i": i, "items": [tag] * (i % 7), "blob": bytes([tag % 256]) * (i % 300)}


def test_many_threads_share_one_packer():
    p = Packer()
    results = collections.defaultdict(list)

    def worker(tag):
        def body():
            for i in range(300):
                results[tag].append((i, p.pack(payload(tag, i))))
                # header writers and ext records interleave with whole objects
                assert p.pack_array_header(i) == Packer().pack_array_header(i)
                assert p.pack_ext_type(tag % 128, b"x" * (i % 20)) == Packer().pack_ext_type(
                    tag % 128, b"x" * (i % 20))

        return body

    run_threads(*(worker(t) for t in range(N_THREADS)))
    fresh = Packer()
    for tag in range(N_THREADS):
        assert [i for i, _ in results[tag]] == list(range(300))
        for i, out in results[tag]:
            assert out == fresh.pack(payload(tag, i))


def test_packer_without_autoreset_keeps_every_object_whole():
    p = Packer(autoreset=False)
    per_thread = 200

    def worker(tag):
        def body():
            for i in range(per_thread):
                p.pack((tag, i))

        return body

    run_threads(*(worker(t) for t in range(N_THREADS)))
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
        def body():
            for i in range(per_thread):
                try:
                    p.pack([tag, i])
                except BufferError as e:
                    assert str(e) == "Existing exports of data: Packer cannot be changed"
                    refused[tag] += 1
                else:
                    packed[tag] += 1

        return body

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

    run_threads(*(packer_thread(t) for t in range(4)), reader, reader)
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


def test_many_threads_share_one_unpacker_feeding_whole_objects():
    up = Unpacker()
    per_feeder = 300
    feeders = 4
    received = []
    done = threading.Event()
    lock = threading.Lock()

    def feeder(tag):
        def body():
            for i in range(per_feeder):
                data = Packer().pack(payload(tag, i))
                while True:
                    try:
                        up.feed(data)
                        break
                    except RuntimeError as e:  # a reader is inside a step right now
                        assert "cannot be called while unpacking is in progress" in str(e)

        return body

    def reader():
        while not done.is_set():
            try:
                obj = up.unpack()
            except OutOfData:
                continue
            except RuntimeError as e:
                assert "cannot be called recursively" in str(e)
                continue
            with lock:
                received.append((obj["tag"], obj["i"]))
                if len(received) == feeders * per_feeder:
                    done.set()

    run_threads(*(feeder(t) for t in range(feeders)), reader, reader, reader)
    assert sorted(received) == sorted((t, i) for t in range(feeders) for i in range(per_feeder))


def test_one_feeder_in_random_chunks_many_readers():
    objects = [payload(t, i) for t in range(3) for i in range(150)]
    data = b"".join(Packer().pack(o) for o in objects)
    rng = random.Random(7)
    chunks = []
    pos = 0
    while pos < len(data):
        k = rng.randint(1, 40)
        chunks.append(data[pos:pos + k])
        pos += k
    up = Unpacker()
    received = []
    done = threading.Event()

    def feeder():
        for chunk in chunks:
            while True:
                try:
                    up.feed(chunk)
                    break
                except RuntimeError:
                    pass

    def reader():
        while not done.is_set():
            try:
                for obj in up:  # iteration and unpack() share the same step
                    received.append(obj)
                obj = up.unpack()
            except (OutOfData, RuntimeError):
                continue
            received.append(obj)
            if len(received) >= len(objects):
                done.set()

    def watcher():
        # ends the readers once everything has arrived
        while len(received) < len(objects):
            done.wait(0.01)
        done.set()

    run_threads(feeder, reader, reader, reader, watcher)
    # The stream is in order, but readers append in the order they finish.
    key = lambda o: (o["tag"], o["i"])  # noqa: E731
    assert sorted(received, key=key) == sorted(objects, key=key)


def test_dict_mutated_while_packed():
    shared = {f"k{i}": i for i in range(50)}
    stop = threading.Event()
    outcomes = collections.Counter()

    def mutator():
        rng = random.Random(1)
        n = 50
        while not stop.is_set():
            k = f"k{rng.randrange(n)}"
            if k in shared and rng.random() < 0.5:
                shared.pop(k, None)
            else:
                shared[f"k{n}"] = n
                n += 1
            if len(shared) > 80:
                for key in list(shared)[:30]:
                    shared.pop(key, None)

    lock = threading.Lock()

    def packer():
        mine = collections.Counter()
        try:
            for _ in range(400):
                try:
                    out = Packer().pack(shared)
                except RuntimeError as e:
                    assert str(e) == "dictionary changed size during iteration"
                    mine["refused"] += 1
                    continue
                # Whatever was seen must be one complete, self-consistent map.
                value = unpackb(out)
                assert all(k == f"k{v}" for k, v in value.items())
                mine["packed"] += 1
        finally:
            stop.set()
            with lock:
                outcomes.update(mine)

    run_threads(mutator, packer, packer)
    assert outcomes["packed"] + outcomes["refused"] == 800


def test_list_mutated_while_packed():
    shared = list(range(100))
    stop = threading.Event()

    def mutator():
        rng = random.Random(2)
        while not stop.is_set():
            if len(shared) > 50 and rng.random() < 0.5:
                try:
                    shared.pop(rng.randrange(len(shared)))
                except IndexError:
                    pass
            else:
                shared.append(rng.randrange(1000))
            if rng.random() < 0.01:
                shared[:] = range(100)

    def packer():
        try:
            for _ in range(400):
                try:
                    out = Packer().pack([shared, shared])
                except (RuntimeError, ValueError):
                    continue  # a walk that notices the change may refuse
                value = unpackb(out)  # one complete object, nothing left over
                assert len(value) == 2
                assert all(isinstance(x, int) for part in value for x in part)
        finally:
            stop.set()

    run_threads(mutator, packer, packer)


def test_default_hook_mutates_the_dict_being_packed():
    d = {"a": object()}

    def hook(o):
        d["b"] = 1
        return None

    p = Packer(default=hook, autoreset=False)
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        p.pack(d)
    assert p.bytes() == b""


def test_hook_calls_back_into_its_own_unpacker():
    data = Packer().pack([{"a": 1}, {"b": 2}])
    seen = []

    def hook(d):
        for call in (up.unpack, up.skip, up.read_array_header, lambda: up.feed(b"\x01"),
                     lambda: up.read_bytes(1), lambda: up.__init__()):
            with pytest.raises(RuntimeError) as err:
                call()
            seen.append(str(err.value))
        seen.append(up.tell())  # tell() stays available
        return d

    up = Unpacker(object_hook=hook)
    up.feed(data)
    assert up.unpack() == [{"a": 1}, {"b": 2}]
    assert seen[6] == 0 and len(seen) == 14
    assert seen[0] == "Unpacker cannot be called recursively while unpacking is in progress"
    assert seen[3] == "Unpacker.feed() cannot be called while unpacking is in progress"
    assert seen[4] == "Unpacker.read_bytes() cannot be called while unpacking is in progress"
    assert seen[5] == "Unpacker.__init__() cannot be called while unpacking is in progress"
    up.feed(b"\x02")
    assert up.unpack() == 2


def test_blocked_hook_lets_other_threads_in_only_to_be_refused():
    entered = threading.Event()
    release = threading.Event()

    def hook(d):
        entered.set()
        assert release.wait(JOIN_TIMEOUT)
        return d

    up = Unpacker(object_hook=hook)
    up.feed(b"\x81\xa1a\x01")
    result = []
    refusals = []

    def decoder():
        result.append(up.unpack())

    def intruder():
        assert entered.wait(JOIN_TIMEOUT)
        try:
            for call in (up.unpack, lambda: up.feed(b"\x02"), lambda: up.read_bytes(1),
                         lambda: up.__init__()):
                try:
                    call()
                except RuntimeError as e:
                    refusals.append(str(e))
        finally:
            release.set()

    run_threads(decoder, intruder)
    assert result == [{"a": 1}]
    # The blocked hook suspends the per-object lock, so each call gets in
    # and is turned away by the in-progress flag.
    assert len(refusals) == 4 and all("in progress" in r for r in refusals)


def test_default_hook_calls_back_into_its_own_packer():
    inner = []

    class Marker:
        pass

    def hook(o):
        inner.append(p.pack("in"))
        return 7

    p = Packer(default=hook)

    try:
        outer = p.pack([1, Marker(), 2])
    except RuntimeError:
        return  # refusing the nested call is fine too
    # Nothing is lost or duplicated: the bytes of both calls add up to both encodings.
    whole = b"".join(inner) + outer
    assert sorted(whole) == sorted(b"\x93\x01\x07\x02" + b"\xa2in")
    assert p.pack(5) == b"\x05"


def test_unpackers_on_many_threads_with_hooks():
    data = Packer().pack([{"k": [1, 2, {"x": b"y"}]}] * 20)
    expected = unpackb(data, object_hook=lambda d: ("d", tuple(d)), list_hook=tuple)

    def worker():
        for _ in range(100):
            up = Unpacker(object_hook=lambda d: ("d", tuple(d)), list_hook=tuple)
            for i in range(0, len(data), 13):
                up.feed(data[i:i + 13])
            assert up.unpack() == expected

    run_threads(*(worker for _ in range(N_THREADS)))


def test_read_bytes_file_read_holds_off_other_threads():
    # read_bytes() waits inside the file's read while another thread unpacks:
    # the unpack is refused (or waits), and no byte leaves the stream out of order.
    stream = Packer().pack(list(range(1, 9))) + Packer().pack(9)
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
    if other == ["Unpacker cannot be called recursively while unpacking is in progress"]:
        assert rest == list(range(1, 10))
    else:  # it waited for read_bytes, then read the next object
        assert other + rest == list(range(1, 10))
    assert up.tell() == len(stream)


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
