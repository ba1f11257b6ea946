"""Two threads, each with a session of its own, each writing once while the
service double holds its first answer back for a second: the time both
writes take together, beside the same two writes one after the other. With
the interpreter lock released while a call waits for the service, together
is close to one wait; held, it is the sum of both.

    PYTHONPATH=build/dev/python/binding .venv/bin/python bench/python/threads.py [--delay-ms N]

Needs only the module and the service double (no peer packages).
"""

import argparse
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "service_double"))

from driver import ServiceDouble, fault  # noqa: E402

DOMAIN = "dm-BenchDomain"
WRITE = "bench-write"


def write(session):
    from virelantix_engine import PyColumnDefinition, PyDataElement
    session.encapsulate([PyColumnDefinition("c", [], False)], [[PyDataElement(b"cell", [])]],
                        WRITE, None, [], "bench")


def timed(double, sessions, delay_ms, together):
    """Seconds for one write per session, each with one delayed answer."""
    double.script([fault("domain_create_capsule", {"delay_ms": delay_ms, "default": True},
                         times=len(sessions))])
    start = time.perf_counter()
    if together:
        threads = [threading.Thread(target=write, args=(s,)) for s in sessions]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    else:
        for s in sessions:
            write(s)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay-ms", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    with ServiceDouble() as double:
        double.set_write_context(WRITE, {"requiredHooks": []})
        os.environ.update(double.environment(), NO_PROXY="127.0.0.1")
        from virelantix_engine import PySession
        sessions = [PySession(DOMAIN), PySession(DOMAIN)]
        for s in sessions:  # warm: token and connection in place
            write(s)
        together = min(timed(double, sessions, args.delay_ms, True) for _ in range(args.repeat))
        apart = min(timed(double, sessions, args.delay_ms, False) for _ in range(args.repeat))
    print("two sessions, one write each, one answer of each delayed %d ms (best of %d)"
          % (args.delay_ms, args.repeat))
    print("  two threads together: %.3f s" % together)
    print("  one after the other:  %.3f s" % apart)
    print("  together / one wait:  %.2f" % (together / (args.delay_ms / 1000.0)))


if __name__ == "__main__":
    main()
