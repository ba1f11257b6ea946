"""read_arrow_stream against the service double: the batches joined are the
table read_arrow gives (typed columns, nulls, span tags, dropped records and
redactions, across several capsules), each capsule read and logged when its
batch is pulled; failures keep their class and end the stream; a stream left
half way logs only what it read; the form without pyarrow feeds polars; and a
table larger than a memory budget goes to a file and back through streams in
bounded memory (in a subprocess that reads its own peak)."""

import _thread
import gc
import math
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

pa = pytest.importorskip("pyarrow")

from conftest import READ, WRITE  # noqa: E402
from driver import fault, required_hook  # noqa: E402
from virelantix_engine import PolicyError, PySession, PyTag, ServiceError  # noqa: E402

DOMAIN = "dm-TestDomain1"
STRING = 1


@pytest.fixture
def session(double):
    return PySession(DOMAIN)


def peers_table(double, session):
    """A small typed table with nulls sealed in one capsule per run of its
    region (five capsules), through a hook that tags "Ann" as a person (the
    demo policy redacts it), "Bob" as restricted (the record is dropped) and
    "77" as a person (a redacted number comes back null)."""
    double.set_peers({"north": "dm-NorthPeer11", "south": "dm-SouthPeer11"})
    double.set_write_context(WRITE, {"requiredHooks": [required_hook("people")]})
    double.set_hook("people", words={"Ann": {"name": "person"}, "Bob": {"name": "restricted"},
                                     "77": {"name": "person"}})
    table = pa.table({
        "region": ["north", "north", "south", "south", "north", "south", "south", "north"],
        "name": ["Ann", "Bob", "Cy", None, "Ann Lee", "", "Di", "Ed"],
        "amount": pa.array([1.5, None, -0.0, 2.5, math.inf, 3.0, None, 7.25]),
        "day": pa.array([0, 19000, None, 1, 2, 3, 4, 5], pa.date32()),
        "n": pa.array([77, 1, 2, None, 4, 5, 77, 8], pa.int64()),
    })
    bundle, ids = session.encapsulate_arrow(table, WRITE, subdomain_from="region")
    assert len(ids) == 6
    return session.open_capsule(None, bundle, READ)[0]


def sized_table(double, session):
    """About 50 MiB of cells: several capsules by size alone."""
    table = pa.table({"n": pa.array([str(i).rjust(40, "0") for i in range(400_000)]),
                      "m": pa.array([(b"%d" % -i).rjust(40, b"0") for i in range(400_000)])})
    bundle, ids = session.encapsulate_arrow(
        table, WRITE, column_tags={"m": [PyTag("person", STRING, "", "test", (1, 0, 0))]})
    assert len(ids) >= 3
    return session.open_capsule(None, bundle, READ)[0]


def views_table(double, session):
    """Cells of the view layouts, short (inline) and long, some null, in
    several capsules."""
    n = 300_000
    table = pa.table({
        "v": pa.array([None if i % 97 == 0 else str(i) * (1 + i % 9) for i in range(n)],
                      pa.string_view()),
        "w": pa.array([(b"%d" % i).rjust(60, b"w") for i in range(n)], pa.binary_view())})
    bundle, ids = session.encapsulate_arrow(table, WRITE)
    assert len(ids) >= 2
    return session.open_capsule(None, bundle, READ)[0]


def tag_fields(column_tags):
    return [[(t.name, t.tag_type, t.value, t.source) for t in tags] for tags in column_tags]


class Progress:
    def __init__(self):
        self.calls = []

    def __call__(self, done, total):
        self.calls.append((done, total))


