"""Threads, signals and fork around calls that wait for the service: the
interpreter lock is released while a call waits, a second thread's call on
the same object waits its turn instead of failing, a KeyboardInterrupt
stops a call between service calls or while the service holds its answer
without leaving a file half written, and a child forked while another
thread is inside a call does not hang.

The service double delays chosen answers; every assertion is about order and
outcome (what the double received, which call finished first), never about
time."""

import _thread
import os
import pickle
import signal
import threading
import time

import pytest

from driver import fault
from virelantix_engine import PyColumnDefinition, PyDataElement, PySession

DOMAIN = "dm-TestDomain1"
WRITE = "w"
READ = "r"
COLUMNS = [PyColumnDefinition("name", [], False)]
# Long enough that the other side of each test has finished by then even on
# a loaded machine; the tests never wait for it to pass when all goes well.
DELAY_MS = 3000


def write(session, text, path=None):
    rows = [[PyDataElement(text.encode(), [])]]
    return session.encapsulate(list(COLUMNS), rows, WRITE, path, [], "extra")


def operations(double):
    return [r["operation"] for r in double.requests()]


def wait_for_request(double, operation, count=1):
    """Waits until the double has received `count` requests of `operation`
    (bounded: a call that never arrives fails the test)."""
    for _ in range(600):
        if operations(double).count(operation) >= count:
            return
        time.sleep(0.05)
    raise AssertionError("the double never received %s: %s" % (operation, operations(double)))


class Call(threading.Thread):
    """A call run on its own thread; its result or exception is kept, and
    `order` (shared) records when it ended."""

    def __init__(self, name, order, fn):
        super().__init__(name=name, daemon=True)
        self.order, self.fn, self.result, self.error = order, fn, None, None

    def run(self):
        try:
            self.result = self.fn()
        except BaseException as e:  # reported to the test
            self.error = e
        self.order.append(self.name)

    def finish(self):
        self.join(timeout=120)
        assert not self.is_alive(), self.name + " did not finish"
        assert self.error is None, repr(self.error)
        return self.result


# ---------------------------------------------------------------- threads


def test_another_session_runs_while_one_waits_for_the_service(double):
    """The first thread's write waits for a delayed answer; a second
    thread's whole write and read, on a session of its own, ends before it."""
    waiting, other = PySession(DOMAIN), PySession(DOMAIN)
    double.script([fault("domain_create_capsule", {"delay_ms": DELAY_MS, "default": True})])
    order = []
    first = Call("waiting", order, lambda: write(waiting, "slow"))
    first.start()
    wait_for_request(double, "domain_create_capsule")

    def write_and_read():
        bundle, _ = write(other, "quick")
        return other.open_capsule(None, bundle, READ)[0].read_all({})[2]

    second = Call("other", order, write_and_read)
    second.start()
    assert second.finish() == [[b"quick"]]
    first.finish()
    assert order == ["other", "waiting"]


def test_a_second_thread_waits_its_turn_on_one_session(double):
    """A call on a session that another thread is using waits until that
    call ends, then runs; neither fails."""
    session = PySession(DOMAIN)
    bundle, _ = write(session, "before")
    double.script([fault("domain_create_capsule", {"delay_ms": DELAY_MS, "default": True})])
    order = []
    first = Call("writer", order, lambda: write(session, "slow"))
    first.start()
    wait_for_request(double, "domain_create_capsule", count=3)  # 2 before, then the slow one
    second = Call("reader", order,
                  lambda: session.open_capsule(None, bundle, READ)[0].read_all({})[2])
    second.start()
    assert second.finish() == [[b"before"]]
    first.finish()
    assert order == ["writer", "reader"]
    # The reader's first request came after the writer's last one.
    ops = operations(double)
    assert ops.index("domain_open_capsule") > max(
        i for i, op in enumerate(ops) if op == "domain_seal_capsule")


