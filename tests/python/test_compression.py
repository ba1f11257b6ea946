"""compression="zstd" on both writes: round trips through bytes and files,
the bundle it saves, off unless asked for, and the arguments refused before
the service is called. (The stored marker, its refusal by a reader of the
plain body record and hostile frames are tested in the capsule layer.)"""

import pytest

from conftest import READ, WRITE
from virelantix_engine import PyColumnDefinition, PyDataElement, PySession, PySpanTag, PyTag

pa = pytest.importorskip("pyarrow")

DOMAIN = "dm-TestDomain1"


@pytest.fixture
def session(double):
    return PySession(DOMAIN)


def table(rows):
    return pa.table({
        "name": pa.array(["person %d" % (i % 97) for i in range(rows)]),
        "note": pa.array(["called about the invoice %d" % (i % 13) if i % 7 else ""
                          for i in range(rows)]),
    })


def read_back(session, bundle=None, path=None):
    capsule, refused = session.open_capsule(path, bundle, READ)
    assert refused == []
    return capsule


@pytest.mark.parametrize("to_file", [False, True], ids=["bytes", "file"])
def test_an_arrow_table_round_trips_compressed(session, tmp_path, to_file):
    t = table(50_000)
    path = tmp_path / "t.vlx" if to_file else None
    bundle, ids = session.encapsulate_arrow(t, WRITE, path=path, compression="zstd")
    capsule = read_back(session, bundle, path)
    back, column_tags, extra = capsule.read_arrow()
    assert back.equals(t) and extra == ""
    # The lists road reads the same capsules.
    _, _, rows, _ = capsule.read_all()
    assert [r[0] for r in rows[:3]] == [b"person 0", b"person 1", b"person 2"]


def test_typed_columns_with_nulls_round_trip_compressed(session):
    import datetime
    t = pa.table({
        "amount": pa.array([1.5, None, float("inf"), -0.0] * 500, pa.float64()),
        "signup": pa.array([datetime.date(2024, 2, 29), None, None, datetime.date(1970, 1, 1)]
                           * 500, pa.date32()),
        "note": pa.array(["", None, "x", "called"] * 500),
    })
    bundle, _ = session.encapsulate_arrow(t, WRITE, compression="zstd")
    back, _, _ = read_back(session, bundle).read_arrow()
    assert back.schema == t.schema and back.equals(t)


def test_lists_read_the_same_compressed_as_plain(session):
    tag = PyTag("pii", 0, "", "manual", (1, 0, 0))
    columns = [PyColumnDefinition("a", [tag]), PyColumnDefinition("b")]
    rows = [[PyDataElement(b"hello %d" % i, [PySpanTag(tag, 0, 5)]), PyDataElement(b"")]
            for i in range(1000)]
    reads = []
    for compression in (None, "zstd"):
        bundle, ids = session.encapsulate(columns, rows, WRITE, extra="note",
                                          compression=compression)
        reads.append(repr(read_back(session, bundle).read_all_with_tags()))
    assert reads[0] == reads[1]
    assert "hello 999" in reads[1] and "'note'" in reads[1]


def test_compression_saves_and_is_off_unless_asked(session):
    t = table(100_000)
    plain, _ = session.encapsulate_arrow(t, WRITE)
    none, _ = session.encapsulate_arrow(t, WRITE, compression=None)
    packed, _ = session.encapsulate_arrow(t, WRITE, compression="zstd")
    # Keys, nonces and times differ from write to write, the layout not.
    assert len(none) == len(plain)
    assert len(packed) < len(plain) / 5
    for bundle in (plain, packed):
        back, _, _ = read_back(session, bundle).read_arrow()
        assert back.equals(t)


@pytest.mark.parametrize("value, error, text", [
    ("gzip", ValueError, "argument 'compression': None or 'zstd', not \"gzip\""),
    ("ZSTD", ValueError, "argument 'compression': None or 'zstd', not \"ZSTD\""),
    (1, TypeError, "argument 'compression': "),
])
@pytest.mark.parametrize("road", ["lists", "arrow"])
def test_unknown_compression_is_refused_before_the_service(session, double, road, value, error,
                                                           text):
    before = len(double.requests())
    with pytest.raises(error) as raised:
        if road == "arrow":
            session.encapsulate_arrow(table(3), WRITE, compression=value)
        else:
            session.encapsulate([PyColumnDefinition("a")], [[PyDataElement(b"x")]], WRITE,
                                compression=value)
    assert str(raised.value).startswith(text)
    assert len(double.requests()) == before


def test_compression_is_keyword_only(session):
    with pytest.raises(TypeError):
        session.encapsulate_arrow(table(3), WRITE, None, None, (), "", None, None, "zstd")
