"""Arrow tables in and out: encapsulate_arrow and read_arrow against the
service double. Round trips of every accepted type from every kind of
producer, streams in many batches, empty tables, the refusals (other types,
names that are not text, hostile producers through ctypes), the
policies' decisions in a table, and a table larger than a memory budget
written from a stream in bounded memory (in a subprocess that reads its
own peak)."""

import ctypes
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

pa = pytest.importorskip("pyarrow")

from conftest import READ, WRITE  # noqa: E402
from hand_made_arrow import (DATA, HandMadeBatch, int32s, view, views)  # noqa: E402
from virelantix_engine import (Error, PyColumnDefinition, PyDataElement, PySession,  # noqa: E402
                               PySpanTag, PyTag)

DOMAIN = "dm-TestDomain1"
TYPE_TAG = "virelantix.io/arrow-type"
UNARY, STRING = 0, 1

TYPES = [pa.string(), pa.large_string(), pa.string_view(),
         pa.binary(), pa.large_binary(), pa.binary_view()]
TYPE_NAMES = ["string", "large_string", "string_view", "binary", "large_binary", "binary_view"]


@pytest.fixture
def session(double):
    return PySession(DOMAIN)


def cells(arrow_type, texts):
    """An array of `texts`, as bytes for the binary types."""
    if pa.types.is_binary(arrow_type) or pa.types.is_large_binary(arrow_type) or \
            pa.types.is_binary_view(arrow_type):
        return pa.array([t.encode() for t in texts], arrow_type)
    return pa.array(texts, arrow_type)


# Short cells sit inside a view, long ones (over 12 bytes) in its data buffer.
TEXTS = ["", "Ann", "Zoë Ångström", "a cell well past twelve bytes", "x" * 5000, "\u00e9\u4e2d"]


def round_trip(session, table, tmp_path=None, **kw):
    if tmp_path is None:
        bundle, ids = session.encapsulate_arrow(table, WRITE, **kw)
        capsule, refused = session.open_capsule(None, bundle, READ)
    else:
        path = tmp_path / "table.vlx"
        bundle, ids = session.encapsulate_arrow(table, WRITE, path=path, **kw)
        assert bundle is None
        capsule, refused = session.open_capsule(path, None, READ)
    assert refused == [] and len(ids) >= 2
    return capsule


@pytest.mark.parametrize("to_file", [False, True], ids=["bytes", "file"])
@pytest.mark.parametrize("arrow_type", TYPES, ids=TYPE_NAMES)
def test_every_accepted_type_reads_back_as_written(session, tmp_path, arrow_type, to_file):
    table = pa.table({"cell": cells(arrow_type, TEXTS), "other": pa.array(TEXTS[::-1])})
    capsule = round_trip(session, table, tmp_path if to_file else None)
    read, column_tags, extra = capsule.read_arrow()
    assert read.schema.field("cell").type == arrow_type
    assert read.equals(table) and column_tags == [[], []] and extra == ""
    read.validate(full=True)
    # The lists road sees the same cells, and the type in its column tag.
    names, tags, data, _ = capsule.read_all()
    assert names == ["cell", "other"]
    assert [(t.name, t.tag_type, t.value) for t in tags[0]] == \
        [(TYPE_TAG, STRING, TYPE_NAMES[TYPES.index(arrow_type)])]
    assert [row[0] for row in data] == [t.encode() for t in TEXTS]


def test_a_stream_of_many_batches_and_slices_reads_back_whole(session, tmp_path):
    names = [f"name {i}" for i in range(5000)]
    table = pa.table({"name": names, "blob": pa.array([n.encode() * 3 for n in names],
                                                      pa.large_binary())})
    # Batches of uneven sizes, some of them slices with an offset into
    # their buffers, and an empty one.
    batches = [b for b in table.to_batches(max_chunksize=777)]
    batches.insert(2, table.slice(0, 0).to_batches()[0] if table.slice(0, 0).to_batches()
                   else pa.RecordBatch.from_pylist([], schema=table.schema))
    reader = pa.RecordBatchReader.from_batches(table.schema, iter(batches))
    capsule = round_trip(session, reader, tmp_path)
    assert capsule.read_arrow()[0].equals(table)
    # A chunked table and a sliced record batch take the same road.
    chunked = pa.concat_tables([table.slice(0, 10), table.slice(10, 4990)])
    assert round_trip(session, chunked).read_arrow()[0].equals(table)
    sliced = table.combine_chunks().to_batches()[0].slice(1234, 100)
    assert round_trip(session, sliced).read_arrow()[0].equals(pa.Table.from_batches([sliced]))


