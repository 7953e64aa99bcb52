# bench/peers.py: the serializers under test, each behind the same encode/decode/stream interface.
"""Peers.

A peer that cannot be imported on this interpreter stays in the list with the
reason, so the report shows it as missing instead of dropping it. Run as a
script (``python bench/peers.py --install LOG``) it tries to install the
pip-installable peers from binary wheels and records why each one failed.
"""

import glob
import importlib
import io
import json
import marshal
import os
import pickle
import subprocess
import sys
import sysconfig
import tarfile
import tempfile

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
TAG = "%d.%d%s" % (sys.version_info[0], sys.version_info[1], "t" if FREE_THREADED else "")
HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, ".cache")
# The bench installs the pip peers here, never into the interpreter's own
# environment: the test lanes share those, and a peer there would change
# which tests run.
SITE = os.path.join(CACHE, "site-" + TAG)
if os.path.isdir(SITE) and SITE not in sys.path:
    sys.path.insert(0, SITE)

# Why a peer is known not to install here; shown next to the import error.
_FT313 = FREE_THREADED and sys.version_info < (3, 14)
_RUST = "its sdist is a Rust build that needs crates.io, which this machine cannot reach"
KNOWN_GAPS = {
    "msgspec": "msgspec's source refuses free-threaded builds before 3.14, and the bench's "
               "patched build of it failed" if _FT313 else "",
    "ormsgpack": _RUST if _FT313 else "",
    "orjson": _RUST if _FT313 else "",
}

# msgspec's C source stops free-threaded builds before 3.14 with an #error;
# the code behind it needs only CPython's free-threaded object layout, which
# 3.13t has too. The bench relaxes that guard and nothing else: the #error
# goes, and the static objects' header initialiser that the guard protects
# is used for free-threaded 3.13 as for 3.14 (3.13 has no
# _Py_STATICALLY_ALLOCATED_FLAG; 0 is the flag word 3.13 itself uses).
MSGSPEC_FT_PATCH = (
    "src/msgspec/_core.c",
    '#if defined(Py_GIL_DISABLED) && !PY314_PLUS\n'
    '#error "Py_GIL_DISABLED is only supported in Python 3.14+"\n'
    '#endif\n\n#if PY314_PLUS\n#ifdef Py_GIL_DISABLED\n',
    '#if defined(Py_GIL_DISABLED) && !PY314_PLUS\n'
    '#define _Py_STATICALLY_ALLOCATED_FLAG 0\n'
    '#endif\n\n#if PY314_PLUS || defined(Py_GIL_DISABLED)\n#ifdef Py_GIL_DISABLED\n',
)
PATCHED_NOTE = "bench-patched-build.txt"


class Peer:
    """One serializer. ``encoder()``/``decoder()`` return fresh callables (one per thread)."""

    name = ""
    module = ""
    wire = ""  # "msgpack", "json" or "python"
    json_only = False
    binary_ok = True
    # Whether the peer may be run from several threads at once on a free-threaded build.
    thread_safe = True
    # "objects": encoder and decoder objects made once and reused (the
    # default); "functions": the module's one-call functions. A peer whose
    # only interface is its functions is in both races.
    api = "objects"

    def __init__(self):
        self.missing = None
        self.encode_missing = None
        self.decode_missing = None
        self.stream_missing = None
        self.version = ""
        try:
            self.mod = importlib.import_module(self.module)
        except ImportError as e:
            self.mod = None
            self.missing = "not installed for %s (%s)" % (TAG, e.__class__.__name__)
            gap = KNOWN_GAPS.get(self.name)
            if gap:
                self.missing += ": " + gap
            return
        self.version = str(getattr(self.mod, "__version__", "") or _dist_version(self.name))
        self.setup()

    def setup(self):
        pass

    def supports(self, workload):
        """None if the peer can carry the workload, else the reason it cannot."""
        if self.json_only and not workload.json_ok:
            return "not JSON-able"
        if not self.binary_ok and not workload.json_ok:
            return "no bytes type"
        if workload.kind == "stream" and self.stream_missing:
            return self.stream_missing
        return None

    # Streams: consecutive messages. The default framing hands the decoder the
    # message boundaries for free; peers with a real stream reader override it.
    framed_stream = True

    def stream_encode(self, items):
        enc = self.encoder()
        return b"".join([enc(x) for x in items])

    def stream_decoder(self, items):
        """Return (data, run) where run() decodes the whole stream into a list."""
        enc = self.encoder()
        frames = [enc(x) for x in items]
        dec = self.decoder()

        def run():
            return [dec(f) for f in frames]

        return b"".join(frames), run


def _dist_version(name):
    try:
        import importlib.metadata as md

        return md.version(name)
    except Exception:
        return ""