@pytest.mark.parametrize("span_tags", [False, True], ids=["data", "span tags"])
@pytest.mark.parametrize("make", [peers_table, sized_table], ids=["peers", "sized"])
def test_the_batches_joined_are_the_table_read_arrow_gives(session, double, make, span_tags):
    capsule = make(double, session)
    parameters = {"purpose": "analytics"}
    logged = len(double.access_log())
    table, tags, extra = capsule.read_arrow(parameters, span_tags)
    table_log = double.access_log()[logged:]
    assert len(table_log) == len(capsule.capsule_ids())

    progress = Progress()
    reader, stream_tags, stream_extra = capsule.read_arrow_stream(parameters, span_tags,
                                                                  progress=progress)
    assert isinstance(reader, pa.RecordBatchReader)
    # The schema is known before anything is read.
    assert reader.schema == table.schema
    assert len(double.access_log()) == logged + len(table_log)
    batches = []
    for k, batch in enumerate(reader):
        # Each capsule is read, and logged, as its batch is pulled.
        assert len(double.access_log()) == logged + len(table_log) + k + 1
        batches.append(batch)
    assert len(batches) == len(capsule.capsule_ids())
    joined = pa.Table.from_batches(batches, reader.schema)
    assert joined.equals(table)
    joined.validate(full=True)
    assert tag_fields(stream_tags) == tag_fields(tags) and stream_extra == extra
    stream_log = double.access_log()[logged + len(table_log):]
    assert [e["entry"] for e in stream_log] == [e["entry"] for e in table_log]
    # Progress in stored rows, never back, ending once at (total, total).
    total = progress.calls[-1][1]
    assert progress.calls[-1] == (total, total) and total >= table.num_rows
    assert [d for d, _ in progress.calls] == sorted(d for d, _ in progress.calls)
    assert all(t == total for _, t in progress.calls)
    # After the end, the end again.
    with pytest.raises(StopIteration):
        reader.read_next_batch()


@pytest.mark.parametrize("make", [peers_table, sized_table, views_table],
                         ids=["peers", "sized", "views"])
def test_read_arrow_on_several_threads_gives_what_one_thread_gives(double, monkeypatch, make):
    """Each capsule's batch is filled in stretches and its columns finished
    side by side on several threads: the same table, span tags and all."""
    tables = []
    for threads in ["1", "4"]:
        monkeypatch.setenv("VIRELANTIX_THREADS", threads)
        capsule = make(double, PySession(DOMAIN))
        table, _, _ = capsule.read_arrow({"purpose": "analytics"}, True)
        table.validate(full=True)
        tables.append(table)
    assert tables[0].equals(tables[1])
    assert tables[0].column(0).num_chunks > 1


def test_a_cell_that_is_no_value_of_its_type_fails_both_reads_alike(session, double):
    """A text that does not match the column's type tag (here a column tag
    of that name given by the writer) names its row in the whole table, in
    read_arrow and in the stream; read_arrow still reads, and logs, every
    capsule first, as a read of the whole table before its build did."""
    double.set_peers({"north": "dm-NorthPeer11", "south": "dm-SouthPeer11"})
    table = pa.table({"region": ["north", "south", "north", "south"], "n": ["1", "2", "3", "x"]})
    type_tag = PyTag("virelantix.io/arrow-type", STRING, "int64", "virelantix_engine", (1, 0, 0))
    bundle, _ = session.encapsulate_arrow(table, WRITE, subdomain_from="region",
                                          column_tags={"n": [type_tag]})
    capsule = session.open_capsule(None, bundle, READ)[0]
    assert len(capsule.capsule_ids()) == 4  # one per row
    text = ('column "n" holds "x" at row 3, which is no int64 text: the bundle\'s cells do not '
            'match its column\'s type tag')
    logged = len(double.access_log())
    with pytest.raises(Exception) as e:
        capsule.read_arrow()
    assert str(e.value) == text
    assert len(double.access_log()) == logged + 4
    reader, _, _ = capsule.read_arrow_stream()
    with pytest.raises(Exception) as e:
        reader.read_all()
    assert str(e.value) == text


def test_the_peers_table_reads_as_its_policy_decides(session, double):
    """What the comparison above compares: the drops and redactions are
    there, so equal tables mean equal decisions."""
    capsule = peers_table(double, session)
    reader, _, _ = capsule.read_arrow_stream()
    table = reader.read_all()
    assert table.column("name").to_pylist() == ["{redacted}", "Cy", None, "{redacted} Lee", "",
                                                "Di", "Ed"]
    assert table.column("n").to_pylist() == [None, 2, None, 4, 5, None, 8]
    assert table.schema.field("day").type == pa.date32()
    assert table.column("amount").null_count == 1