def test_a_table_past_one_capsule_is_sealed_into_several_in_order(session, tmp_path):
    # About 50 MiB of cells with their index (24 bytes each): two capsules.
    table = pa.table({"n": pa.array([str(i).rjust(40, "0") for i in range(400_000)]),
                      "m": pa.array([(b"%d" % -i).rjust(40, b"0") for i in range(400_000)])})
    for to_file in (None, tmp_path):
        path = None if to_file is None else tmp_path / "big.vlx"
        bundle, ids = session.encapsulate_arrow(table, WRITE, path=path)
        assert len(ids) >= 3
        capsule, _ = session.open_capsule(path, bundle, READ)
        assert capsule.read_arrow()[0].equals(table)


def test_rows_go_to_the_peer_domains_their_column_names(session, double):
    double.set_peers({"north": "dm-NorthPeer11", "south": "dm-SouthPeer11"})
    schema = pa.schema([("region", pa.string()), ("v", pa.string())])
    batches = [pa.record_batch({"region": ["north", "north"], "v": ["1", "2"]}, schema=schema),
               pa.record_batch({"region": ["north", "south", "north"], "v": ["3", "4", "5"]},
                               schema=schema)]
    reader = pa.RecordBatchReader.from_batches(schema, iter(batches))
    bundle, ids = session.encapsulate_arrow(reader, WRITE, subdomain_from="region")
    # The extras capsule, then one capsule per run of equal names.
    assert len(ids) == 4
    capsule, _ = session.open_capsule(None, bundle, READ)
    assert capsule.read_arrow()[0].column("v").to_pylist() == ["1", "2", "3", "4", "5"]
    # A column that does not exist fails before the service is asked.
    before = len(double.requests())
    with pytest.raises(Error) as e:
        session.encapsulate_arrow(pa.Table.from_batches(batches), WRITE, subdomain_from="nowhere")
    assert str(e.value) == 'CapsuleError("column nowhere does not exist")'
    assert len(double.requests()) == before


def test_a_bundle_of_more_capsules_than_its_list_head_held_at_first(session, double):
    # 31 runs of alternating names, one capsule each, and the extras capsule:
    # a capsule list of more than 23 items, whose head is two bytes long.
    double.set_peers({"north": "dm-NorthPeer11", "south": "dm-SouthPeer11"})
    table = pa.table({"region": ["north", "south"] * 15 + ["north"],
                      "v": [str(i) for i in range(31)]})
    bundle, ids = session.encapsulate_arrow(table, WRITE, subdomain_from="region")
    assert len(ids) == 32
    capsule, _ = session.open_capsule(None, bundle, READ)
    assert capsule.read_arrow()[0].column("v").to_pylist() == table.column("v").to_pylist()


@pytest.mark.parametrize("make", [
    lambda schema: pa.table({n: pa.array([], schema.field(n).type) for n in schema.names}),
    lambda schema: pa.RecordBatchReader.from_batches(schema, iter([])),
], ids=["table", "stream without batches"])
def test_an_empty_table_reads_back_empty_with_its_columns(session, tmp_path, make):
    schema = pa.schema([("a", pa.string()), ("b", pa.binary_view())])
    capsule = round_trip(session, make(schema), tmp_path)
    read = capsule.read_arrow()[0]
    assert read.num_rows == 0 and read.schema == schema


def test_a_polars_data_frame_goes_both_ways(session):
    pl = pytest.importorskip("polars")
    frame = pl.DataFrame({"name": ["Ann", "Bob"], "city": ["Lyon", "Oslo"],
                          "raw": [b"\x00\x01", b"\xff"]})
    table, _, _ = round_trip(session, frame).read_arrow()
    assert pl.from_arrow(table).equals(frame)


