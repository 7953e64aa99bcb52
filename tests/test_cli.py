# tests/test_cli.py: the varnoth command, end to end through subprocess.
import array
import json
import math
import os
import signal
import stat
import subprocess
import sys
import sysconfig
import time

import pytest

import varnoth
from varnoth import ExtType, Timestamp

SAMPLE = (
    varnoth.packb({"a": [1, 2.5, None, True]})
    + varnoth.packb(b"xy")
    + varnoth.packb(ExtType(3, b"abc"))
    + varnoth.packb(Timestamp(5, 6))
)


def run(*args, stdin=b"", check=None, env=None, stdout=subprocess.PIPE):
    proc = subprocess.run(
        [sys.executable, "-m", "varnoth", *map(str, args)],
        input=stdin,
        stdout=stdout,
        stderr=subprocess.PIPE,
        timeout=120,
        env=None if env is None else {**os.environ, **env},
    )
    if check is not None:
        assert proc.returncode == check, proc.stderr.decode()
    assert b"Traceback" not in proc.stderr, proc.stderr.decode()
    return proc


@pytest.fixture
def sample(tmp_path):
    path = tmp_path / "sample.msgpack"
    path.write_bytes(SAMPLE)
    return path


def test_console_script_is_installed():
    script = os.path.join(sysconfig.get_path("scripts"), "varnoth")
    if os.environ.get("VARNOTH_SANITIZER"):
        pytest.skip("the sanitizer lanes install the package into a directory of its own, without scripts")
    proc = subprocess.run([script, "--version"], capture_output=True, text=True, timeout=60)
    assert proc.stdout.strip() == f"varnoth {varnoth.__version__}"


def test_inspect_shows_offsets_and_types(sample):
    out = run("inspect", sample, check=0).stdout.decode().splitlines()
    assert [line.split(None, 1) for line in out] == [
        ["0", "fixmap, 1 pair"],
        ["1", "fixstr, 'a'"],
        ["3", "fixarray, 4 items"],
        ["4", "positive fixint, 1"],
        ["5", "float 64, 2.5"],
        ["14", "nil"],
        ["15", "true"],
        ["16", "bin 8, b'xy'"],
        ["20", "ext 8, code 3, 3 bytes"],
        ["26", "fixext 8, timestamp 5.000000006"],
    ]
    # Indentation shows the nesting; --depth cuts it without losing the offsets.
    column = [line.index(line.split()[1]) for line in out[:4]]
    assert column[3] > column[2] == column[1] > column[0]
    top = run("inspect", "--depth", "0", "-", stdin=SAMPLE, check=0).stdout.decode()
    assert [line.split()[0] for line in top.splitlines()] == ["0", "16", "20", "26"]
    one = run("inspect", "--depth", "1", sample, check=0).stdout.decode()
    assert [line.split()[0] for line in one.splitlines()] == ["0", "1", "3", "16", "20", "26"]


# Values whose JSON form is tagged, and maps JSON objects cannot hold.
ROUND_TRIP = [
    SAMPLE,
    varnoth.packb([b"", b"\x00\xff", ExtType(-128, b""), Timestamp(-1, 999_999_999)]),
    varnoth.packb({1: "int key", b"k": "bytes key", None: 0}),
    varnoth.packb({"$bin": 1}) + varnoth.packb({"$x": {"$map": []}}),
    b"\x81\x92\x01\x02\xa1x",  # a map keyed by an array
    b"\x82\xa1k\x01\xa1k\x02",  # a repeated key
    varnoth.packb([math.nan, math.inf, -math.inf, -0.0, 2**64 - 1, -(2**63)]),
    varnoth.packb(["ünïcode ☃", "", {}, []]),
    # NaNs other than Python's own, as C code and other platforms write them
    b"\x93" + b"".join(b"\xcb" + bytes.fromhex(h) for h in ("fff8000000000000", "7ff0000000000001",
                                                          "7ff8dead00000000")),
    b"\x81\xcb\xff\xf8" + bytes(6) + b"\xc0",
    b"\x91" * 1023 + b"\x90",  # the deepest nesting the decoder takes
]


@pytest.mark.parametrize("data", ROUND_TRIP, ids=range(len(ROUND_TRIP)))
def test_json_round_trip_is_byte_exact(data, tmp_path):
    if len(data) > 1000 and hasattr(sys, "gettotalrefcount") and sys.version_info < (3, 14):
        pytest.skip("3.13's debug json encoder stops short of 1024 levels")
    text = run("to-json", "-", stdin=data, check=0).stdout
    lines = text.decode().splitlines()
    for line in lines:
        json.loads(line)  # each line is strict JSON: no NaN, no Infinity
    assert run("from-json", "-", stdin=text, check=0).stdout == data


