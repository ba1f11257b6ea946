"""Ctrl-C latency and progress timeline of each long call on a table of
1,000,000 rows x 6 columns (every cell with one span tag): the list and
Arrow writes (to a file), open, the list reads, the Arrow read, and a
service call that the service double holds back for 20 s.

For each call it prints, from one uninterrupted run with a progress
callable: the call's time, when the first and the last progress report came
(the last is (total, total)), the longest gap between two reports, and how
long the call went on after its last report. Then, for runs interrupted by
SIGINT (sent to this process by a child process) at 25 %, 50 % and 75 % of
that time: how long after the signal KeyboardInterrupt reached the caller
("ended": the call was over first), marking an interrupted write that left
its file behind.

    PYTHONPATH=build/dev/python/binding .venv/bin/python bench/python/interrupt.py [--rows N]

Needs the module, the service double and pyarrow. Run `uptime` beside it:
the figures move with the machine's load.
"""

import argparse
import gc
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "service_double"))

from driver import ServiceDouble, fault  # noqa: E402

DOMAIN = "dm-BenchDomain"
WRITE = "bench-write"
READ = "bench-read"
COLUMNS = 6
HOLD_MS = 20_000
# Time a child interpreter is given to start before the call begins.
STARTUP = 0.5


class Timeline:
    """A progress callable that keeps (seconds since start, done, total)."""

    def __init__(self):
        self.start = time.perf_counter()
        self.reports = []

    def __call__(self, done, total):
        self.reports.append((time.perf_counter() - self.start, done, total))


def timeline_figures(name, seconds, timeline):
    r = timeline.reports
    if not r:
        print("  %-24s %6.2f s  (no progress argument)" % (name, seconds))
        return
    gaps = [b[0] - a[0] for a, b in zip(r, r[1:])] or [0.0]
    last = r[-1]
    assert last[1] == last[2], last
    print("  %-24s %6.2f s  reports %4d  first %5.2f s  last (%d, %d) at %6.2f s  "
          "longest gap %5.2f s  after last %5.3f s"
          % (name, seconds, len(r), r[0][0], last[1], last[2], last[0], max(gaps),
             seconds - last[0]))


# A child that waits until a CLOCK_MONOTONIC instant (shared by every
# process of the machine), sends SIGINT to a process and prints when it did.
# A child, not a thread of this process: a thread needs the interpreter lock
# to send anything, and a call that holds the lock would hold the signal
# back with it, which a real Ctrl-C (sent by the terminal) never is.
SENDER = """
import os, signal, sys, time
at, pid = float(sys.argv[1]), int(sys.argv[2])
while time.monotonic() < at:
    time.sleep(min(0.001, max(at - time.monotonic(), 0)))
os.kill(pid, signal.SIGINT)
print(time.monotonic(), flush=True)
"""


def interrupted(call, after):
    """Seconds from SIGINT (sent `after` seconds into `call`) to
    KeyboardInterrupt in the caller; None when the call ended first (a
    signal that comes after that is ignored)."""
    armed = [True]

    def handler(signum, frame):
        if armed[0]:
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, handler)
    # The child starts first; the call starts once it has had time to.
    at = time.monotonic() + STARTUP + after
    sender = subprocess.Popen([sys.executable, "-c", SENDER, repr(at), str(os.getpid())],
                              stdout=subprocess.PIPE, text=True)
    while time.monotonic() < at - after:
        time.sleep(0.001)
    caught = None
    try:
        call()
        armed[0] = False
    except KeyboardInterrupt:
        caught = time.monotonic()
        armed[0] = False
    finally:
        sent = float(sender.communicate()[0])
        signal.signal(signal.SIGINT, previous)
    return None if caught is None else caught - sent