def test_a_pandas_data_frame_goes_in_directly_and_through_pyarrow(session):
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"name": ["Ann", "Bob"], "email": ["ann@example.com", "bob@example.com"]})
    for table in (frame, pa.Table.from_pandas(frame, preserve_index=False)):
        read, _, _ = round_trip(session, table).read_arrow()
        assert read.to_pandas().equals(frame)


def test_column_tags_and_the_write_options_apply(session, double):
    table = pa.table({"name": ["Ann"], "city": ["Lyon"]})
    tag = PyTag("pii", UNARY, "", "test", (1, 0, 0))
    capsule_tag = PyTag("project", 0, "demo", "test", (1, 0, 0))
    capsule = round_trip(session, table, column_tags={"name": [tag]},
                         capsule_tags_vec=[capsule_tag], extra="hello")
    read, column_tags, extra = capsule.read_arrow()
    assert column_tags == [[tag], []] and extra == "hello"
    assert capsule.read_all_with_tags()[0] == [capsule_tag]


def test_column_tags_go_to_every_column_of_their_name(session):
    tag = PyTag("pii", UNARY, "", "test", (1, 0, 0))
    table = pa.Table.from_arrays([pa.array(["a"]), pa.array(["b"]), pa.array(["c"])],
                                 names=["x", "y", "x"])
    read, column_tags, _ = round_trip(session, table, column_tags={"x": [tag]}).read_arrow()
    assert read.column_names == ["x", "y", "x"] and column_tags == [[tag], [], [tag]]


@pytest.mark.parametrize("column_tags, exc, text", [
    ({"nope": []}, ValueError, 'the table has no column named "nope"'),
    ({1: []}, TypeError, "argument 'column_tags': 'int' object cannot be converted to 'str'"),
    ({"name": ["pii"]}, TypeError, "argument 'column_tags': 'str' object cannot be converted "
                                   "to 'PyTag'"),
])
def test_column_tags_that_do_not_fit_are_refused(session, double, column_tags, exc, text):
    before = len(double.requests())
    with pytest.raises(exc) as e:
        session.encapsulate_arrow(pa.table({"name": ["Ann"]}), WRITE, column_tags=column_tags)
    assert str(e.value) == text
    assert len(double.requests()) == before


def not_utf8(arrow_type, cells):
    """A text column of `cells` as they are, UTF-8 or not: binary data
    viewed as text, which pyarrow does not check."""
    binary = {pa.string(): pa.binary(), pa.large_string(): pa.large_binary(),
              pa.string_view(): pa.binary_view()}[arrow_type]
    return pa.array(cells, binary).view(arrow_type)


def stream_with_bad_text_in_second_batch():
    first = pa.record_batch({"name": not_utf8(pa.string(), [b"a", b"b"])})
    second = pa.record_batch({"name": not_utf8(pa.string(), [b"c", b"\xe2\x82", b"d"])})
    return pa.RecordBatchReader.from_batches(first.schema, iter([first, second]))