class Varnoth(Peer):
    name = "varnoth"
    module = "varnoth"
    wire = "msgpack"
    framed_stream = False

    def setup(self):
        m = self.mod
        if not hasattr(m, "Packer"):
            self.encode_missing = "Packer not in this build"
        if not hasattr(m, "unpackb"):
            self.decode_missing = "unpackb not in this build"
        if not hasattr(m, "Unpacker") or not hasattr(m, "Packer"):
            self.stream_missing = "Unpacker not in this build"
        if self.encode_missing and self.decode_missing:
            self.missing = "neither Packer nor unpackb in this build"

    def encoder(self):
        # One Packer reused across calls, as msgspec's Encoder is: the usual way
        # to pack many objects. packb() is the "functions" race (VarnothFn).
        return self.mod.Packer().pack

    def decoder(self):
        return self.mod.unpackb

    def stream_decoder(self, items):
        from workloads import CHUNK

        data = self.stream_encode(items)
        chunks = [data[i : i + CHUNK] for i in range(0, len(data), CHUNK)]
        Unpacker = self.mod.Unpacker

        def run():
            up = Unpacker()
            out = []
            for c in chunks:
                up.feed(c)
                out.extend(up)
            return out

        return data, run


class VarnothFn(Varnoth):
    """``packb``/``unpackb``, one call per message, as most code calls them."""

    name = "varnoth-fn"
    api = "functions"
    framed_stream = True
    stream_decoder = Peer.stream_decoder

    def encoder(self):
        return self.mod.packb


class Msgspec(Peer):
    name = "msgspec"
    module = "msgspec"
    wire = "msgpack"

    def setup(self):
        import msgspec.msgpack  # noqa: F401

        note = os.path.join(os.path.dirname(os.path.dirname(self.mod.__file__)), PATCHED_NOTE)
        if os.path.exists(note):
            with open(note) as f:
                self.version += " (%s)" % f.read().strip()

    def encoder(self):
        return self.mod.msgpack.Encoder().encode

    def decoder(self):
        return self.mod.msgpack.Decoder().decode


class MsgspecFn(Msgspec):
    name = "msgspec-fn"
    api = "functions"

    def encoder(self):
        return self.mod.msgpack.encode

    def decoder(self):
        return self.mod.msgpack.decode


class Ormsgpack(Peer):
    name = "ormsgpack"
    module = "ormsgpack"
    wire = "msgpack"
    api = "both"

    def encoder(self):
        return self.mod.packb

    def decoder(self):
        return self.mod.unpackb


class Orjson(Peer):
    name = "orjson"
    module = "orjson"
    wire = "json"
    json_only = True

    def encoder(self):
        return self.mod.dumps

    def decoder(self):
        return self.mod.loads

    framed_stream = False

    def stream_encode(self, items):
        d = self.mod.dumps
        return b"\n".join([d(x) for x in items])

    def stream_decoder(self, items):
        data = self.stream_encode(items)
        loads = self.mod.loads

        def run():
            return [loads(line) for line in data.split(b"\n")]

        return data, run


class Pickle(Peer):
    name = "pickle"
    module = "pickle"
    wire = "python"
    framed_stream = False

    def setup(self):
        self.version = "protocol 5"

    def encoder(self):
        dumps = pickle.dumps
        return lambda o: dumps(o, 5)

    def decoder(self):
        return pickle.loads

    def stream_decoder(self, items):
        data = self.stream_encode(items)
        n = len(data)

        def run():
            f = io.BytesIO(data)
            u = pickle.Unpickler(f)
            out = []
            while f.tell() < n:
                out.append(u.load())
            return out

        return data, run


class Marshal(Peer):
    name = "marshal"
    module = "marshal"
    wire = "python"
    framed_stream = False

    def setup(self):
        self.version = "format %d" % marshal.version

    def encoder(self):
        return marshal.dumps

    def decoder(self):
        return marshal.loads

    def stream_decoder(self, items):
        data = self.stream_encode(items)
        n = len(data)

        def run():
            f = io.BytesIO(data)
            load = marshal.load
            out = []
            while f.tell() < n:
                out.append(load(f))
            return out

        return data, run


class Json(Peer):
    name = "json"
    module = "json"
    wire = "json"
    json_only = True
    framed_stream = False

    def setup(self):
        self.version = "stdlib"

    def encoder(self):
        return json.dumps

    def decoder(self):
        return json.loads

    def stream_encode(self, items):
        d = json.dumps
        return "\n".join([d(x) for x in items]).encode()

    def stream_decoder(self, items):
        data = self.stream_encode(items)
        loads = json.loads

        def run():
            return [loads(line) for line in data.split(b"\n")]

        return data, run


ALL = [Varnoth, VarnothFn, Msgspec, MsgspecFn, Ormsgpack, Orjson, Pickle, Marshal, Json]
NAMES = [p.name for p in ALL]
# Installed by pip where a wheel exists; the others come with the interpreter
# (or, for the 3.14 lane, from Debian packages).
PIP_PEERS = ["msgspec", "ormsgpack", "orjson"]


def load(names=None):
    return [cls() for cls in ALL if not names or cls.name in names]