def test_an_empty_bundle_streams_its_schema(session):
    schema = pa.schema([("a", pa.string()), ("b", pa.int32())])
    bundle, _ = session.encapsulate_arrow(pa.RecordBatchReader.from_batches(schema, iter([])),
                                          WRITE)
    capsule, _ = session.open_capsule(None, bundle, READ)
    progress = Progress()
    reader, _, _ = capsule.read_arrow_stream(progress=progress)
    assert reader.read_all().equals(capsule.read_arrow()[0])
    assert progress.calls[-1][0] == progress.calls[-1][1]


def embargoed(session, double):
    """Three capsules; the second refused as a whole by the demo policy."""
    double.set_peers({"north": "dm-NorthPeer11", "south": "dm-SouthPeer11"})
    double.set_write_context(WRITE, {"requiredHooks": [required_hook("people")]})
    double.set_hook("people", words={"Cy": {"name": "embargo"}})
    table = pa.table({"region": ["north", "south", "north"], "name": ["Ann", "Cy", "Di"]})
    bundle, _ = session.encapsulate_arrow(table, WRITE, subdomain_from="region")
    return session.open_capsule(None, bundle, READ)[0]


def test_a_failing_capsule_raises_its_class_when_pulled_and_ends_the_stream(session, double):
    capsule = embargoed(session, double)
    with pytest.raises(PolicyError) as whole:
        capsule.read_arrow()
    logged = len(double.access_log())
    reader, _, _ = capsule.read_arrow_stream()
    assert reader.read_next_batch().column("name").to_pylist() == ["Ann"]
    with pytest.raises(PolicyError) as pulled:
        reader.read_next_batch()
    assert str(pulled.value) == str(whole.value)
    # The capsule after it is not read: the end, and one entry logged.
    with pytest.raises(StopIteration):
        reader.read_next_batch()
    assert len(double.access_log()) == logged + 1


def test_read_arrow_fails_alike_on_several_threads(double, monkeypatch):
    """A batch is built on a worker while the next capsule is read: a
    capsule refused after it fails the read as on one thread, with the
    same entries logged before it."""
    outcomes = []
    for threads in ["1", "4"]:
        monkeypatch.setenv("VIRELANTIX_THREADS", threads)
        capsule = embargoed(PySession(DOMAIN), double)
        logged = len(double.access_log())
        with pytest.raises(PolicyError) as e:
            capsule.read_arrow()
        outcomes.append((str(e.value), [x["entry"] for x in double.access_log()[logged:]]))
    assert outcomes[0] == outcomes[1]
    assert len(outcomes[0][1]) == 1


class Stop(Exception):
    pass


def test_an_exception_from_progress_stops_the_pull_that_reported(session, double):
    capsule = embargoed(session, double)  # the refusal is never reached
    logged = len(double.access_log())

    def stop(done, total):
        raise Stop(done, total)

    reader, _, _ = capsule.read_arrow_stream(progress=stop)
    with pytest.raises(Stop) as stopped:
        reader.read_next_batch()
    assert stopped.value.args == (0, 3)
    with pytest.raises(StopIteration):
        reader.read_next_batch()
    assert len(double.access_log()) == logged


def test_ctrl_c_stops_a_pull_cleanly(session, double):
    """Ctrl-C while the second capsule's access-log report is held back:
    that pull raises KeyboardInterrupt, the stream ends, and the bundle
    serves the next read."""
    capsule = peers_table(double, session)
    logged = len(double.access_log())
    double.script([fault("domain_add_access_log_entry", {"delay_ms": 90_000, "default": True},
                         skip=1)])
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        reader, _, _ = capsule.read_arrow_stream()
        reader.read_next_batch()

        def interrupt():
            for _ in range(600):
                if [r["operation"] for r in double.requests()].count(
                        "domain_add_access_log_entry") >= logged + 2:
                    break
                time.sleep(0.05)
            _thread.interrupt_main()

        thread = threading.Thread(target=interrupt, daemon=True)
        thread.start()
        with pytest.raises(KeyboardInterrupt):
            reader.read_next_batch()
        thread.join(60)
    finally:
        signal.signal(signal.SIGINT, previous)
    with pytest.raises(StopIteration):
        reader.read_next_batch()
    assert capsule.read_arrow_stream()[0].read_all().equals(capsule.read_arrow()[0])