@pytest.mark.parametrize("table, exc, text", [
    (pa.table({"name": ["a"], "period": pa.array([pa.MonthDayNano([1, 2, 3])],
                                                  pa.month_day_nano_interval())}), TypeError,
     "argument 'table': column \"period\" has type interval (Arrow format \"tin\"), which "
     "cannot be sealed: strings, binaries, booleans, integers, floats, decimals, dates, times, "
     "timestamps, durations and nulls can; cast it to one of them (to string, say) first"),
    (pa.table({"id": pa.array([b"ab"], pa.binary(2))}), TypeError,
     "has type fixed_size_binary (Arrow format \"w:2\"), which cannot be sealed"),
    (pa.table({"kind": pa.array(["a", "a"]).dictionary_encode()}), TypeError,
     "column \"kind\" has type dictionary"),
    (pa.table({"n": pa.array([["a"]])}), TypeError, "has type list"),
    # Text that is not UTF-8, in each text layout, found in any row.
    (pa.table({"name": not_utf8(pa.string(), [b"ok", b"caf\xc3"])}), ValueError,
     "column \"name\" holds text that is not UTF-8 at row 1: a string cell must be UTF-8; cast "
     "the column to binary to seal other bytes"),
    (pa.table({"a": ["x", "y", "z"],
               "name": not_utf8(pa.large_string(), [b"", b"\xed\xa0\x80", b"\xff"])}),
     ValueError, "column \"name\" holds text that is not UTF-8 at row 1"),
    (pa.table({"name": not_utf8(pa.string_view(), [b"a" * 20, b"ok", b"\xc0\xaf" * 10])}),
     ValueError, "column \"name\" holds text that is not UTF-8 at row 2"),
    (stream_with_bad_text_in_second_batch(), ValueError,
     "column \"name\" holds text that is not UTF-8 at row 3"),
    (pa.array(["a", "b"]), TypeError,
     "argument 'table': an Arrow table or record batch (a struct of columns) is needed, not "
     "unknown (Arrow format \"u\")"),
    ([["a"]], TypeError, "argument 'table': 'list' object cannot be converted to 'Arrow table"),
])
def test_tables_that_cannot_be_sealed_are_refused_before_the_service(session, double, table,
                                                                      exc, text):
    before = len(double.requests())
    with pytest.raises(exc) as e:
        session.encapsulate_arrow(table, WRITE)
    assert type(e.value) is exc and text in str(e.value)
    # Text that is not UTF-8 in a later batch of a stream is found when
    # that batch comes; the others are found before anything is sent.
    if not isinstance(table, pa.RecordBatchReader):
        assert len(double.requests()) == before
    # The session serves the next call.
    assert session.encapsulate_arrow(pa.table({"a": ["b"]}), WRITE)[0]


def test_binary_columns_take_bytes_that_are_not_utf8(session):
    raw = [b"\xff\xfe", b"caf\xc3", b"\xed\xa0\x80" * 5]
    table = pa.table({str(t): pa.array(raw, t)
                      for t in (pa.binary(), pa.large_binary(), pa.binary_view())})
    assert round_trip(session, table).read_arrow()[0].equals(table)


def test_a_failing_producer_fails_the_write_with_its_message(session, tmp_path):
    schema = pa.schema([("a", pa.string())])

    def batches():
        yield pa.record_batch({"a": ["x"]})
        raise OSError("the disk went away")

    path = tmp_path / "out.vlx"
    path.write_bytes(b"old")
    with pytest.raises(Error) as e:
        session.encapsulate_arrow(pa.RecordBatchReader.from_batches(schema, batches()), WRITE,
                                  path=path)
    assert "the disk went away" in str(e.value)
    # Nothing replaced the file, and no temporary file is left beside it.
    assert path.read_bytes() == b"old" and os.listdir(tmp_path) == ["out.vlx"]


# ---------------------------------------------------------------- hostile producers

@pytest.mark.parametrize("batch, text", [
    (HandMadeBatch(buffers=[None, int32s(0, 3, 1), DATA]),
     "invalid Arrow array: column \"cell\" has decreasing offsets at row 1"),
    (HandMadeBatch(buffers=[None, int32s(-1, 0, 1), DATA]),
     "invalid Arrow array: column \"cell\" has a negative offset"),
    (HandMadeBatch(buffers=[None, None, DATA]),
     "invalid Arrow array: column \"cell\" has no offsets buffer"),
    (HandMadeBatch(buffers=[None, int32s(0, 1, 2), None]),
     "invalid Arrow array: column \"cell\" has no data buffer"),
    (HandMadeBatch(null_count=1),
     "invalid Arrow array: column \"cell\" counts 1 nulls but has no validity bitmap"),
    (HandMadeBatch(null_count=7), "has null count 7 for length 2"),
    (HandMadeBatch(n_buffers=2), "column \"cell\" does not have the buffers of its type"),
    (HandMadeBatch(format=b"vz", n_buffers=2),
     "column \"cell\" does not have the buffers of its type"),
    (HandMadeBatch(child_length=1), "column \"cell\" is shorter than the batch"),
    (HandMadeBatch(offset=-3), "column \"cell\" is shorter than the batch"),
    (HandMadeBatch(length=-1), "bad batch length or offset"),
    (HandMadeBatch(struct_buffers=2), "a record batch has one buffer, not 2"),
    (HandMadeBatch(format=b"vu", length=1, buffers=[
        None, views(view(20, index=0, offset=10)), DATA, (ctypes.c_int64 * 1)(23)]),
     "column \"cell\" has a view outside its data buffer at row 0"),
    (HandMadeBatch(format=b"vu", length=1, buffers=[
        None, views(view(20, index=1)), DATA, (ctypes.c_int64 * 1)(23)]),
     "column \"cell\" has a view outside its data buffer at row 0"),
    (HandMadeBatch(format=b"vu", length=1, buffers=[
        None, views(view(-5)), DATA, (ctypes.c_int64 * 1)(23)]),
     "column \"cell\" has a negative view length at row 0"),
])
def test_a_hostile_producer_gets_an_error_not_a_crash(session, double, batch, text):
    before = len(double.requests())
    with pytest.raises(ValueError) as e:
        session.encapsulate_arrow(batch, WRITE)
    assert text in str(e.value) and e.value.__notes__ == ["in argument 'table'"]
    assert len(double.requests()) == before
    # What was taken over was released, once each.
    assert sorted(batch.released) == ["array", "schema"]