def table(rows):
    from virelantix_engine import PyColumnDefinition, PyDataElement, PySpanTag, PyTag
    columns = [PyColumnDefinition("c%d" % c, [], False) for c in range(COLUMNS)]
    tag = PySpanTag(PyTag("kind", 1, "word", "bench", (1, 0, 0)), 0, 4)
    data = [[PyDataElement(b"w%03d-%07d" % (c, r), [tag]) for c in range(COLUMNS)]
            for r in range(rows)]
    return columns, data


def arrow_table(rows):
    import pyarrow as pa
    return pa.table({"c%d" % c: pa.array(["w%03d-%07d" % (c, r) for r in range(rows)])
                     for c in range(COLUMNS)})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    args = parser.parse_args()
    with ServiceDouble() as double, tempfile.TemporaryDirectory() as folder:
        double.set_write_context(WRITE, {"requiredHooks": []})
        double.set_read_context(READ, {}, policy_path="demo.wasm")
        os.environ.update(double.environment(), NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")
        from virelantix_engine import PySession
        session = PySession(DOMAIN)

        started = time.perf_counter()
        columns, data = table(args.rows)
        arrow = arrow_table(args.rows)
        print("table of %d x %d cells made in %.1f s" % (args.rows, COLUMNS,
                                                          time.perf_counter() - started))
        bundle, _ = session.encapsulate(columns, data, WRITE, None, [], "bench")
        capsule, _ = session.open_capsule(None, bundle, READ)
        small, _ = session.encapsulate(columns[:1], [data[0][:1]], WRITE, None, [], "small")
        path = os.path.join(folder, "bundle.bin")

        def no_file():
            if os.path.exists(path):
                os.remove(path)

        calls = [
            ("encapsulate (file)",
             lambda p: session.encapsulate(columns, data, WRITE, path, [], "x", progress=p)),
            ("encapsulate_arrow (file)",
             lambda p: session.encapsulate_arrow(arrow, WRITE, path=path, progress=p)),
            ("open_capsule", None),
            ("read_all", lambda p: capsule.read_all({}, progress=p)),
            ("read_all_with_tags", lambda p: capsule.read_all_with_tags({}, progress=p)),
            ("read_arrow", lambda p: capsule.read_arrow({}, progress=p)),
        ]
        print("progress timeline (one run each, from the call's start):")
        durations = {}
        for name, call in calls:
            no_file()
            gc.collect()
            timeline = Timeline()
            result = session.open_capsule(None, bundle, READ) if call is None else call(timeline)
            seconds = time.perf_counter() - timeline.start
            del result
            durations[name] = seconds
            timeline_figures(name, seconds, timeline)

        print("Ctrl-C latency (SIGINT at 25 / 50 / 75 % of the call's time):")
        for name, call in calls:
            shown = []
            for share in (0.25, 0.5, 0.75):
                no_file()
                gc.collect()
                if call is None:
                    run = lambda: session.open_capsule(None, bundle, READ)  # noqa: E731
                else:
                    run = lambda: call(None)  # noqa: E731
                latency = interrupted(run, durations[name] * share)
                if latency is None:
                    shown.append("  ended")
                else:
                    # An interrupted write must leave no file.
                    shown.append("%6.3f s%s" % (latency, " (file left!)" if os.path.exists(path)
                                                else ""))
            print("  %-24s %s" % (name, "  ".join(shown)))

        print("a service call held back %d s (SIGINT after 1 s):" % (HOLD_MS // 1000))
        held = [
            ("domain_open_capsule", lambda: session.open_capsule(None, small, READ)),
            ("domain_create_capsule",
             lambda: session.encapsulate(columns[:1], [data[0][:1]], WRITE, path, [], "x")),
        ]
        for operation, run in held:
            no_file()
            double.script([fault(operation, {"delay_ms": HOLD_MS, "default": True})])
            latency = interrupted(run, 1.0)
            print("  %-24s %s%s" % (operation, "%6.3f s" % latency if latency else "ended",
                                   " (file left!)" if os.path.exists(path) else ""))


if __name__ == "__main__":
    main()
