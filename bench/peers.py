# bench/peers.py: the serializers under test, each behind the same encode/decode/stream interface.
"""Peers.

A peer that cannot be imported on this interpreter stays in the list with the
reason, so the report shows it as missing instead of dropping it. Run as a
script (``python bench/peers.py --install LOG``) it tries to install the
pip-installable peers from binary wheels and records why each one failed.
"""

import importlib
import io
import json
import marshal
import pickle
import subprocess
import sys
import sysconfig

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
TAG = "%d.%d%s" % (sys.version_info[0], sys.version_info[1], "t" if FREE_THREADED else "")

# Why a peer is known not to install here; shown next to the import error.
_FT313 = FREE_THREADED and sys.version_info < (3, 14)
_RUST = "its sdist is a Rust build that needs crates.io, which this machine cannot reach"
KNOWN_GAPS = {
    "msgspec": "msgspec's source refuses free-threaded builds before 3.14" if _FT313 else "",
    "ormsgpack": _RUST if _FT313 else "",
    "orjson": _RUST if _FT313 else "",
}


class Peer:
    """One serializer. ``encoder()``/``decoder()`` return fresh callables (one per thread)."""

    name = ""
    module = ""
    wire = ""  # "msgpack", "json" or "python"
    json_only = False
    binary_ok = True
    # Whether the peer may be run from several threads at once on a free-threaded build.
    thread_safe = True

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
        # to pack many objects. packb() builds a Packer per call.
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


class Msgspec(Peer):
    name = "msgspec"
    module = "msgspec"
    wire = "msgpack"

    def setup(self):
        import msgspec.msgpack  # noqa: F401

    def encoder(self):
        return self.mod.msgpack.Encoder().encode

    def decoder(self):
        return self.mod.msgpack.Decoder().decode


class Ormsgpack(Peer):
    name = "ormsgpack"
    module = "ormsgpack"
    wire = "msgpack"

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


ALL = [Varnoth, Msgspec, Ormsgpack, Orjson, Pickle, Marshal, Json]
NAMES = [p.name for p in ALL]
# Installed by pip where a wheel exists; the others come with the interpreter
# (or, for the 3.14 lane, from Debian packages).
PIP_PEERS = ["msgspec", "ormsgpack", "orjson"]


def load(names=None):
    return [cls() for cls in ALL if not names or cls.name in names]


def install(log_path, find_links=None):
    """Try to install each missing pip peer from a binary wheel; record the outcome.

    With ``find_links`` pip looks only in that directory (a lane that cannot
    reach the index gets wheels downloaded for it beforehand).
    """
    outcome = {}
    for name in PIP_PEERS:
        try:
            importlib.import_module(name)
            outcome[name] = "installed"
            continue
        except ImportError:
            pass
        # Binary wheels only: an sdist build of these needs a Rust toolchain and
        # crates, or (msgspec) refuses this interpreter, and takes minutes to fail.
        r = subprocess.run(
            [sys.executable, "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
             "--only-binary", ":all:", name]
            + (["--no-index", "--find-links", find_links] if find_links else []),
            capture_output=True, text=True)
        if r.returncode == 0:
            outcome[name] = "installed"
        else:
            lines = [ln for ln in r.stderr.splitlines() if ln.startswith("ERROR")]
            why = lines[0] if lines else r.stderr.strip()[-200:]
            outcome[name] = "no binary wheel for %s (pip: %s)" % (TAG, why.replace("ERROR: ", ""))
            if KNOWN_GAPS.get(name):
                outcome[name] += "; " + KNOWN_GAPS[name]
        print("peers: %-10s %s" % (name, outcome[name]), file=sys.stderr)
    with open(log_path, "w") as f:
        json.dump({"tag": TAG, "outcome": outcome}, f, indent=1)


if __name__ == "__main__":
    if len(sys.argv) in (3, 4) and sys.argv[1] == "--install":
        install(sys.argv[2], sys.argv[3] if len(sys.argv) == 4 else None)
    else:
        for p in load():
            print("%-10s %-12s %s" % (p.name, p.version, p.missing or "ok"))