# Each case runs in a process of its own: were it read rather than refused,
# it would kill the process, or seal bytes the table does not hold.
CLAIM_RUN = """
    import sys
    sys.path.insert(0, sys.argv[1])
    import hand_made_arrow
    import virelantix_engine as ve
    session = ve.PySession("dm-TestDomain1")
    table = hand_made_arrow.CLAIMS[sys.argv[2]]()
    try:
        session.encapsulate_arrow(table, "w")
    except ValueError as e:
        print(e)
        print(e.__notes__)
    else:
        print("sealed")
"""


# Where the reason depends on the machine (its memory, or what the process
# has mapped), the claim alone is matched.
@pytest.mark.parametrize("name, text", [
    ("a view column claiming 2**40 buffers",
     'invalid Arrow array: column "cell" claims 1099511627776 data buffers, more than a view can '
     'index'),
    ("a view column claiming 2**31 - 1 data buffers",
     'invalid Arrow array: column "cell" claims 2147483650 buffers, '),
    ("a view's buffer size past any memory",
     'invalid Arrow array: column "cell" claims 1099511627776 bytes of data in buffer 0, '),
    ("a last offset of 2**31 - 1 over 3 bytes",
     'invalid Arrow array: column "cell" claims 2147483647 bytes of data, '),
    ("a large_string offset of 2**40",
     'invalid Arrow array: column "cell" claims 1099511627776 bytes of data, '),
    ("a length of 2**40 over three offsets",
     'invalid Arrow array: column "cell" claims 1099511627777 offsets of 4 bytes, '),
    ("a schema with 2**40 children",
     "invalid Arrow schema: the table claims 1099511627776 columns, "),
    ("a pyarrow table's offset of 4096 over 3 bytes",
     'invalid Arrow array: column "cell" claims 4096 bytes of data, past the end of the buffer '
     'that holds it (3 bytes)'),
    ("a pyarrow record batch's offset of 2**31 - 1 over 3 bytes",
     'invalid Arrow array: column "cell" claims 2147483647 bytes of data, past the end of the '
     'buffer that holds it (3 bytes)'),
])
def test_claims_past_what_the_buffers_hold_are_refused_before_a_read(double, name, text):
    here = os.path.dirname(os.path.abspath(__file__))
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(CLAIM_RUN), here, name],
                            capture_output=True, text=True, env={**os.environ}, timeout=120)
    # A process that read past the buffers ends by a signal.
    assert result.returncode == 0, result.stderr
    message, notes = result.stdout.splitlines()
    assert message.startswith(text) and notes == "[\"in argument 'table'\"]"
    assert not any(r["path"].endswith("/capsules") for r in double.requests())


@pytest.mark.parametrize("name, shown", [(None, "(none)"), (b"\xff\xfe", '("\\u{fffd}')])
def test_a_column_name_that_is_not_text_is_refused(session, name, shown):
    with pytest.raises(TypeError) as e:
        session.encapsulate_arrow(HandMadeBatch(name=name), WRITE)
    assert str(e.value).startswith("argument 'table': column 0 has a name that is not text " +
                                   shown)