def test_a_thread_inside_a_call_is_refused_rather_than_waiting(double):
    """A conversion that calls into a session that another thread is using
    fails with "Already borrowed" instead of waiting (two such threads could
    wait for each other for ever); the outer call goes on."""
    busy, own = PySession(DOMAIN), PySession(DOMAIN)
    double.script([fault("domain_create_capsule", {"delay_ms": DELAY_MS, "default": True})])
    order = []
    holder = Call("holder", order, lambda: write(busy, "slow"))
    holder.start()
    wait_for_request(double, "domain_create_capsule")

    class Rows:
        inner = None

        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i > 0:
                raise IndexError(i)
            try:
                busy.open_capsule(None, b"", READ)
            except RuntimeError as e:
                Rows.inner = str(e)
            return [PyDataElement(b"own", [])]

    bundle, _ = own.encapsulate(list(COLUMNS), Rows(), WRITE, None, [], "extra")
    assert Rows.inner == "Already borrowed"
    assert own.open_capsule(None, bundle, READ)[0].read_all({})[2] == [[b"own"]]
    holder.finish()


# ---------------------------------------------------------------- signals


@pytest.fixture(autouse=True)
def ctrl_c_raises():
    """Ctrl-C raises KeyboardInterrupt here even when the test run was
    started with SIGINT ignored (a background job of a shell does that), in
    which case interrupt_main() would do nothing."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def interrupt_when(double, operation, count=1):
    """Interrupts the main thread (as Ctrl-C does) once the double has
    received `count` requests of `operation`."""

    def run():
        wait_for_request(double, operation, count)
        _thread.interrupt_main()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def test_an_interrupted_write_leaves_the_file_as_it_was(double, tmp_path):
    """Ctrl-C while the first capsule's create answer is delayed: the write
    stops before sealing (no seal report), the file keeps its old bytes, and
    the session is usable afterwards."""
    session = PySession(DOMAIN)
    target = tmp_path / "bundle.vlx"
    target.write_bytes(b"old contents")
    double.script([fault("domain_create_capsule", {"delay_ms": 1000, "default": True})])
    interrupter = interrupt_when(double, "domain_create_capsule")
    with pytest.raises(KeyboardInterrupt):
        write(session, "lost", path=str(target))
    interrupter.join(timeout=60)
    assert operations(double).count("domain_create_capsule") == 1
    assert "domain_seal_capsule" not in operations(double)
    assert target.read_bytes() == b"old contents"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bundle.vlx"]
    write(session, "after", path=str(target))
    bundle = target.read_bytes()
    assert session.open_capsule(None, bundle, READ)[0].read_all({})[2] == [[b"after"]]


def test_an_interrupted_open_stops_before_the_next_capsule(double):
    session = PySession(DOMAIN)
    bundle, _ = write(session, "data")
    double.script([fault("domain_open_capsule", {"delay_ms": 1000, "default": True})])
    interrupter = interrupt_when(double, "domain_open_capsule")
    with pytest.raises(KeyboardInterrupt):
        session.open_capsule(None, bundle, READ)
    interrupter.join(timeout=60)
    assert operations(double).count("domain_open_capsule") == 1
    assert session.open_capsule(None, bundle, READ)[0].read_all({})[2] == [[b"data"]]


# A service call that the double holds back for longer than any limit of
# the engine (15 s per call, 60 s for authentication): (operation, the call
# that makes it, given a session made beforehand and a target path).
HELD = {
    "domain_authenticate": lambda session, target: PySession(DOMAIN),
    "domain_create_capsule": lambda session, target: write(session, "lost", path=str(target)),
    "domain_seal_capsule": lambda session, target: write(session, "lost", path=str(target)),
    "domain_open_capsule": lambda session, target: session.open_capsule(
        None, write(session, "data")[0], READ),
}


@pytest.mark.parametrize("operation", HELD)
def test_ctrl_c_stops_a_call_that_the_service_holds(double, tmp_path, operation):
    """Ctrl-C while the service holds an answer back ends the wait: the call
    raises KeyboardInterrupt itself, not after its time limit ran out (which
    would leave a timeout as the interrupt's context), and writes no file."""
    session = PySession(DOMAIN)
    target = tmp_path / "bundle.vlx"
    double.script([fault(operation, {"delay_ms": 90_000, "default": True})])
    interrupter = interrupt_when(double, operation)
    with pytest.raises(KeyboardInterrupt) as interrupted:
        HELD[operation](session, target)
    interrupter.join(timeout=60)
    assert interrupted.value.__context__ is None
    assert list(tmp_path.iterdir()) == []
    write(session, "after", path=str(target))
    bundle = target.read_bytes()
    assert session.open_capsule(None, bundle, READ)[0].read_all({})[2] == [[b"after"]]


class Stop(Exception):
    pass


# (a table of 3000 rows, the write of such a table to a file)
WRITES_TO_A_FILE = {
    "encapsulate": (
        lambda: [[PyDataElement(b"x%d" % i, [])] for i in range(3000)],
        lambda session, table, target: session.encapsulate(list(COLUMNS), table, WRITE,
                                                           str(target))),
    "encapsulate_arrow": (
        lambda: pytest.importorskip("pyarrow").table({"name": ["x%d" % i for i in range(3000)]}),
        lambda session, table, target: session.encapsulate_arrow(table, WRITE, path=str(target))),
}


@pytest.mark.parametrize("method", WRITES_TO_A_FILE)
def test_a_signal_that_came_during_a_write_stops_it_before_its_file(double, tmp_path, method):
    """A signal that comes while the lock is released, sooner than the write
    looks at signals again, is still found before the file is written: the
    write raises the handler's exception and leaves no file (not the file
    and then the exception)."""
    session = PySession(DOMAIN)
    target = tmp_path / "bundle.vlx"
    make_table, write_it = WRITES_TO_A_FILE[method]
    table = make_table()

    def handler(signum, frame):
        raise Stop()

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.001)
        with pytest.raises(Stop):
            write_it(session, table, target)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert list(tmp_path.iterdir()) == []