def test_read_arrow_fails_on_a_refused_access_log_entry_and_logs_nothing_after_it(session, double):
    """read_arrow sends a capsule's access-log entry while it reads the next
    capsule: an entry the service refuses fails the read with the service's
    text, the last capsule's too, as when each capsule is logged before the
    next is read."""
    capsule = peers_table(double, session)
    expected = capsule.read_arrow()[0]
    for refused in (2, 5):  # of the five capsules' entries
        logged = len(double.access_log())
        double.script([fault("domain_add_access_log_entry", {"status": 500, "body": "down"},
                             skip=refused - 1)])
        with pytest.raises(ServiceError, match="failed to log access operation"):
            capsule.read_arrow()
        assert len(double.access_log()) == logged + refused - 1
    assert capsule.read_arrow()[0].equals(expected)


@pytest.mark.parametrize("threads", ["1", "4"])
def test_a_pull_whose_access_log_entry_is_refused_gives_no_batch_and_ends_the_stream(
        double, monkeypatch, threads):
    """A pull sends its capsule's access-log entry while it builds the
    capsule's batch: a refused entry fails that pull with the service's
    text, its batch never handed out, the last capsule's too."""
    monkeypatch.setenv("VIRELANTIX_THREADS", threads)
    capsule = peers_table(double, PySession(DOMAIN))
    expected = capsule.read_arrow()[0].to_batches()
    for refused in (2, 5):  # of the five capsules' entries
        logged = len(double.access_log())
        double.script([fault("domain_add_access_log_entry", {"status": 500, "body": "down"},
                             skip=refused - 1)])
        reader, _, _ = capsule.read_arrow_stream()
        for k in range(refused - 1):
            assert reader.read_next_batch().equals(expected[k])
        with pytest.raises(ServiceError, match="failed to log access operation"):
            reader.read_next_batch()
        with pytest.raises(StopIteration):
            reader.read_next_batch()
        assert len(double.access_log()) == logged + refused - 1
    assert capsule.read_arrow_stream()[0].read_all().equals(capsule.read_arrow()[0])


def test_a_stream_left_half_way_logs_what_it_read(session, double):
    capsule = peers_table(double, session)
    logged = len(double.access_log())
    reader, _, _ = capsule.read_arrow_stream()
    reader.read_next_batch()
    reader.read_next_batch()
    del reader
    gc.collect()
    assert len(double.access_log()) == logged + 2
    # The object serves the next read, whole.
    assert capsule.read_arrow_stream()[0].read_all().equals(capsule.read_arrow()[0])


def test_the_stream_keeps_its_bundle_and_serves_other_threads(session, double):
    capsule = peers_table(double, session)
    expected = capsule.read_arrow()[0]
    reader, _, _ = capsule.read_arrow_stream()
    del capsule
    gc.collect()
    # Pulled by another thread, while this one reads the bundle as well.
    out = []
    thread = threading.Thread(target=lambda: out.append(reader.read_all()))
    thread.start()
    thread.join(60)
    assert out and out[0].equals(expected)


def test_read_arrow_stream_arguments(session):
    bundle, _ = session.encapsulate_arrow(pa.table({"a": ["b"]}), WRITE)
    capsule, _ = session.open_capsule(None, bundle, READ)
    with pytest.raises(TypeError) as e:
        capsule.read_arrow_stream({}, span_tags=1)
    assert str(e.value).startswith("argument 'span_tags': ")
    with pytest.raises(TypeError):
        capsule.read_arrow_stream({"a": 1})
    with pytest.raises(TypeError):
        capsule.read_arrow_stream(progress=3)