def test_hand_made_views_read_back(session):
    batch = HandMadeBatch(format=b"vz", length=2, buffers=[
        None, views(view(3, inline=b"abc"), view(13, index=0, offset=10)), DATA,
        (ctypes.c_int64 * 1)(23)])
    read = round_trip(session, batch).read_arrow()[0]
    assert read.column("cell").to_pylist() == [b"abc", DATA.raw[10:23]]


# ---------------------------------------------------------------- reading

def test_read_arrow_applies_the_policies_and_reports_the_read(session, double):
    # The demo policy redacts "person" and drops records tagged "restricted".
    def cell(text, *tags):
        data = text.encode()
        return PyDataElement(data, [PySpanTag(PyTag(t, STRING, "", "test", (1, 0, 0)), 0,
                                              len(data)) for t in tags])
    columns = [PyColumnDefinition("name", [], False), PyColumnDefinition("city", [], False)]
    rows = [[cell("Ann", "person"), cell("Lyon")], [cell("Bob"), cell("Oslo", "restricted")],
            [cell("Cy"), cell("Rome")]]
    bundle, _ = session.encapsulate(columns, rows, WRITE)
    capsule, _ = session.open_capsule(None, bundle, READ)
    logged = len(double.access_log())
    table, column_tags, extra = capsule.read_arrow({"purpose": "analytics"}, span_tags=True)
    assert len(double.access_log()) == logged + 1
    # Written as lists, the columns come back as binary.
    assert table.column_names == ["name", "name.span_tags", "city", "city.span_tags"]
    assert table.column("name").to_pylist() == [b"{redacted}", b"Cy"]
    assert table.column("city").to_pylist() == [b"Lyon", b"Rome"]
    (span,), () = table.column("name.span_tags").to_pylist()
    assert span == {"name": "person", "tag_type": STRING, "value": "{redacted}",
                    "source": "test", "hook_version": "1.0.0", "start": 0, "end": 10}
    assert table.column("city.span_tags").to_pylist() == [[], []]
    # Without span tags: the data columns alone, as read_all gives them, the
    # read logged the same.
    plain = capsule.read_arrow({"purpose": "analytics"})[0]
    assert plain.to_pydict() == {"name": [b"{redacted}", b"Cy"], "city": [b"Lyon", b"Rome"]}
    log = double.access_log()
    assert len(log) == logged + 2 and log[-1]["entry"]["readInfo"] == log[-2]["entry"]["readInfo"]


def test_read_arrow_arguments(session):
    capsule = round_trip(session, pa.table({"a": ["b"]}))
    with pytest.raises(TypeError) as e:
        capsule.read_arrow({}, span_tags=1)
    assert str(e.value).startswith("argument 'span_tags': ")
    with pytest.raises(TypeError) as e:
        capsule.read_arrow({"a": 1})


def run_python(code, env=None):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                            text=True, env=env, timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_without_pyarrow_the_module_imports_and_a_read_offers_a_stream(double):
    # pyarrow made unimportable before the module is imported.
    out = run_python("""
        import sys
        sys.modules["pyarrow"] = None
        import virelantix_engine as ve

        class OneBatch:  # the schema and array of a pyarrow-free producer
            def __init__(self, capsules):
                self.capsules = capsules
            def __arrow_c_array__(self, requested_schema=None):
                return self.capsules

        session = ve.PySession("dm-TestDomain1")
        bundle, _ = session.encapsulate(
            [ve.PyColumnDefinition("a", [], False)], [[ve.PyDataElement(b"x", [])]], "w")
        capsule, _ = session.open_capsule(None, bundle, "r")
        table, tags, extra = capsule.read_arrow()
        print(type(table).__name__, repr(table))
        capsule_object = table.__arrow_c_stream__()
        print(type(capsule_object).__name__, repr(table))
        try:
            table.__arrow_c_stream__()
        except ValueError as e:
            print(e)
        # polars takes the stream without pyarrow.
        import polars as pl
        frame = pl.DataFrame(capsule.read_arrow()[0])
        print(frame["a"].to_list())
    """, env={**os.environ})
    assert out.splitlines() == [
        "PyArrowStream <virelantix_engine.PyArrowStream>",
        "PyCapsule <virelantix_engine.PyArrowStream (taken)>",
        "the table's Arrow stream was already taken by an earlier consumer",
        "[b'x']"]



