# tests/conftest.py: shared fixtures, and the check that importing the core leaves the GIL off.
import sys
import sysconfig

import pytest

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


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
