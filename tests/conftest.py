# tests/conftest.py: shared fixtures, the reference codec on sys.path, and the check that importing the core leaves the GIL off.
import pathlib
import sys
import sysconfig

import pytest

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

# fuzz/reference.py, the plain-Python codec the tests hold varnoth to, is
# imported as `reference`. Every lane runs tests/ from a checkout (the 3.14
# lane from /src/tests), so fuzz/ is always beside it.
FUZZ_DIR = str(pathlib.Path(__file__).resolve().parent.parent / "fuzz")
if FUZZ_DIR not in sys.path:
    sys.path.append(FUZZ_DIR)


def pytest_sessionstart(session):
    import varnoth._cvarnoth  # noqa: F401

    if FREE_THREADED and sys._is_gil_enabled():
        raise pytest.UsageError(
            "importing varnoth._cvarnoth re-enabled the GIL on a free-threaded interpreter"
        )


@pytest.fixture(scope="session")
def core():
    import varnoth._cvarnoth

    return varnoth._cvarnoth


@pytest.fixture
def thread_state_dict():
    """A function returning the calling thread's state dict, where the core keeps its per-thread state."""
    ctypes = pytest.importorskip("ctypes")
    api = ctypes.PyDLL(None)
    api.PyThreadState_GetDict.argtypes = []
    api.PyThreadState_GetDict.restype = ctypes.py_object
    api.Py_IncRef.argtypes = [ctypes.py_object]

    def get_dict():
        d = api.PyThreadState_GetDict()
        api.Py_IncRef(d)  # borrowed, but ctypes takes the result as its own
        return d

    return get_dict
