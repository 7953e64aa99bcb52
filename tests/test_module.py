# tests/test_module.py: importing the core: identity, namespace, one interpreter per process, failed imports.
import importlib
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import varnoth
import varnoth._cvarnoth as core
import varnoth.exceptions
import varnoth.ext


def run_python(code):
    """Runs `code` in a fresh interpreter and returns the completed process."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_reimport_after_removal_gives_same_module():
    first = sys.modules.pop("varnoth._cvarnoth")
    try:
        again = importlib.import_module("varnoth._cvarnoth")
        assert again is first
    finally:
        sys.modules["varnoth._cvarnoth"] = first


def test_namespace_order_and_hidden_values():
    public = [
        n
        for n in vars(core)
        if n not in ("__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__")
    ]
    expected = ["__builtins__", "Packer", "Unpacker", "datetime", "BufferFull", "OutOfData",
                "ExtraData", "FormatError", "StackError", "default_read_extended_type",
                "unpackb", "packb", "__test__"]
    assert public == expected
    for hidden in ("ExtType", "Timestamp", "utc", "epoch"):
        assert not hasattr(core, hidden)
    assert core.__doc__ is None
    assert core.__test__ == {}
    assert core.__package__ == "varnoth"
    import builtins
    import datetime

    assert core.__builtins__ is builtins
    assert core.datetime is datetime
    for name in ("BufferFull", "OutOfData", "ExtraData", "FormatError", "StackError"):
        assert getattr(core, name) is getattr(varnoth.exceptions, name)


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="free-threaded only")
def test_gil_stays_disabled():
    proc = run_python("""
        import sys, varnoth._cvarnoth
        print(sys._is_gil_enabled())
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "False"
    assert "GIL" not in proc.stderr