def install(log_path, find_links=None):
    """Try to install each missing pip peer into ``SITE`` from a binary wheel; record the outcome.

    With ``find_links`` pip looks only in that directory (a lane that cannot
    reach the index gets wheels downloaded for it beforehand). On 3.13t,
    where msgspec publishes no wheel, msgspec is built from its sdist with
    MSGSPEC_FT_PATCH.
    """
    outcome = {}
    os.makedirs(SITE, exist_ok=True)
    if SITE not in sys.path:
        sys.path.insert(0, SITE)
    for name in PIP_PEERS:
        try:
            importlib.import_module(name)
            outcome[name] = "installed"
            continue
        except ImportError:
            pass
        # Binary wheels only: an sdist build of these needs a Rust toolchain and
        # crates, or (msgspec) refuses this interpreter, and takes minutes to fail.
        r = _pip(["install", "--target", SITE, "--only-binary", ":all:", "--no-deps", name]
                 + (["--no-index", "--find-links", find_links] if find_links else []))
        if r.returncode == 0:
            outcome[name] = "installed"
        else:
            lines = [ln for ln in r.stderr.splitlines() if ln.startswith("ERROR")]
            why = lines[0] if lines else r.stderr.strip()[-200:]
            outcome[name] = "no binary wheel for %s (pip: %s)" % (TAG, why.replace("ERROR: ", ""))
            if name == "msgspec" and _FT313 and not find_links:
                built = build_msgspec_ft()
                if built is None:
                    outcome[name] = "installed"
                    print("peers: msgspec    built from its sdist, version guard relaxed",
                          file=sys.stderr)
                    continue
                outcome[name] += "; " + built
            elif KNOWN_GAPS.get(name):
                outcome[name] += "; " + KNOWN_GAPS[name]
        print("peers: %-10s %s" % (name, outcome[name]), file=sys.stderr)
    with open(log_path, "w") as f:
        json.dump({"tag": TAG, "outcome": outcome}, f, indent=1)


def _pip(args):
    return subprocess.run([sys.executable, "-m", "pip", "--quiet", "--disable-pip-version-check"] + args,
                          capture_output=True, text=True)


def _pip_error(r):
    lines = [ln for ln in r.stderr.splitlines() if ln.startswith("ERROR") or "error:" in ln]
    why = (lines[0] if lines else r.stderr.strip()[-200:]).replace("ERROR: ", "")
    # The reason goes into committed reports: no paths of this machine.
    return why.replace(CACHE, "bench/.cache").replace(sys.prefix, "<env>")


def build_msgspec_ft():
    """Build msgspec's sdist for this free-threaded 3.13 and install it into SITE.

    Returns None on success, else why it failed. The wheel is kept in the
    bench's cache, so later runs only install it.
    """
    wheels = os.path.join(CACHE, "msgspec-" + TAG)
    os.makedirs(wheels, exist_ok=True)
    have = sorted(glob.glob(os.path.join(wheels, "msgspec-*.whl")))
    if not have:
        with tempfile.TemporaryDirectory(prefix="msgspec-sdist-", dir=CACHE) as tmp:
            r = _pip(["download", "--no-binary", ":all:", "--no-deps", "-d", tmp, "msgspec"])
            sdists = glob.glob(os.path.join(tmp, "msgspec-*.tar.gz"))
            if r.returncode != 0 or not sdists:
                return "its sdist could not be downloaded (pip: %s)" % _pip_error(r)
            with tarfile.open(sdists[0]) as tf:
                tf.extractall(tmp, filter="data")
            src = sdists[0][: -len(".tar.gz")]
            path, old, new = MSGSPEC_FT_PATCH
            with open(os.path.join(src, path)) as f:
                text = f.read()
            if text.count(old) != 1:
                return "its sdist (%s) no longer has the version guard the bench relaxes" % (
                    os.path.basename(src))
            with open(os.path.join(src, path), "w") as f:
                f.write(text.replace(old, new))
            # The interpreter's own compiler settings (sysconfig), as for any extension.
            r = _pip(["wheel", "--no-deps", "-w", wheels, src])
            if r.returncode != 0:
                return "the patched sdist did not build (%s)" % _pip_error(r)
        have = sorted(glob.glob(os.path.join(wheels, "msgspec-*.whl")))
    r = _pip(["install", "--target", SITE, "--no-deps", "--upgrade", have[-1]])
    if r.returncode != 0:
        return "the patched build did not install (%s)" % _pip_error(r)
    with open(os.path.join(SITE, PATCHED_NOTE), "w") as f:
        f.write("built here from its sdist for %s, free-threading version guard relaxed" % TAG)
    importlib.invalidate_caches()
    return None


if __name__ == "__main__":
    if len(sys.argv) in (3, 4) and sys.argv[1] == "--install":
        install(sys.argv[2], sys.argv[3] if len(sys.argv) == 4 else None)
    else:
        for p in load():
            print("%-10s %-12s %s" % (p.name, p.version, p.missing or "ok"))
