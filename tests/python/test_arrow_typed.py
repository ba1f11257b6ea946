"""Typed Arrow columns and nulls through encapsulate_arrow and read_arrow,
against the service double: every accepted type with its edge values and
nulls comes back with the same schema and the same value bits, through bytes
and through a file; other types are refused naming the column; a null is
told apart from an empty cell; a redacted typed cell comes back null and is
counted as redacted; policies and hooks see a null as an empty cell."""

import base64
import datetime
import json
import math
from decimal import Decimal

import pytest

pa = pytest.importorskip("pyarrow")
np = pytest.importorskip("numpy")

from conftest import READ, WRITE  # noqa: E402
from driver import required_hook  # noqa: E402
from virelantix_engine import PySession, PyTag  # noqa: E402

DOMAIN = "dm-TestDomain1"
TYPE_TAG = "virelantix.io/arrow-type"
UNARY = 0

I64 = (-2**63, 2**63 - 1)
NAN_BITS = [0x7FF8000000000000, 0xFFF8000000000000, 0x7FF0000000000001]


def ints(arrow_type, values):
    return pa.array(values, arrow_type)


def float_bits(arrow_type, bits):
    """Floats of exactly these bit patterns (None: null)."""
    width = {pa.float16(): np.uint16, pa.float32(): np.uint32, pa.float64(): np.uint64}[arrow_type]
    dtype = {pa.float16(): np.float16, pa.float32(): np.float32, pa.float64(): np.float64}[
        arrow_type]
    raw = np.array([0 if b is None else b for b in bits], width).view(dtype)
    return pa.array(raw, arrow_type, mask=np.array([b is None for b in bits]))


# name -> array: every accepted type, each with its edge values and a null.
COLUMNS = {
    "bool": pa.array([True, False, None]),
    "int8": ints(pa.int8(), [-128, 127, 0, None]),
    "int16": ints(pa.int16(), [-2**15, 2**15 - 1, None]),
    "int32": ints(pa.int32(), [-2**31, 2**31 - 1, None]),
    "int64": ints(pa.int64(), [*I64, -1, None]),
    "uint8": ints(pa.uint8(), [0, 255, None]),
    "uint16": ints(pa.uint16(), [0, 2**16 - 1, None]),
    "uint32": ints(pa.uint32(), [0, 2**32 - 1, None]),
    "uint64": ints(pa.uint64(), [0, 2**64 - 1, None]),
    # NaN, the infinities, -0.0, the smallest subnormal, the largest value,
    # NaNs with a sign and a payload, a null.
    "halffloat": float_bits(pa.float16(), [0x7E00, 0x7C00, 0xFC00, 0x8000, 0x0001, 0x7BFF,
                                           0x7C01, 0x3555, None]),
    "float": float_bits(pa.float32(), [0x7FC00000, 0x7F800000, 0xFF800000, 0x80000000,
                                       0x00000001, 0x7F7FFFFF, 0xFFC00000, 0x3DCCCCCD, None]),
    "double": float_bits(pa.float64(), [NAN_BITS[0], 0x7FF0000000000000, 0xFFF0000000000000,
                                        0x8000000000000000, 1, 0x7FEFFFFFFFFFFFFF, NAN_BITS[1],
                                        NAN_BITS[2], 0x3FB999999999999A, None]),
    "decimal128": pa.array([Decimal("9" * 28 + "." + "9" * 10), Decimal("-0.0000000001"),
                            Decimal("0E-10"), None], pa.decimal128(38, 10)),
    "decimal128 negative scale": pa.array([Decimal("12300"), Decimal("0"), None],
                                          pa.decimal128(5, -2)),
    "decimal256": pa.array([Decimal("-" + "9" * 38 + "." + "9" * 38), Decimal("1E-38"), None],
                           pa.decimal256(76, 38)),
    "decimal32": pa.array([Decimal("-9999999.99"), None], pa.decimal32(9, 2)),
    "decimal64": pa.array([Decimal("99999999999999999.9"), None], pa.decimal64(18, 1)),
    "date32": pa.array([datetime.date(1, 1, 1), datetime.date(9999, 12, 31),
                        datetime.date(2024, 2, 29), datetime.date(1969, 12, 31), None]),
    "date32 far": ints(pa.date32(), [-2**31, 2**31 - 1, None]),
    "date64": ints(pa.date64(), [86400000 * 19782, -86400000 * 719162, None]),
    "time32[s]": ints(pa.time32("s"), [0, 86399, None]),
    "time32[ms]": ints(pa.time32("ms"), [0, 86399999, None]),
    "time64[us]": ints(pa.time64("us"), [0, 86399999999, None]),
    "time64[ns]": ints(pa.time64("ns"), [0, 86399999999999, None]),
    "timestamp[s]": ints(pa.timestamp("s"), [*I64, -62135596800, None]),
    "timestamp[ms, tz=UTC]": ints(pa.timestamp("ms", tz="UTC"), [1709210096123, -1, None]),
    "timestamp[us, tz=Europe/Paris]": ints(pa.timestamp("us", tz="Europe/Paris"),
                                           [1709210096123456, 0, None]),
    "timestamp[ns, tz=+05:30]": ints(pa.timestamp("ns", tz="+05:30"), [*I64, None]),
    "duration[s]": ints(pa.duration("s"), [*I64, None]),
    "duration[ms]": ints(pa.duration("ms"), [-1500, None]),
    "duration[us]": ints(pa.duration("us"), [1, None]),
    "duration[ns]": ints(pa.duration("ns"), [*I64, None]),
    "null": pa.array([None, None], pa.null()),
    "string": pa.array(["", "Zoë", None]),
    "large_string": pa.array(["", None, "x" * 20], pa.large_string()),
    "string_view": pa.array([None, "", "a cell well past twelve bytes"], pa.string_view()),
    "binary": pa.array([b"", b"\xff", None], pa.binary()),
    "large_binary": pa.array([None, b""], pa.large_binary()),
    "binary_view": pa.array([b"", None, b"\x00" * 20], pa.binary_view()),
}

