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