def test_waiting_for_a_turn_can_be_interrupted(double):
    """The main thread waits for a session that another thread uses; Ctrl-C
    ends the wait, and the other thread's call is unaffected."""
    session = PySession(DOMAIN)
    double.script([fault("domain_create_capsule", {"delay_ms": DELAY_MS, "default": True})])
    order = []
    holder = Call("holder", order, lambda: write(session, "slow"))
    holder.start()
    wait_for_request(double, "domain_create_capsule")
    interrupter = threading.Thread(target=_thread.interrupt_main, daemon=True)
    with pytest.raises(KeyboardInterrupt):
        interrupter.start()
        session.open_capsule(None, b"", READ)
    assert order == []  # the holder was still inside its call
    bundle, _ = holder.finish()
    assert session.open_capsule(None, bundle, READ)[0].read_all({})[2] == [[b"slow"]]


# ---------------------------------------------------------------- fork


def _in_child(session, capsule):
    """What a child forked during another thread's call gets, as texts."""
    out = {}
    for name, call in [("session", lambda: write(session, "child")),
                       ("capsule", lambda: capsule.read_all({}))]:
        try:
            call()
            out[name] = "ok"
        except RuntimeError as e:
            out[name] = str(e)
    fresh = PySession(DOMAIN)
    bundle, _ = write(fresh, "fresh")
    out["fresh"] = fresh.open_capsule(None, bundle, READ)[0].read_all({})[2]
    return out


def test_fork_while_another_thread_is_inside_a_call(double):
    """A child forked while a thread of the parent waits inside a write on a
    session refuses that session and the bundles it opened (their state may
    be half changed and their locks held by a thread the child does not
    have) instead of hanging, and writes and reads with a new session. The
    parent's call finishes as if nothing happened."""
    session = PySession(DOMAIN)
    bundle, _ = write(session, "before")
    capsule, _ = session.open_capsule(None, bundle, READ)
    double.script([fault("domain_create_capsule", {"delay_ms": DELAY_MS, "default": True})])
    order = []
    holder = Call("holder", order, lambda: write(session, "parent"))
    holder.start()
    wait_for_request(double, "domain_create_capsule", count=3)
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: report and leave without running the parent's cleanup
        code = 0
        try:
            os.close(read_end)
            with os.fdopen(write_end, "wb") as out:
                pickle.dump(_in_child(session, capsule), out)
        except BaseException:
            code = 1
        os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        result = pickle.load(pipe)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    forked_away = ("In use by another thread when the process forked; "
                   "make a new PySession in this process")
    assert result == {"session": forked_away, "capsule": forked_away, "fresh": [[b"fresh"]]}
    written, _ = holder.finish()
    assert session.open_capsule(None, written, READ)[0].read_all({})[2] == [[b"parent"]]
    assert capsule.read_all({})[2] == [[b"before"]]