# The texts that policies, hooks and the lists road see for each column's
# first value.
FIRST_TEXTS = {
    "bool": "true", "int64": "-9223372036854775808", "uint64": "0", "halffloat": "NaN",
    "double": "NaN", "decimal128": "9" * 28 + "." + "9" * 10, "date32": "0001-01-01",
    "date64": "2024-02-29", "time64[ns]": "00:00:00.000000000",
    "timestamp[ms, tz=UTC]": "2024-02-29T12:34:56.123Z",
    "timestamp[us, tz=Europe/Paris]": "2024-02-29T12:34:56.123456Z",
    "duration[ms]": "-PT1.500S",
}


def padded(array, rows):
    """`array` repeated to `rows` values."""
    return pa.concat_arrays([array] * (rows // len(array) + 1)).slice(0, rows)


def all_types_table():
    rows = max(len(a) for a in COLUMNS.values())
    return pa.table({name: padded(array, rows) for name, array in COLUMNS.items()})


def assert_same(read, table):
    """Same schema, same nulls, same value bits (NaN payloads and -0.0
    included)."""
    assert read.schema == table.schema
    for name in table.column_names:
        a = read.column(name).combine_chunks()
        b = table.column(name).combine_chunks()
        if pa.types.is_floating(b.type):
            width = {16: pa.uint16(), 32: pa.uint32(), 64: pa.uint64()}[b.type.bit_width]
            a, b = a.view(width), b.view(width)
        assert a.equals(b), name
    read.validate(full=True)


@pytest.fixture
def session(double):
    return PySession(DOMAIN)


def round_trip(session, table, tmp_path=None, **kw):
    path = None if tmp_path is None else tmp_path / "typed.vlx"
    bundle, ids = session.encapsulate_arrow(table, WRITE, path=path, **kw)
    capsule, refused = session.open_capsule(path, bundle, READ)
    assert refused == []
    return capsule


@pytest.mark.parametrize("to_file", [False, True], ids=["bytes", "file"])
def test_every_accepted_type_round_trips_exactly(session, tmp_path, to_file):
    table = all_types_table()
    capsule = round_trip(session, table, tmp_path if to_file else None)
    read, column_tags, _ = capsule.read_arrow()
    assert_same(read, table)
    assert column_tags == [[] for _ in table.column_names]
    # In a stream of batches, sliced, the same.
    reader = pa.RecordBatchReader.from_batches(
        table.schema, iter(table.slice(1).to_batches(max_chunksize=3)))
    assert_same(round_trip(session, reader).read_arrow()[0], table.slice(1))


def test_the_lists_road_sees_the_canonical_texts_and_the_type_tag(session):
    table = all_types_table()
    capsule = round_trip(session, table)
    names, tags, data, _ = capsule.read_all()
    assert names == table.column_names
    for c, name in enumerate(names):
        type_tags = [t.value for t in tags[c] if t.name == TYPE_TAG]
        assert type_tags == [str(table.schema.field(name).type)]
    for name, text in FIRST_TEXTS.items():
        assert data[0][names.index(name)] == text.encode(), name
    # A null is an empty cell there, and no span tag shows it: a cell with
    # bytes carries its column's type tag, a null or empty cell nothing.
    _, _, _, rows, spans, _ = capsule.read_all_with_tags()
    c = names.index("int64")
    assert rows[2][c] == b"-1" and rows[3][c] == b""
    assert [t.tag.name for t in spans[2][c]] == [TYPE_TAG] and spans[3][c] == []
    for row, row_spans in zip(rows, spans):
        for cell, cell_spans in zip(row, row_spans):
            assert (cell_spans == []) == (cell == b"")


@pytest.mark.parametrize("arrow_type, values", [
    (pa.string(), ["", None, "a", None]),
    (pa.binary(), [None, b"", b"a", b""]),
    (pa.large_string(), [None, None, "", ""]),
])
def test_a_null_is_told_apart_from_an_empty_cell(session, arrow_type, values):
    table = pa.table({"v": pa.array(values, arrow_type)})
    read = round_trip(session, table).read_arrow()[0]
    assert read.column("v").to_pylist() == values
    assert read.column("v").null_count == values.count(None)


def test_a_redacted_typed_cell_comes_back_null_and_is_counted(session, double):
    double.set_read_context(READ, {}, policy_path="read_redact.wasm")
    pii = PyTag("pii", UNARY, "", "test", (1, 0, 0))
    table = pa.table({"amount": pa.array([1.5, None, -2.0]),
                      "day": pa.array([datetime.date(2024, 2, 29), None, None]),
                      "name": ["Ann", None, ""],
                      "other": pa.array([1, 2, 3], pa.int8())})
    capsule = round_trip(session, table,
                         column_tags={"amount": [pii], "day": [pii], "name": [pii]})
    logged = len(double.access_log())
    read, column_tags, _ = capsule.read_arrow(span_tags=True)
    assert read.column("amount").to_pylist() == [None, None, None]
    assert read.column("day").to_pylist() == [None, None, None]
    # A string keeps the marker; an empty or null cell has nothing to redact.
    assert read.column("name").to_pylist() == ["{redacted}", None, ""]
    assert read.column("other").to_pylist() == [1, 2, 3]
    assert read.schema.field("amount").type == pa.float64()
    # The redaction shows on its span tags and in the access log: one per
    # cell that had a value.
    assert [len(s) for s in read.column("amount.span_tags").to_pylist()] == [2, 0, 2]
    (entry,) = double.access_log()[logged:]
    redacted = {t["tag"]["name"]: t["occurrences"]
                for t in entry["entry"]["readInfo"]["redactedTags"]["uniqueTags"]}
    assert redacted["pii"] == 2 + 1 + 1


def test_a_policy_sees_a_null_as_an_empty_cell(session, double):
    # "secret" on a column drops every record whose cell in it has bytes.
    double.set_read_context(READ, {}, policy_path="read_deny_record.wasm")
    secret = PyTag("secret", UNARY, "", "test", (1, 0, 0))
    table = pa.table({"n": pa.array([1, None, 3, None], pa.int64()),
                      "s": pa.array(["x", None, "", "y"]),
                      "k": ["a", "b", "c", "d"]})
    read = round_trip(session, table, column_tags={"n": [secret], "s": [secret]}).read_arrow()[0]
    # Only the rows whose secret cells are all null or empty come back.
    assert read.column("k").to_pylist() == ["b"]
    assert read.column("n").to_pylist() == [None] and read.column("s").to_pylist() == [None]


def test_a_hook_sees_a_null_as_an_empty_cell(session, double):
    double.set_write_context(WRITE, {"requiredHooks": [required_hook("people")]})
    double.set_hook("people", words={"Ann": {"name": "person"}, "7": {"name": "seven"}})
    table = pa.table({"name": ["Ann", None, ""], "n": pa.array([7, None, 0], pa.int32())})
    capsule = round_trip(session, table)
    # The hook's call for the table (the extras capsule has its own).
    bodies = [json.loads(base64.b64decode(r["body_base64"])) for r in double.requests()
              if r["operation"] == "domain_data_tagging_hook_invoke"]
    (body,) = [b for b in bodies if len(b["records"]) == 3]
    contents = [[e["content"] for e in record["elements"]] for record in body["records"]]
    assert contents == [["Ann", "7"], ["", ""], ["", "0"]]
    read = capsule.read_arrow(span_tags=True)[0]
    assert read.column("name").to_pylist() == ["{redacted}", None, ""]
    assert read.column("n").to_pylist() == [7, None, 0]
    # The null cell has no tag of its own, not even its column's.
    assert [sorted(t["name"] for t in s) for s in read.column("n.span_tags").to_pylist()] == \
        [["seven", TYPE_TAG], [], [TYPE_TAG]]


def dictionary():
    return pa.array(["a", "a"]).dictionary_encode()


class Point(pa.ExtensionType):
    def __init__(self):
        super().__init__(pa.int64(), "test.point")

    def __arrow_ext_serialize__(self):
        return b""

    @classmethod
    def __arrow_ext_deserialize__(cls, storage_type, serialized):
        return cls()


@pytest.mark.parametrize("column, shown", [
    (pa.array([["a"]]), "list"),
    (pa.array([{"x": 1}]), "struct"),
    (pa.array([[("k", 1)]], pa.map_(pa.string(), pa.int64())), "map"),
    (dictionary(), "dictionary"),
    (pa.array([pa.MonthDayNano([1, 2, 3])], pa.month_day_nano_interval()), "interval"),
    (pa.ExtensionArray.from_storage(Point(), pa.array([1])), 'extension "test.point"'),
    (pa.ExtensionArray.from_storage(pa.uuid(), pa.array([b"\x00" * 16], pa.binary(16))),
     'extension "arrow.uuid"'),
])
def test_other_types_are_refused_naming_the_column(session, double, column, shown):
    table = pa.table({"ok": pa.array([1] * len(column)), "the column": column})
    before = len(double.requests())
    with pytest.raises(TypeError) as e:
        session.encapsulate_arrow(table, WRITE)
    text = str(e.value)
    assert text.startswith("argument 'table': column \"the column\" has type " + shown), text
    # What to do instead.
    assert text.endswith(" first") or " first (" in text, text
    assert len(double.requests()) == before


def test_a_time_of_day_outside_a_day_is_refused_naming_the_column_and_row(session, double):
    table = pa.table({"t": pa.array([0, 86400], pa.time32("s"))})
    with pytest.raises(ValueError) as e:
        session.encapsulate_arrow(table, WRITE)
    assert str(e.value).startswith('column "t" holds a time of day outside one day at row 1')


def test_a_pandas_frame_with_nulls_and_nans_goes_in_as_it_is(session):
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"name": ["Ann", None, "Cy"], "amount": [1.5, math.nan, None],
                          "signup": pd.to_datetime(["2024-02-29", None, "1969-12-31"])})
    table = pa.Table.from_pandas(frame, preserve_index=False)
    read = round_trip(session, frame).read_arrow()[0]
    assert read.schema == table.schema
    assert read.column("amount").null_count == table.column("amount").null_count
    assert read.to_pandas().equals(frame)