def test_json_forms(sample):
    lines = run("to-json", sample, check=0).stdout.decode().splitlines()
    assert [json.loads(line) for line in lines] == [
        {"a": [1, 2.5, None, True]},
        {"$bin": "eHk="},
        {"$ext": {"code": 3, "data": "YWJj"}},
        {"$timestamp": {"seconds": 5, "nanoseconds": 6}},
    ]


BAD = [
    (b"\x01\x92\x01\xc1", 1, "0xc1"),
    (b"\x01\x93\x01", 1, "truncated"),
    (b"\x91" * 1025, 0, "1024"),
    (b"\x01" + b"\x91" * 1025 + b"\x90", 1, "1024"),
    (b"\xa2\xff\xfe", 0, "utf-8"),
]


@pytest.mark.parametrize("data, offset, message", BAD)
def test_validate_reports_the_first_bad_object(data, offset, message):
    proc = run("validate", "-", stdin=data, check=1)
    report = proc.stdout.decode()
    assert f"offset {offset}:" in report and message in report
    assert run("validate", "-", stdin=data[:offset], check=0).stdout.decode().startswith(
        "stdin: valid"
    )


def test_bad_input_fails_cleanly_and_leaves_no_output(tmp_path):
    bad = tmp_path / "bad.msgpack"
    bad.write_bytes(SAMPLE + b"\xc1")
    out = tmp_path / "out.json"
    for command in ("to-json", "inspect", "stats"):
        proc = run(command, bad, "-o", out, check=1)
        assert f"offset {len(SAMPLE)}:" in proc.stderr.decode()
        assert not out.exists()
    out.write_text("kept")
    run("to-json", bad, "-o", out, check=1)
    assert out.read_text() == "kept"
    run("from-json", "-", "-o", out, stdin=b'[1]\n{"$bin": "not base64!"}\n', check=1)
    assert out.read_text() == "kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.msgpack", "out.json"]
    run("to-json", tmp_path / "missing", check=1)


@pytest.mark.parametrize("data, offset, message", BAD)
@pytest.mark.parametrize("command", ["inspect", "stats"])
def test_inspect_and_stats_refuse_what_validate_refuses(command, data, offset, message):
    # They walk element by element, so they name the element's offset, and
    # must still hold to the decoder's limits (past 1024 levels inspect's
    # indentation would grow the output with the square of the input).
    assert message in run(command, "-", stdin=data, check=1).stderr.decode()


@pytest.mark.parametrize(
    "line, ok",
    [
        ("[" * 1024 + "]" * 1024, True),
        ("[" * 1025 + "]" * 1025, False),  # the packer takes one level more
        ('{"$map": [[1, ' + "[" * 1023 + "]" * 1023 + "]]}", True),
        ('{"$map": [[1, ' + "[" * 1500 + "]" * 1500 + "]]}", False),  # packed by the CLI itself
    ],
)
def test_from_json_writes_only_what_the_decoder_reads(line, ok):
    try:
        json.loads(line)
    except RecursionError:
        # A debug or sanitizer build's json stops short of this depth: the
        # line is refused before anything is packed.
        proc = run("from-json", "-", stdin=line.encode() + b"\n", check=1)
        assert "nested too deeply" in proc.stderr.decode() and proc.stdout == b""
        return
    proc = run("from-json", "-", stdin=line.encode() + b"\n", check=0 if ok else 1)
    if ok:
        run("validate", "-", stdin=proc.stdout, check=0)
    else:
        assert "1024" in proc.stderr.decode() and proc.stdout == b""


def test_from_json_errors_name_the_line():
    proc = run("from-json", "-", stdin=b"1\n\n[2,\n", check=1)
    assert "line 3" in proc.stderr.decode()


def test_stats(sample):
    report = json.loads(run("stats", "--json", sample, check=0).stdout)
    assert report == {
        "objects": 4,
        "bytes": len(SAMPLE),
        "object_size": {"min": 4, "max": 16, "mean": len(SAMPLE) / 4},
        "max_depth": 2,
        "types": {"array": 1, "bin": 1, "bool": 1, "ext": 1, "float": 1, "int": 1,
                  "map": 1, "nil": 1, "str": 1, "timestamp": 1},
    }  # fmt: skip
    assert "max depth    2" in run("stats", sample, check=0).stdout.decode()