def run_python(code, env=None):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                            text=True, env=env, timeout=600)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_without_pyarrow_polars_takes_the_stream(double):
    pytest.importorskip("polars")
    out = run_python("""
        import sys
        sys.modules["pyarrow"] = None
        import polars as pl
        import virelantix_engine as ve

        session = ve.PySession("dm-TestDomain1")
        cells = lambda texts: [[ve.PyDataElement(t.encode(), [])] for t in texts]
        bundle, ids = session.encapsulate([ve.PyColumnDefinition("a", [], False)],
                                          cells(["x", "y"]), "w")
        capsule, _ = session.open_capsule(None, bundle, "r")
        stream, tags, extra = capsule.read_arrow_stream()
        print(type(stream).__name__)
        frame = pl.DataFrame(stream)
        print(frame.equals(pl.DataFrame(capsule.read_arrow()[0])), frame["a"].to_list())
        try:
            stream.__arrow_c_stream__()
        except ValueError as e:
            print(e)
        # A refused capsule reaches the consumer as its class and message.
        bundle, _ = session.encapsulate([ve.PyColumnDefinition("a", [], False)], [[
            ve.PyDataElement(b"x", [ve.PySpanTag(ve.PyTag("embargo", 1, "", "t", (1, 0, 0)),
                                                 0, 1)])]], "w")
        capsule, _ = session.open_capsule(None, bundle, "r")
        try:
            pl.DataFrame(capsule.read_arrow_stream()[0])
        except BaseException as e:  # polars 1.x panics on a failing stream
            print("PolicyError: CapsuleError(" in str(e), "policy denied access" in str(e))
    """, env={**os.environ})
    assert out.splitlines() == [
        "PyArrowStream", "True [b'x', b'y']",
        "the table's Arrow stream was already taken by an earlier consumer", "True True"]


# A table of 384 MiB written from a generated stream to a file, then read
# back through read_arrow_stream, each batch dropped once seen; the peak
# resident size (VmHWM, reset through clear_refs) above the resident size
# before each way, in a process of its own.
BOUNDED_BOTH_WAYS = """
    import sys
    import pyarrow as pa
    import virelantix_engine as ve

    def status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024

    def reset():
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return status("VmRSS")

    BATCHES, ROWS, CELL = 48, 4096, 1024  # 2 columns: 384 MiB in all
    schema = pa.schema([("a", pa.binary()), ("b", pa.string())])

    def batches():
        for i in range(BATCHES):
            blob = bytes([65 + i % 26]) * CELL
            yield pa.record_batch([pa.array([blob] * ROWS, pa.binary()),
                                   pa.array([blob.decode()] * ROWS, pa.string())], schema=schema)

    session = ve.PySession("dm-TestDomain1")
    bundle, _ = session.encapsulate_arrow(pa.table({"a": [b"warm"], "b": ["up"]}), "w")
    warm, _ = session.open_capsule(None, bundle, "r")
    warm.read_arrow_stream()[0].read_all()
    before = reset()
    _, ids = session.encapsulate_arrow(pa.RecordBatchReader.from_batches(schema, batches()), "w",
                                       path=sys.argv[1])
    written = status("VmHWM") - before
    before = reset()
    capsule, _ = session.open_capsule(sys.argv[1], None, "r")
    rows = 0
    for i, batch in enumerate(capsule.read_arrow_stream()[0]):
        assert batch.column(0)[0].as_py() == bytes([65 + rows // ROWS % 26]) * CELL
        rows += batch.num_rows
        del batch
    read = status("VmHWM") - before
    print(written, read, len(ids), rows)
"""


def test_a_table_larger_than_a_memory_budget_goes_to_a_file_and_back_as_streams(double,
                                                                               tmp_path):
    table_size = 48 * 4096 * 1024 * 2
    budget = table_size // 2
    path = tmp_path / "large.vlx"
    out = run_python(BOUNDED_BOTH_WAYS.replace("sys.argv[1]", repr(str(path))))
    written, read, capsules, rows = map(int, out.split())
    assert capsules > 3 and rows == 48 * 4096
    assert written < budget, f"write: peak growth {written} bytes for a table of {table_size}"
    assert read < budget, f"read: peak growth {read} bytes for a table of {table_size}"
