"""The `progress` callable of encapsulate, read_all, read_all_with_tags and
the Arrow methods against the service double: what it is given, when, on which thread, and
what an exception that it raises does to the call."""

import gc
import inspect
import os
import signal
import threading
import time

import pytest

from driver import required_hook
from virelantix_engine import PyColumnDefinition, PyDataElement, PySession, PySessionCapsule

DOMAIN = "dm-TestDomain1"
WRITE = "w"
READ = "r"
COLUMNS = [PyColumnDefinition("name"), PyColumnDefinition("city")]
# Rows that a read decides between two reports (the session's batch).
READ_BATCH = 1024
# Rows of a list read's result built between two looks at progress and signals.
BUILD_STEP = 256
# How long every report is due after the one before, at the longest.
INTERVAL = 0.2


@pytest.fixture
def session(double):
    return PySession(DOMAIN)


def table(n):
    return [[PyDataElement(b"Ann %d" % i), PyDataElement(b"Lyon")] for i in range(n)]


class Recorder:
    """A progress callable that records its calls and their threads; with
    `pause` it sleeps longer than the reporting interval, so that every
    report of the session is due when it comes."""

    def __init__(self, pause=0.0, fail_at=None):
        self.calls, self.threads = [], set()
        self.pause, self.fail_at = pause, fail_at

    def __call__(self, done, total):
        self.calls.append((done, total))
        self.threads.add(threading.get_ident())
        if self.fail_at is not None and self.fail_at(done, total):
            raise Stop(done, total)
        time.sleep(self.pause)

    def check(self, total):
        """The rules every run keeps."""
        assert self.calls and self.calls[-1] == (total, total)
        assert self.calls.count((total, total)) == 1
        assert all(t == total for _, t in self.calls)
        done = [d for d, _ in self.calls]
        assert done == sorted(done) and len(set(self.calls)) == len(self.calls)
        assert self.threads == {threading.get_ident()}


class Stop(Exception):
    pass


CALLS = {
    "encapsulate to bytes": lambda s, b, tmp, p: s.encapsulate(COLUMNS, table(3000), WRITE,
                                                               progress=p),
    "encapsulate to a file": lambda s, b, tmp, p: s.encapsulate(
        COLUMNS, table(3000), WRITE, tmp / "out.bundle", progress=p),
    "read_all": lambda s, b, tmp, p: s.open_capsule(None, b, READ)[0].read_all(progress=p),
    "read_all_with_tags": lambda s, b, tmp, p: s.open_capsule(None, b, READ)[0]
    .read_all_with_tags({}, progress=p),
    "read_arrow": lambda s, b, tmp, p: s.open_capsule(None, b, READ)[0]
    .read_arrow({}, progress=p),
    # Pulled to the end by pyarrow, on this thread.
    "read_arrow_stream": lambda s, b, tmp, p: s.open_capsule(None, b, READ)[0]
    .read_arrow_stream({}, progress=p)[0].read_all(),
}
# What each read returns its rows in.
READ_ROWS = {"read_all": 2, "read_all_with_tags": 3, "read_arrow": 0}


@pytest.mark.parametrize("call", CALLS)
def test_reports_are_monotone_from_the_calling_thread_and_end_with_the_total(
        session, tmp_path, call):
    bundle, _ = session.encapsulate(COLUMNS, table(3000), WRITE)
    plain = Recorder()
    started = time.monotonic()
    result = CALLS[call](session, bundle, tmp_path, plain)
    elapsed = time.monotonic() - started
    plain.check(3000)
    # At most a few times a second: the first, the last, one per interval.
    assert len(plain.calls) <= 2 + elapsed / INTERVAL + 1
    if call.startswith("read"):  # the same result as without a callable
        assert result == CALLS[call](session, bundle, tmp_path, None)