def test_a_read_into_pyarrow_imports_no_pandas(double):
    # pyarrow.table() asks whether its argument is a pandas DataFrame, which
    # imports pandas; the table read_arrow returns is made without it. (So
    # is the table written: pa.array of Python values imports pandas too.)
    out = run_python("""
        import struct
        import sys
        import pyarrow as pa
        import virelantix_engine as ve

        session = ve.PySession("dm-TestDomain1")
        names = pa.Array.from_buffers(pa.string(), 2, [
            None, pa.py_buffer(struct.pack("<3i", 0, 1, 2)), pa.py_buffer(b"xy")])
        table = pa.Table.from_arrays([names], names=["a"])
        bundle, _ = session.encapsulate_arrow(table, "w")
        capsule, _ = session.open_capsule(None, bundle, "r")
        print("pandas" in sys.modules)
        back, _, _ = capsule.read_arrow()
        print(type(back).__name__, back.equals(table), "pandas" in sys.modules)
    """, env={**os.environ})
    assert out.splitlines() == ["False", "Table True False"]

# The table written, its budget, and how the growth is measured: the peak
# resident size (VmHWM, reset through clear_refs) above the resident size
# before the call, in a process of its own.
BOUNDED_WRITE = """
    import sys
    import pyarrow as pa
    import virelantix_engine as ve

    def status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024

    BATCHES, ROWS, CELL = 48, 4096, 1024  # 2 columns: 384 MiB in all
    schema = pa.schema([("a", pa.binary()), ("b", pa.string())])

    def batches():
        for i in range(BATCHES):
            blob = bytes([65 + i % 26]) * CELL
            yield pa.record_batch([pa.array([blob] * ROWS, pa.binary()),
                                   pa.array([blob.decode()] * ROWS, pa.string())], schema=schema)

    session = ve.PySession("dm-TestDomain1")
    session.encapsulate_arrow(pa.table({"a": [b"warm"], "b": ["up"]}), "w")
    before = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    _, ids = session.encapsulate_arrow(pa.RecordBatchReader.from_batches(schema, batches()), "w",
                                       path=sys.argv[1])
    print(status("VmHWM") - before, len(ids))
"""


def test_a_table_larger_than_a_memory_budget_is_written_from_a_stream(session, tmp_path):
    table_size = 48 * 4096 * 1024 * 2
    budget = table_size // 2
    path = tmp_path / "large.vlx"
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(BOUNDED_WRITE), str(path)],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    growth, capsules = map(int, result.stdout.split())
    assert growth < budget, f"peak growth {growth} bytes for a table of {table_size}"
    # Many capsules, all in one bundle file that opens.
    assert capsules > 3
    capsule, refused = session.open_capsule(path, None, READ)
    assert refused == [] and len(capsule.capsule_ids()) == capsules - 1


def test_the_dataframe_example_protects_and_reads_back(double):
    pytest.importorskip("pandas")
    root = pathlib.Path(__file__).resolve().parents[2]
    setup = __import__("json").loads((root / "examples" / "demo-service.json").read_text())
    for item in setup:
        double._control("POST", item["command"], item["body"])
    out = run_python((root / "examples" / "protect_dataframe.py").read_text(),
                     env={**os.environ})
    lines = out.splitlines()
    assert lines[0].split() == ["name", "email", "city"]
    assert lines[1].split() == ["0", "{redacted}", "Smith", "ann@example.com", "Lyon"]
    assert len(lines) == 4


def test_a_bundle_file_that_cannot_be_written_fails_before_the_service(session, double,
                                                                       tmp_path):
    from virelantix_engine import BundleError
    path = tmp_path / "no-such-folder" / "out.vlx"
    before = len(double.requests())
    with pytest.raises(BundleError) as e:
        session.encapsulate_arrow(pa.table({"a": ["b"]}), WRITE, path=path)
    assert str(e.value) == ('CapsuleError("Failed to save bundle to file: failed file IO '
                            'operation: No such file or directory (file \'%s\')")' % path)
    assert len(double.requests()) == before