def test_subinterpreter_import_refused():
    # A legacy-config interpreter shares the main one's settings, so the import
    # system lets the module's own creation step decide.
    proc = run_python("""
        import varnoth._cvarnoth
        import _interpreters
        interp = _interpreters.create("legacy")
        err = _interpreters.exec(interp, "import varnoth._cvarnoth")
        _interpreters.destroy(interp)
        print(err.type.__name__, err.msg)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == (
        "ImportError Interpreter change detected - this module can only be loaded "
        "into one interpreter per process."
    )


def test_import_fails_without_timestamp_and_next_attempt_reruns():
    proc = run_python("""
        import sys, types, importlib, traceback
        fake = types.ModuleType("varnoth.ext")
        fake.ExtType = type("ExtType", (), {})
        sys.modules["varnoth.ext"] = fake
        try:
            import varnoth
        except ImportError as exc:
            print("first:", type(exc).__name__, exc)
            names = [f.name for f in traceback.extract_tb(exc.__traceback__)]
            print("traceback has init:", "init varnoth._cvarnoth" in names)
        for name in ("varnoth.ext", "varnoth._cvarnoth", "varnoth"):
            sys.modules.pop(name, None)
        import varnoth._cvarnoth as mod
        print("second:", hasattr(mod, "StackError"), mod.__test__ == {})
    """)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("first: ImportError")
    assert "Timestamp" in lines[0]
    assert lines[1] == "traceback has init: True"
    assert lines[2] == "second: True True"


def test_core_executed_without_being_registered_registers_itself():
    # module_from_spec then exec_module, as a custom importer does: the
    # types still name a module that an import finds, the same object.
    proc = run_python("""
        import importlib.machinery, importlib.util, os, pickle, sys, types
        where = importlib.util.find_spec("varnoth").submodule_search_locations
        package = types.ModuleType("varnoth")  # the package without its __init__
        package.__path__ = list(where)
        sys.modules["varnoth"] = package
        so = next(f for f in os.listdir(where[0]) if f.startswith("_cvarnoth") and f.endswith(".so"))
        loader = importlib.machinery.ExtensionFileLoader("varnoth._cvarnoth", os.path.join(where[0], so))
        mod = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
        assert "varnoth._cvarnoth" not in sys.modules
        loader.exec_module(mod)
        print(importlib.import_module("varnoth._cvarnoth") is mod,
              pickle.loads(pickle.dumps(mod.Packer)) is mod.Packer, mod.Packer().pack([1]))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True", "True", "b'\\x91\\x01'"]


def test_ext_classes_are_captured_at_import():
    proc = run_python("""
        import varnoth.ext, varnoth._cvarnoth as core
        original = varnoth.ext.ExtType
        class Other:  # would pack as this ext value if it were the class recognised
            code, data = 5, b"\\x01"
        varnoth.ext.ExtType = Other
        ext = b"\\xd4\\x05\\x01"
        u = core.Unpacker()
        u.feed(ext)
        print(type(core.unpackb(ext)).__name__, type(u.unpack()) is original)
        print(core.Packer().pack(original(5, b"\\x01")) == ext)
        try:
            core.Packer().pack(Other())
        except TypeError as exc:
            print(exc)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "ExtType True",
        "True",
        "can not serialize 'Other' object",
    ]


def test_version_check_is_silent_on_matching_interpreter():
    proc = run_python("""
        import warnings
        warnings.simplefilter("error")
        import varnoth._cvarnoth
    """)
    assert proc.returncode == 0, proc.stderr


# -- the exception classes are looked up by name at raise time -------------------

def _unpacker_fed(data, **kwargs):
    u = core.Unpacker(**kwargs)
    u.feed(data)
    return u.unpack()


# Every raise site of the five classes: (name, call, whether the class is called
# with arguments, those arguments).
RAISE_SITES = [
    ("FormatError", lambda: core.unpackb(b"\xc1"), ()),
    ("StackError", lambda: core.unpackb(b"\x91" * 1025), ()),
    ("ExtraData", lambda: core.unpackb(b"\x01\x02"), (1, b"\x02")),
    ("FormatError", lambda: _unpacker_fed(b"\xc1"), ()),
    ("StackError", lambda: _unpacker_fed(b"\x91" * 1025), ()),
    ("OutOfData", lambda: core.Unpacker().unpack(), ("No more data to unpack.",)),
    ("BufferFull", lambda: core.Unpacker(max_buffer_size=1).feed(b"ab"), ()),
]
SITE_IDS = ["unpackb-format", "unpackb-stack", "unpackb-extra", "unpacker-format",
            "unpacker-stack", "unpacker-outofdata", "unpacker-bufferfull"]


@pytest.mark.parametrize("name, call, args", RAISE_SITES, ids=SITE_IDS)
def test_rebound_class_is_raised_with_its_arguments(monkeypatch, name, call, args):
    class Mine(Exception):
        pass

    monkeypatch.setattr(core, name, Mine)
    with pytest.raises(Mine) as info:
        call()
    assert info.value.args == args


@pytest.mark.parametrize("name, call, args", RAISE_SITES, ids=SITE_IDS)
def test_rebound_to_a_non_exception_raises_as_python_does(monkeypatch, name, call, args):
    # What `raise NAME` or `raise NAME(*args)` gives in Python code, never a
    # SystemError from the interpreter's C API.
    monkeypatch.setattr(core, name, 42)
    message = "'int' object is not callable" if args else "exceptions must derive from BaseException"
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message

    def returns_int(*a):
        return 5

    monkeypatch.setattr(core, name, returns_int if args else type("C", (Exception,), {"__new__": returns_int}))
    with pytest.raises(TypeError) as info:
        call()
    if args:
        assert str(info.value) == "exceptions must derive from BaseException"
    else:
        assert str(info.value).startswith("calling <class ")
        assert str(info.value).endswith("should have returned an instance of BaseException, not <class 'int'>")


@pytest.mark.parametrize("name, call", [(n, c) for n, c, a in RAISE_SITES if not a],
                         ids=[i for i, (n, c, a) in zip(SITE_IDS, RAISE_SITES) if not a])
def test_rebound_to_an_instance_raises_that_instance(monkeypatch, name, call):
    instance = KeyError("bound")
    monkeypatch.setattr(core, name, instance)
    with pytest.raises(KeyError) as info:
        call()
    assert info.value is instance


def test_unbound_class_falls_back_to_builtins_then_name_error(monkeypatch):
    import builtins

    class Mine(Exception):
        pass

    monkeypatch.delattr(core, "FormatError")
    with pytest.raises(NameError, match="^name 'FormatError' is not defined$"):
        core.unpackb(b"\xc1")
    monkeypatch.setattr(builtins, "FormatError", Mine, raising=False)
    with pytest.raises(Mine):
        core.unpackb(b"\xc1")


# -- a forked child and the calls of threads fork did not copy ----------------

# The other thread's call blocks in Python code (a hook, the file's read)
# until `hold` is released: (Unpacker options, data fed, the call).
LOST_CALLS = {
    "object-hook": ("object_hook=block", b"\x92\x81\xa1a\x01\x02", "U.unpack()"),
    "list-hook-iteration": ("list_hook=block", b"\x91\x91\x01", "next(U)"),
    "file-read-skip": ("file_like=File()", None, "U.skip()"),
    "file-read-bytes": ("file_like=File()", None, "U.read_bytes(5)"),
}


@pytest.mark.parametrize("options, data, call", LOST_CALLS.values(), ids=LOST_CALLS)
def test_unpacker_whose_reading_call_was_lost_to_fork_can_be_reset(options, data, call):
    """A call on another thread at the fork never ends in the child: its
    Unpacker refuses reading until __init__, which must work there."""
    proc = run_python(f"""
        import os, signal, threading, varnoth
        hold, entered = threading.Lock(), threading.Event()
        def block(obj):
            entered.set()
            with hold:
                return obj
        class File:
            def read(self, n):
                return block(b"\\x91\\x01")
        U = varnoth.Unpacker({options})
        if {data!r} is not None:
            U.feed({data!r})
        hold.acquire()
        other = threading.Thread(target=lambda: print("parent", {call}, flush=True))
        other.start()
        assert entered.wait(30)
        pid = os.fork()
        if pid == 0:
            signal.alarm(20)
            for reading in (U.unpack, U.skip, lambda: U.read_bytes(1)):
                try:
                    reading()
                except RuntimeError as exc:
                    print("refused", "forked" in str(exc))
            U.__init__()
            U.feed(b"\\x91\\x05")
            print("child", U.unpack(), U.tell(), flush=True)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        hold.release()
        other.join(30)
        print("status", os.waitstatus_to_exitcode(status))
    """)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[:4] == ["refused True"] * 3 + ["child [5] 2"]
    assert lines[4].startswith("parent ") and lines[5:] == ["status 0"]


def test_unpacker_call_of_the_forking_thread_goes_on_in_the_child():
    proc = run_python("""
        import os, signal, threading, varnoth
        busy = threading.Thread(target=threading.Event().wait, args=(30,), daemon=True)
        busy.start()  # another thread, so that the fork is a threaded one
        def hook(obj):
            pid = os.fork()
            if pid == 0:
                signal.alarm(20)
                try:
                    U.unpack()
                except RuntimeError:
                    print("nested refused", flush=True)
            else:
                _, status = os.waitpid(pid, 0)
                assert os.waitstatus_to_exitcode(status) == 0
            return (pid == 0, obj)
        U = varnoth.Unpacker(object_hook=hook)
        U.feed(b"\\x81\\xa1a\\x01")
        child, obj = U.unpack()
        U.feed(b"\\x07")
        print("child" if child else "parent", obj, U.unpack(), flush=True)
        if child:
            os._exit(0)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["nested refused", "child {'a': 1} 7", "parent {'a': 1} 7"]


# -- the memory an object owns ------------------------------------------------

BLOCK = 1 << 20


def packed_into(packer):
    packer.pack(b"x" * BLOCK)
    return packer


@pytest.mark.parametrize("base, make", [
    (core.Packer, lambda cls: cls(buf_size=BLOCK)),
    (core.Packer, lambda cls: packed_into(cls(buf_size=0, autoreset=False))),
    (core.Unpacker, lambda cls: cls(read_size=BLOCK)),
], ids=["packer", "packer-grown", "unpacker"])
@pytest.mark.parametrize("subclass", [False, True], ids=["exact", "subclass"])
def test_sizeof_counts_the_buffer(base, make, subclass):
    cls = type("Sub", (base,), {}) if subclass else base
    size = make(cls).__sizeof__()
    # The object itself (a subclass's dict and weakref slots too) and its block,
    # which grows to at most twice what it must hold.
    assert cls.__basicsize__ + BLOCK <= size < cls.__basicsize__ + 3 * BLOCK
