import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                "service_double"))

from driver import ServiceDouble  # noqa: E402


@pytest.fixture(scope="session")
def service_double():
    """One service double for the whole run, in its own process, so that it
    never shares the tests' interpreter (whose main thread the tests
    interrupt, and which they fork)."""
    with ServiceDouble() as d:
        yield d


# The contexts that the `double` fixture sets up.
WRITE = "w"
READ = "r"


@pytest.fixture
def double(service_double, monkeypatch):
    """The shared double, reset, with a write context "w" that requires no
    hook and a read context "r" under the demo policy, and this process's
    environment pointed at it."""
    service_double.reset()
    service_double.set_write_context(WRITE, {"requiredHooks": []})
    service_double.set_read_context(READ, {}, policy_path="demo.wasm")
    for name, value in service_double.environment().items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("no_proxy", "127.0.0.1")
    return service_double