def test_a_read_reports_each_batch_of_rows_when_due(session):
    bundle, _ = session.encapsulate(COLUMNS, table(5000), WRITE)
    capsule, _ = session.open_capsule(None, bundle, READ)
    slow = Recorder(pause=INTERVAL + 0.05)
    capsule.read_all(progress=slow)
    slow.check(5000)
    # The decisions make the first half of the rows' progress, the lists
    # built from them (BUILD_STEP rows at a time) the second.
    assert slow.calls == [(0, 5000)] + [((k * READ_BATCH - 1) // 2, 5000) for k in range(1, 5)] + [
        (2500, 5000)] + [(2500 + r // 2, 5000) for r in range(BUILD_STEP, 5000, BUILD_STEP)] + [
        (5000, 5000)]


LIST_READS = ["read_all", "read_all_with_tags"]


@pytest.mark.parametrize("method", LIST_READS)
def test_a_list_read_ends_its_progress_once_its_lists_are_built(session, method):
    """The lists are built with the collector paused (each container object
    built would otherwise count towards its next pass, and every pass walks
    all of them): the last report comes from inside the build, and the
    reports before it cover the build too."""
    bundle, _ = session.encapsulate(COLUMNS, table(3000), WRITE)
    capsule, _ = session.open_capsule(None, bundle, READ)
    seen = []
    slow = Recorder(pause=INTERVAL + 0.05)
    getattr(capsule, method)(progress=lambda d, t: seen.append(gc.isenabled()) or slow(d, t))
    slow.check(3000)
    assert seen[-1] is False and gc.isenabled()
    building = [d for (d, _), on in zip(slow.calls, seen) if not on]
    assert len(building) > 2 and building[0] >= 1500


@pytest.mark.parametrize("enabled", [True, False], ids=["collector on", "collector off"])
@pytest.mark.parametrize("method", LIST_READS)
def test_a_list_read_leaves_the_collector_as_it_found_it(session, method, enabled):
    bundle, _ = session.encapsulate(COLUMNS, table(3000), WRITE)
    capsule, _ = session.open_capsule(None, bundle, READ)
    try:
        gc.enable() if enabled else gc.disable()
        assert len(getattr(capsule, method)()[READ_ROWS[method]]) == 3000
        assert gc.isenabled() == enabled
        # Stopped in the middle of the build, by the callable.
        with pytest.raises(Stop):
            getattr(capsule, method)(progress=Recorder(pause=INTERVAL + 0.05,
                                                       fail_at=lambda d, t: 1500 < d < t))
        assert gc.isenabled() == enabled
    finally:
        gc.enable()


@pytest.mark.parametrize("method", LIST_READS)
def test_a_signal_stops_the_build_of_a_list_read(session, method):
    """A signal handler that raises while the lists are built (the collector
    is paused only then) stops the read with its exception, with no progress
    callable to carry it."""
    bundle, _ = session.encapsulate(COLUMNS, table(20_000), WRITE)
    capsule, _ = session.open_capsule(None, bundle, READ)
    ran = []

    def handler(signum, frame):
        ran.append(gc.isenabled())
        if not gc.isenabled():
            signal.setitimer(signal.ITIMER_REAL, 0)
            raise Stop()

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        with pytest.raises(Stop):
            getattr(capsule, method)()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # An alarm already due when the timer was stopped may still run the
    # handler once after the call, with the collector back on.
    assert gc.isenabled() and False in ran


def test_a_write_reports_each_batch_of_a_hook_when_due(session, double):
    # A hook is called in batches of 10,000 rows; two hooks share the rows.
    double.set_write_context(WRITE, {"requiredHooks": [required_hook("a"), required_hook("b")]})
    double.set_hook("a", words={"Ann": {"name": "person"}})
    double.set_hook("b", words={"Lyon": {"name": "city"}})
    slow = Recorder(pause=INTERVAL + 0.05)
    session.encapsulate(COLUMNS, table(25000), WRITE, progress=slow)
    slow.check(25000)
    # Hook "a" covers the first half of the rows, "b" the second.
    assert slow.calls == [(0, 25000), (5000, 25000), (10000, 25000), (12500, 25000),
                          (17500, 25000), (22500, 25000), (25000, 25000)]


def test_every_capsule_of_a_write_over_peer_domains_reports(session, double):
    double.set_peers({"north": "dm-NorthPeer11", "south": "dm-SouthPeer11"})
    rows = [[PyDataElement(b"Ann"), PyDataElement(b"north" if i < 3 else b"south")]
            for i in range(7)]
    slow = Recorder(pause=INTERVAL + 0.05)
    session.encapsulate(COLUMNS, rows, WRITE, subdomain_from="city", progress=slow)
    slow.check(7)
    assert slow.calls == [(0, 7), (3, 7), (7, 7)]


def test_an_empty_table_reports_zero_of_zero(session):
    recorder = Recorder()
    bundle, _ = session.encapsulate(COLUMNS, [], WRITE, progress=recorder)
    assert recorder.calls == [(0, 0)]
    capsule, _ = session.open_capsule(None, bundle, READ)
    recorder = Recorder()
    capsule.read_all(progress=recorder)
    assert recorder.calls == [(0, 0)]


# When the callable raises: at its first call, or at the last, (total, total).
FAIL_AT = {"first": lambda done, total: True, "last": lambda done, total: done == total}


@pytest.mark.parametrize("when", FAIL_AT)
def test_an_exception_from_the_callable_stops_a_write_to_a_file(session, tmp_path, when):
    target = tmp_path / "out.bundle"
    target.write_bytes(b"what was there")
    with pytest.raises(Stop):
        session.encapsulate(COLUMNS, table(3000), WRITE, target,
                            progress=Recorder(fail_at=FAIL_AT[when]))
    # Nothing half written: the old file as it was, no temporary file left.
    assert target.read_bytes() == b"what was there"
    assert os.listdir(tmp_path) == ["out.bundle"]
    # The session serves the next call.
    session.encapsulate(COLUMNS, table(2), WRITE, target)
    assert target.read_bytes() != b"what was there"


@pytest.mark.parametrize("when", FAIL_AT)
@pytest.mark.parametrize("method", READ_ROWS)
def test_an_exception_from_the_callable_stops_a_read(session, double, when, method):
    bundle, _ = session.encapsulate(COLUMNS, table(3000), WRITE)
    capsule, _ = session.open_capsule(None, bundle, READ)
    logged = len(double.access_log())
    with pytest.raises(Stop) as stopped:
        getattr(capsule, method)(progress=Recorder(fail_at=FAIL_AT[when]))
    assert stopped.value.args == ((0, 3000) if when == "first" else (3000, 3000))
    # Stopped before any row was decided, the read logged nothing.
    if when == "first":
        assert len(double.access_log()) == logged
    # The object stays readable.
    assert len(getattr(capsule, method)()[READ_ROWS[method]]) == 3000


def test_an_exception_from_the_callable_stops_a_write_to_bytes(session):
    with pytest.raises(Stop):
        session.encapsulate(COLUMNS, table(10), WRITE,
                            progress=Recorder(fail_at=FAIL_AT["last"]))


@pytest.mark.parametrize("call", CALLS)
def test_a_progress_that_is_not_callable_is_refused_before_the_service(session, double,
                                                                       tmp_path, call):
    bundle, _ = session.encapsulate(COLUMNS, table(1), WRITE)
    if call.startswith("read"):
        capsule, _ = session.open_capsule(None, bundle, READ)
    before = len(double.requests())
    with pytest.raises(TypeError) as refused:
        if call.startswith("read"):
            getattr(capsule, call)({}, progress=5)
        else:
            session.encapsulate(COLUMNS, table(1), WRITE, progress=5)
    assert str(refused.value) == "argument 'progress': 'int' object is not callable"
    assert len(double.requests()) == before


def test_tqdm_in_one_line(session):
    tqdm = pytest.importorskip("tqdm").tqdm
    bundle, _ = session.encapsulate(COLUMNS, table(3000), WRITE)
    capsule, _ = session.open_capsule(None, bundle, READ)
    # The README's line.
    with open(os.devnull, "w") as quiet, tqdm(unit="row", file=quiet) as bar:
        capsule.read_all(
            progress=lambda done, total: setattr(bar, "total", total) or bar.update(done - bar.n))
        assert (bar.n, bar.total) == (3000, 3000)


def test_progress_is_keyword_only(session):
    bundle, _ = session.encapsulate(COLUMNS, table(1), WRITE)
    capsule, _ = session.open_capsule(None, bundle, READ)
    with pytest.raises(TypeError) as refused:
        capsule.read_all({}, Recorder())
    assert str(refused.value) == (
        "PySessionCapsule.read_all() takes from 0 to 1 positional arguments but 2 were given")
    for method in (PySession.encapsulate, PySession.encapsulate_arrow, PySessionCapsule.read_all,
                   PySessionCapsule.read_all_with_tags, PySessionCapsule.read_arrow):
        parameter = inspect.signature(method).parameters["progress"]
        assert (parameter.kind, parameter.default) == (inspect.Parameter.KEYWORD_ONLY, None)


# ---------------------------------------------------------------- Arrow writes


@pytest.fixture
def pa():
    return pytest.importorskip("pyarrow")


def arrow_table(pa, n):
    return pa.table({"name": ["Ann %d" % i for i in range(n)], "city": ["Lyon"] * n})


def pa_reader(table):
    import pyarrow
    return pyarrow.RecordBatchReader.from_batches(table.schema, table.to_batches(1000))


@pytest.mark.parametrize("to_file", [False, True], ids=["bytes", "file"])
def test_an_arrow_write_reports_its_total_once_it_is_known(session, pa, tmp_path, to_file):
    slow = Recorder(pause=INTERVAL + 0.05)
    path = tmp_path / "out.bundle" if to_file else None
    bundle, _ = session.encapsulate_arrow(pa_reader(arrow_table(pa, 3000)), WRITE, path=path,
                                          progress=slow)
    # All 3000 rows fit one capsule: they are done once it is sealed, and
    # the total is known once the stream then ends.
    assert slow.calls == [(0, None), (3000, None), (3000, 3000)]
    assert slow.threads == {threading.get_ident()}
    capsule, _ = session.open_capsule(path, bundle, READ)
    assert capsule.read_arrow()[0].num_rows == 3000


def test_an_arrow_stream_reports_its_rows_as_each_capsule_is_sealed(session, pa):
    # About 50 MiB of cells: two capsules.
    n = 400_000
    table = pa.table({"n": pa.array([str(i).rjust(40, "0") for i in range(n)]),
                      "m": pa.array([str(-i).rjust(40, "0") for i in range(n)])})
    slow = Recorder(pause=INTERVAL + 0.05)
    _, ids = session.encapsulate_arrow(table, WRITE, progress=slow)
    assert len(ids) == 3  # the extras capsule and two
    # The first capsule's rows as it is sealed, then the second's, and the
    # total once the stream has ended.
    assert slow.calls[0] == (0, None) and slow.calls[-1] == (n, n)
    middle = slow.calls[1:-1]
    assert len(middle) == 2 and all(0 < d <= n and t is None for d, t in middle)
    assert middle[0][0] < middle[1][0] == n


@pytest.mark.parametrize("when", FAIL_AT)
def test_an_exception_from_the_callable_stops_an_arrow_write(session, double, pa, tmp_path,
                                                            when):
    target = tmp_path / "out.bundle"
    target.write_bytes(b"what was there")
    before = len(double.requests())
    stream = pa_reader(arrow_table(pa, 3000))
    with pytest.raises(Stop) as stopped:
        session.encapsulate_arrow(stream, WRITE, path=target,
                                  progress=Recorder(fail_at=FAIL_AT[when]))
    assert stopped.value.args == ((0, None) if when == "first" else (3000, 3000))
    # Nothing half written: the old file as it was, no spool file left.
    assert target.read_bytes() == b"what was there"
    assert os.listdir(tmp_path) == ["out.bundle"]
    # The first report comes before the first service call.
    if when == "first":
        assert len(double.requests()) == before
    with pytest.raises(Stop):
        session.encapsulate_arrow(arrow_table(pa, 10), WRITE,
                                  progress=Recorder(fail_at=FAIL_AT[when]))
    # The session serves the next call.
    session.encapsulate_arrow(arrow_table(pa, 2), WRITE, path=target)
    assert target.read_bytes() != b"what was there"


# From inside the callable, while the read holds its policy's lock: the same
# object, another object over the same cached policy, the session.
NESTED = {
    "the same capsule": lambda s, c1, c2: c1.read_all(),
    "another capsule": lambda s, c1, c2: c2.read_all(),
    "its ids": lambda s, c1, c2: c2.capsule_ids(),
    "the session": lambda s, c1, c2: s.encapsulate(COLUMNS, table(1), WRITE),
}


@pytest.mark.parametrize("nested", NESTED)
def test_the_callable_cannot_use_the_module_s_objects(session, double, nested):
    # Open answers are cached, so both opened bundles share one policy engine.
    double.set_read_context(READ, {"keyCacheTTL": 300}, policy_path="demo.wasm")
    bundle, _ = session.encapsulate(COLUMNS, table(3000), WRITE)
    c1, _ = session.open_capsule(None, bundle, READ)
    c2, _ = session.open_capsule(None, bundle, READ)

    def progress(done, total):
        time.sleep(INTERVAL + 0.05)  # every report is due, the mid-read ones too
        if 0 < done < total:
            NESTED[nested](session, c1, c2)

    with pytest.raises(RuntimeError) as refused:
        c1.read_all(progress=progress)
    assert str(refused.value) == "Already borrowed"
    # Nothing is left held.
    assert len(c1.read_all()[2]) == len(c2.read_all()[2]) == 3000