def peak_rss_kib(args):
    proc = subprocess.Popen(
        [sys.executable, "-m", "varnoth", *map(str, args)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    assert proc.returncode == 0, proc.stderr.read().decode()
    proc.stderr.close()
    return usage.ru_maxrss


def test_large_files_stream_in_bounded_memory(tmp_path):
    big = tmp_path / "big.msgpack"
    one = varnoth.packb(bytes(range(256)) * 512)  # 128 KiB each
    with open(big, "wb") as f:
        for _ in range(1024):
            f.write(one)
    base = peak_rss_kib(["--version"])
    for command in ("validate", "stats", "inspect", "to-json"):
        # 128 MiB of input; a tool that read it whole would show it here.
        assert peak_rss_kib([command, big]) - base < 48 * 1024, command
    # One array of them: inspect need not hold it, even when it skips its items.
    with open(big, "wb") as f:
        f.write(b"\xdd" + (1024).to_bytes(4, "big"))
        for _ in range(1024):
            f.write(one)
    for args in (["inspect", "--depth", "0"], ["inspect"], ["stats"]):
        assert peak_rss_kib([*args, big]) - base < 48 * 1024, args


def test_progress_bar_only_when_asked_or_on_a_terminal(sample):
    assert run("validate", sample, check=0).stderr == b""
    bar = run("validate", "--progress", "on", sample, check=0).stderr.decode()
    assert "100.0%" in bar


def test_json_round_trip_over_the_corpus():
    # Every valid seed of the fuzz corpus, as written and in its widest wire
    # forms, comes back from to-json | from-json as the packer's shortest form
    # of the same value, float bits included.
    import make_corpus
    import reference

    seeds = list(make_corpus.literals(os.path.dirname(__file__))) + list(make_corpus.samples())
    # Float bit patterns the corpus lacks: NaNs with sign and payload, float 32 ones.
    seeds += [b"\xcb" + bytes.fromhex(h) for h in ("fff8000000000001", "7ff4000000000000", "8000000000000000")]
    seeds += [b"\xca" + bytes.fromhex(h) for h in ("7fc00001", "ffc00000", "ff800000", "00000001")]
    data, expected = bytearray(), bytearray()
    for blob in seeds:
        try:
            end = 0
            while end < len(blob):
                end = reference.extent(blob, end)
            u = varnoth.Unpacker(strict_map_key=False, object_pairs_hook=reference.Pairs)
            u.feed(blob)
            values = list(u)
            want = b"".join(reference.pack(v) for v in values)
            wide = b"".join(reference.pack(v, choose=reference.widest) for v in values)
        except (ValueError, RecursionError, reference.Incomplete):
            continue  # not valid, or deeper than the reference recurses
        data += blob + wide
        expected += want + want
    text = run("to-json", "-", stdin=bytes(data), check=0).stdout
    assert run("from-json", "-", stdin=text, check=0).stdout == bytes(expected)


def sh(script, *args, **kwargs):
    """The command run by a shell that first does `script` to its streams."""
    return subprocess.run(
        ["sh", "-c", f'exec "$0" -m varnoth "$@" {script}', sys.executable, *map(str, args)],
        capture_output=True,
        timeout=120,
        **kwargs,
    )


@pytest.mark.parametrize(
    "args, redirect, message",
    [
        (["to-json", "{sample}"], ">&-", "stdout is closed"),
        (["to-json"], "<&-", "stdin is closed"),
        (["to-json", "{sample}"], ">/dev/full", "No space left on device"),
        (["from-json", "-"], "</dev/null >/dev/full", None),  # nothing to write: no error
        (["to-json", "{sample}", "-o", "/dev/full"], "", "No space left on device"),
        (["stats", "{sample}"], ">/dev/full", "No space left on device"),
        (["validate", "/proc/self/mem"], "", "Input/output error"),
    ],
)
def test_stream_failures_are_reported(args, redirect, message, sample):
    if not os.path.exists("/dev/full") or not os.path.exists("/proc/self/mem"):
        pytest.skip("needs Linux's /dev/full and /proc")
    proc = sh(redirect, *(a.format(sample=sample) for a in args))
    error = proc.stderr.decode()
    assert "Traceback" not in error and "Exception ignored" not in error, error
    if message is None:
        assert proc.returncode == 0 and error == ""
    else:
        assert proc.returncode == 1 and message in error, error


def test_closed_stdout_with_a_terminal_for_stderr(tmp_path):
    # What decides on the progress bar looks at both streams.
    pty = pytest.importorskip("pty")
    big = tmp_path / "big.msgpack"
    big.write_bytes(varnoth.packb(bytes(9 << 20)))
    master, slave = pty.openpty()
    try:
        proc = subprocess.run(
            ["sh", "-c", 'exec "$0" -m varnoth validate "$1" >&-', sys.executable, big],
            stderr=slave,
            timeout=120,
        )
        os.set_blocking(master, False)
        error = os.read(master, 65536).decode()
    finally:
        os.close(master)
        os.close(slave)
    assert proc.returncode == 1 and "stdout is closed" in error and "Traceback" not in error, error


@pytest.mark.parametrize("command", ["to-json", "from-json"])
def test_a_reader_that_leaves_early_fails_the_run(command, tmp_path):
    # One write larger than a pipe holds: the reader takes a little and leaves.
    data = tmp_path / "big"
    if command == "from-json":
        data.write_text(json.dumps("x" * (4 << 20)) + "\n")
    else:
        data.write_bytes(varnoth.packb("x" * (4 << 20)))
    proc = subprocess.Popen(
        [sys.executable, "-m", "varnoth", command, data], stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    assert proc.stdout.read(10).endswith(b"xxxxx")
    proc.stdout.close()
    assert proc.wait(60) == 1
    assert b"Traceback" not in proc.stderr.read()
    proc.stderr.close()


def test_to_json_escapes_the_controls_a_terminal_acts_on():
    data = varnoth.packb({"k\x9b": ["\x1b[2J", "\x9b2J", "\x7f", "\x9d0;title\x9c", "\xa0ü"]})
    text = run("to-json", "-", stdin=data, check=0).stdout.decode()
    assert not any(0x7F <= ord(c) <= 0x9F or c < " " for c in text[:-1]), text
    assert "\xa0ü" in text
    assert run("from-json", "-", stdin=text.encode(), check=0).stdout == data


@pytest.mark.parametrize("command", ["validate", "to-json", "from-json"])
def test_a_non_blocking_input_is_read_to_its_end(command):
    fcntl = pytest.importorskip("fcntl")
    termios = pytest.importorskip("termios")
    # O_NONBLOCK belongs to the open pipe, so whoever shares it may have set
    # it: a read that finds nothing yet is not the end of the input.
    data = b"[1]\n" * 20000 if command == "from-json" else varnoth.packb(list(range(1000))) * 50
    want = run(command, "-", stdin=data, check=0).stdout
    r, w = os.pipe()
    os.set_blocking(r, False)
    proc = subprocess.Popen(
        [sys.executable, "-m", "varnoth", command, "-"], stdin=r, stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    os.close(r)
    with open(w, "wb") as f:
        f.write(data[:1000])
        f.flush()
        unread = array.array("i", [1])
        while unread[0]:  # until the command has taken it and finds nothing more
            time.sleep(0.01)
            fcntl.ioctl(w, termios.FIONREAD, unread)
        time.sleep(0.2)
        f.write(data[1000:])
    out, err = proc.communicate(timeout=120)
    assert (proc.returncode, out, err) == (0, want, b"")


@pytest.mark.parametrize("encoding", ["ascii", "latin-1"])
def test_output_does_not_depend_on_the_locale(encoding):
    data = varnoth.packb({"ünï": ["☃", "\x1b[31m", "\U0001f600"]})
    utf8 = run("to-json", "-", stdin=data, check=0).stdout
    env = {"PYTHONIOENCODING": encoding}
    # JSON Lines are UTF-8, whatever the terminal takes.
    assert run("to-json", "-", stdin=data, check=0, env=env).stdout == utf8
    text = run("inspect", "-", stdin=data, check=0, env=env).stdout.decode(encoding)
    assert "\x1b" not in text and "\\x1b" in text


def test_max_buffer_size_bounds_objects_not_reads(tmp_path):
    small = varnoth.packb("x" * 20) * 5000  # 105 KB, more than one read
    for command in ("validate", "inspect", "stats", "to-json"):
        run(command, "--max-buffer-size", "64", "-", stdin=small, check=0)
    proc = run("validate", "--max-buffer-size", "64", "-", stdin=small + varnoth.packb("y" * 100), check=1)
    report = proc.stdout.decode()
    assert f"object 5000, offset {len(small)}:" in report and "64" in report
    for bad in ("0", "-1", "x"):
        proc = run("validate", "--max-buffer-size", bad, "-", check=2)
        assert b"--max-buffer-size" in proc.stderr


def test_output_through_a_symlink_replaces_its_target(tmp_path, sample):
    target = tmp_path / "real" / "out.json"
    target.parent.mkdir()
    target.write_text("old")
    link = tmp_path / "link.json"
    link.symlink_to(target)
    run("to-json", sample, "-o", link, check=0)
    assert link.is_symlink() and target.read_text().startswith('{"a":')
    assert sorted(p.name for p in target.parent.iterdir()) == ["out.json"]
    # /dev/stdout is such a link; its target may be a file or a magic link
    # that names no path. The link itself is never replaced.
    stdout = tmp_path / "stdout"
    stdout.symlink_to("/proc/self/fd/1")
    result = tmp_path / "result.json"
    with open(result, "wb") as f:
        run("to-json", sample, "-o", stdout, check=0, stdout=f)
    assert stdout.is_symlink() and result.read_text() == target.read_text()
    with open(result, "wb") as f:
        os.unlink(result)  # the magic link now names "result.json (deleted)"
        run("to-json", sample, "-o", stdout, check=0, stdout=f)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.json", "real", "sample.msgpack", "stdout"]


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="needs root to chown a link")
@pytest.mark.parametrize("owner", ["other", "me"])
def test_a_link_planted_in_a_shared_directory_is_not_followed(tmp_path, sample, owner):
    # /tmp-like: sticky and world-writable, owned by us; a link there that
    # another user owns may lead anywhere we can write.
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    target = tmp_path / "victim"
    target.write_text("keep")
    link = shared / "out.json"
    link.symlink_to(target)
    if owner == "other":
        os.lchown(link, 65534, 65534)
        proc = run("to-json", sample, "-o", link, check=1)
        assert b"not followed" in proc.stderr and target.read_text() == "keep"
    else:
        run("to-json", sample, "-o", link, check=0)
        assert target.read_text().startswith('{"a":')
    assert link.is_symlink() and sorted(p.name for p in shared.iterdir()) == ["out.json"]


def test_an_output_name_of_the_longest_length_is_written(tmp_path, sample):
    out = tmp_path / ("é" * 100 + "x" * 50 + ".json")  # 255 bytes, the most a name has
    run("to-json", sample, "-o", out, check=0)
    assert out.read_text().startswith("{") and sorted(tmp_path.iterdir()) == sorted([out, sample])


def test_replacing_an_output_keeps_its_mode(tmp_path, sample):
    out = tmp_path / "private.json"
    out.write_text("secret")
    out.chmod(0o600)
    run("to-json", sample, "-o", out, check=0)
    assert stat.S_IMODE(out.stat().st_mode) == 0o600 and out.read_text().startswith("{")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP])
def test_a_terminated_run_leaves_no_temp_file(tmp_path, sig):
    out = tmp_path / "out.json"
    proc = subprocess.Popen(
        [sys.executable, "-m", "varnoth", "to-json", "-", "-o", out],
        stdin=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    proc.stdin.write(varnoth.packb([1, 2]))  # and keep the pipe open
    proc.stdin.flush()
    deadline = time.monotonic() + 60
    while not list(tmp_path.iterdir()):
        assert time.monotonic() < deadline and proc.poll() is None
        time.sleep(0.01)
    proc.send_signal(sig)
    assert proc.wait(60) == -sig
    proc.stdin.close()
    assert b"Traceback" not in proc.stderr.read()
    proc.stderr.close()
    assert list(tmp_path.iterdir()) == []


def test_from_json_never_writes_to_a_terminal():
    pty = pytest.importorskip("pty")
    master, slave = pty.openpty()
    try:
        line = b'{"$bin": "G1sySg=="}\n'  # ESC [ 2 J: clear the screen
        for args, stdout in ([["-o", os.ttyname(slave)], None], [["-o", "/dev/stdout"], slave], [[], slave]):
            proc = run("from-json", "-", *args, stdin=line, stdout=stdout, check=1)
            assert b"refusing to write MessagePack to a terminal" in proc.stderr
        os.set_blocking(master, False)
        with pytest.raises(BlockingIOError):
            os.read(master, 100)
    finally:
        os.close(master)
        os.close(slave)


def test_file_names_are_shown_escaped(tmp_path):
    name = tmp_path / "evil\x1b]0;title\x07\x9b.msgpack"
    name.write_bytes(SAMPLE)
    report = run("validate", name, check=0).stdout.decode()
    assert "\x1b" not in report and "\x9b" not in report and "valid: 4 objects" in report
    error = run("to-json", str(name) + "\x1b[2J", check=1).stderr.decode()
    assert "\x1b" not in error and "cannot open" in error
    error = run("validate", name, name, check=2).stderr.decode()  # as a glob may give them
    assert "\x1b" not in error and "unrecognized arguments" in error
