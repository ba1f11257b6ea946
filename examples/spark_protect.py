"""Protect a Parquet dataset on Spark, and read it back under a policy.

    spark_protect.py sample SOURCE [--rows N] [--files N]
    spark_protect.py protect SOURCE PROTECTED [--write-context NAME]
    spark_protect.py read PROTECTED OUTPUT [--read-context NAME] [--param KEY=VALUE ...]

`protect` reads the Parquet dataset SOURCE and seals the Arrow batches that
Spark hands to `DataFrame.mapInArrow` into bundles: a batch of at most
BUNDLE_BYTES of Arrow data becomes one bundle, a larger one is cut into
bundles of at most that much. PROTECTED is again a Parquet dataset, one row
per bundle:

    batch_id  string   "<partition>-<bundle>", e.g. "00003-00012": the
                       partition, and the bundle's place among its bundles
    rows      bigint   the number of rows sealed in the bundle
    bundle    binary   the bundle

written in row groups of about ROW_GROUP_BYTES (see write_protected), so that
no task holds more bundles than that in its Parquet writer or reader.

`read` opens every bundle of PROTECTED under a read context with the given
read parameters, reads it as a stream (one Arrow batch per capsule, each
decrypted as Spark takes it) and writes the rows that the policy lets through
as the Parquet dataset OUTPUT, with the source's columns: dropped records are
absent and redacted stretches read "{redacted}". The columns are those of the first
bundle, as the engine gives them back (--schema names them instead).
`sample` writes a small dataset of names, e-mails, cities, amounts, sign-up
dates and notes, one cell in twenty null, to try it on.

Every Python worker of the executors makes its session once, on its first
batch, from the session's settings (domain id and service URL: all that a
PySession pickles to) and the worker's environment (VIRELANTIX_API_KEY,
VIRELANTIX_API_URL), and keeps it for all later batches and tasks, with its
token and its cached data keys. Nothing secret travels with the job.

Against the service double (see the README), whose setup
examples/spark-service.json holds the contexts used here:

    python examples/spark_protect.py sample /tmp/people
    python examples/spark_protect.py protect /tmp/people /tmp/people.protected
    python examples/spark_protect.py read /tmp/people.protected /tmp/people.read \\
        --param purpose=analytics
"""

from __future__ import annotations

import argparse
import datetime
import os
import pickle
import random
import sys
from dataclasses import dataclass, field
from typing import Iterable, Iterator, Mapping, Optional, Sequence

import pyarrow as pa  # type: ignore[import-untyped]
import pyarrow.parquet as pq  # type: ignore[import-untyped]
from pyspark import TaskContext
from pyspark.sql import DataFrame, SparkSession
from pyspark.sql.pandas.types import from_arrow_schema, to_arrow_schema
from pyspark.sql.types import StructType

from virelantix_engine import PySession, PyTag, TagType

DOMAIN = os.environ.get("VIRELANTIX_DOMAIN", "dm-ExampLe1234")
WRITE_CONTEXT = "spark-write"
READ_CONTEXT = "spark-read"

PERSON = PyTag("person", TagType.STRING, "", "spark-example", (1, 0, 0))

# Column tags by column name; a column not named here gets none. The write
# context's hooks add their span tags to every cell as usual.
COLUMN_TAGS: dict[str, list[PyTag]] = {
    "name": [PERSON],
    "email": [PERSON],
}

# The Arrow data that one bundle seals at most. A bundle is about as large
# as what it seals, and every copy of it that Spark makes (the batch that
# carries it back to the JVM, the row that the Parquet writer takes, the page
# it lands in) is one bundle: this keeps those copies small whatever the
# width of the table's rows. Spark's batches are of at most
# spark.sql.execution.arrow.maxRecordsPerBatch rows (10,000 by default).
BUNDLE_BYTES = 8 << 20

# The size of the protected dataset's Parquet row groups. A Parquet writer
# holds a whole row group in memory before it writes it out, and a reader
# reads a whole one in (the bundle column's chunk, then a column vector of
# it): this bounds what a task of either job holds.
ROW_GROUP_BYTES = 16 << 20

# The size of the read job's output row groups: Parquet's default (128 MiB)
# would have every read task hold that much of the table, and copies of it
# to compress it, before it writes any.
OUTPUT_ROW_GROUP_BYTES = 32 << 20

# The options of the protected dataset's Parquet writer. Parquet checks a
# page's and a row group's size only every 100 rows at first, then every
# few rows more as it estimates the size of a row: sized for ordinary rows,
# which are small. Rows of bundles are megabytes each, and 100 of them
# (often a task's whole output) would go into one page and one row group,
# which the writer then copies to compress it: hundreds of megabytes, more
# than the driver's default heap of 1 GiB in local mode. So it checks after
# every row, against ROW_GROUP_BYTES. Bundles are encrypted and do not
# compress, and a dictionary of them is useless: neither is tried.
PROTECTED_WRITE_OPTIONS = {
    "parquet.block.size": str(ROW_GROUP_BYTES),
    "parquet.page.size.row.check.min": "1",
    "parquet.page.size.row.check.max": "1",
    "parquet.enable.dictionary": "false",
    "compression": "uncompressed",
}

# The Spark settings of the jobs. The batches that Spark hands to Python
# (the protect job's rows, the read job's bundles) end at this many bytes as
# well as at maxRecordsPerBatch rows. Spark's Parquet reader decodes a source
# into column vectors of columnarReaderBatchSize rows (4096 by default): 100
# MB and more on the heap for rows of a few dozen kilobytes, held by every
# task at once; a quarter of that suits narrow rows as well.
SPARK_SETTINGS = {
    "spark.sql.execution.arrow.maxBytesPerBatch": str(8 << 20),
    "spark.sql.parquet.columnarReaderBatchSize": "1024",
}

# One row per bundle.
PROTECTED_SCHEMA = pa.schema([
    pa.field("batch_id", pa.string(), nullable=False),
    pa.field("rows", pa.int64(), nullable=False),
    pa.field("bundle", pa.binary(), nullable=False),
])
PROTECTED_DDL = "batch_id string, rows bigint, bundle binary"


# The sessions of this process, by the settings they pickle to. A task's
# closure is unpickled afresh for every task, and with it a new PySession;
# this keeps the first one of a Python worker for every later batch and task
# that it runs, so the worker authenticates once and reuses its data keys.
# A worker that Spark forks from its daemon inherits the daemon's table,
# which is empty unless the daemon made sessions itself.
_worker_sessions: dict[bytes, PySession] = {}


def worker_session(settings: PySession) -> PySession:
    """This process's session for the domain id and service URL of
    `settings`: `settings` itself on the first call, the same object after."""
    return _worker_sessions.setdefault(pickle.dumps(settings), settings)


@dataclass(frozen=True)
class Protect:
    """The `mapInArrow` function of the protect job: one bundle per batch of
    at most `bundle_bytes` of Arrow data, more for a larger batch.

    Pickles as the session's settings, the context's name and the column
    tags; the API key is read where it runs."""

    session: PySession
    write_context: str
    column_tags: Mapping[str, Sequence[PyTag]] = field(default_factory=dict)
    bundle_bytes: int = BUNDLE_BYTES

    def __call__(self, batches: Iterable[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
        session = worker_session(self.session)
        context = TaskContext.get()
        # The partition id and the bundle's place among the partition's
        # bundles name it; a retried task reads the same batches again, cuts
        # them alike and names its bundles alike.
        partition = context.partitionId() if context is not None else 0
        index = 0
        for batch in batches:
            for part in slices(batch, self.bundle_bytes):
                bundle, _ = session.encapsulate_arrow(part, self.write_context,
                                                      column_tags=self.column_tags)
                assert bundle is not None  # no path: the bundle comes back as bytes
                yield pa.RecordBatch.from_arrays(
                    [pa.array(["%05d-%05d" % (partition, index)], pa.string()),
                     pa.array([part.num_rows], pa.int64()),
                     pa.array([bundle], pa.binary())],
                    schema=PROTECTED_SCHEMA)
                index += 1


def slices(batch: pa.RecordBatch, most_bytes: int) -> Iterator[pa.RecordBatch]:
    """`batch` cut into slices of equal row counts, each of about
    `most_bytes` of Arrow data at most (rows taken as equally wide); none for
    an empty batch."""
    if batch.num_rows == 0:
        return
    count = max(1, -(-batch.nbytes // most_bytes))
    step = -(-batch.num_rows // count)
    for start in range(0, batch.num_rows, step):
        yield batch.slice(start, step)


@dataclass(frozen=True)
class Read:
    """The `mapInArrow` function of the read job: the visible rows of every
    bundle, as batches of `schema`."""

    session: PySession
    read_context: str
    read_parameters: Mapping[str, str]
    schema: pa.Schema

    def __call__(self, batches: Iterable[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
        session = worker_session(self.session)
        for batch in batches:
            for bundle in batch.column("bundle"):
                capsule, _ = session.open_capsule(None, bundle.as_py(), self.read_context)
                # One batch per capsule, read (and logged) as Spark takes
                # it: a task holds one capsule's rows at a time, not its
                # bundle's.
                stream = capsule.read_arrow_stream(self.read_parameters)[0]
                for part in stream:
                    table = pa.Table.from_batches([part])
                    yield from table.select(self.schema.names).cast(self.schema).to_batches()


def arrow_schema(schema: StructType) -> pa.Schema:
    """The Arrow schema in which Spark exchanges `schema`'s columns with
    Python."""
    return to_arrow_schema(schema)


def protect(table: DataFrame, session: PySession, write_context: str = WRITE_CONTEXT,
            column_tags: Optional[Mapping[str, Sequence[PyTag]]] = None) -> DataFrame:
    """`table` sealed batch by batch: a DataFrame of (batch_id, rows, bundle)."""
    job = Protect(session, write_context, dict(column_tags if column_tags is not None
                                               else COLUMN_TAGS))
    return table.mapInArrow(job, PROTECTED_DDL)


def write_protected(protected: DataFrame, path: str) -> None:
    """Writes the DataFrame that `protect` gives as the Parquet dataset
    `path` (replacing it), in row groups of about ROW_GROUP_BYTES."""
    protected.write.mode("overwrite").options(**PROTECTED_WRITE_OPTIONS).parquet(path)


def write_read(table: DataFrame, path: str) -> None:
    """Writes the DataFrame that `read` gives as the Parquet dataset `path`
    (replacing it), in row groups of about OUTPUT_ROW_GROUP_BYTES."""
    table.write.mode("overwrite").option("parquet.block.size",
                                         str(OUTPUT_ROW_GROUP_BYTES)).parquet(path)


def columns(protected: DataFrame, session: PySession, read_context: str = READ_CONTEXT,
            read_parameters: Optional[Mapping[str, str]] = None) -> StructType:
    """The columns of the bundles in `protected`, as the engine gives them
    back: the first bundle is read on the driver under the read context
    (an access like any other, logged by the service), for its columns only."""
    first = protected.select("bundle").limit(1).collect()
    if not first:
        raise ValueError("the protected dataset holds no bundle")
    capsule, _ = session.open_capsule(None, first[0].bundle, read_context)
    table = capsule.read_arrow(dict(read_parameters or {}))[0]
    return from_arrow_schema(table.schema)


def read(protected: DataFrame, schema: Optional[StructType], session: PySession,
         read_context: str = READ_CONTEXT,
         read_parameters: Optional[Mapping[str, str]] = None) -> DataFrame:
    """The rows of the bundles in `protected` that the read context's policy
    lets through, as a DataFrame of `schema` (the protected table's columns;
    None for those of its first bundle, see `columns`)."""
    if schema is None:
        schema = columns(protected, session, read_context, read_parameters)
    job = Read(session, read_context, dict(read_parameters or {}), arrow_schema(schema))
    return protected.select("bundle").mapInArrow(job, schema)


def sample(rows: int, seed: int = 7, nulls: float = 0.05) -> pa.Table:
    """A table of made-up people: name, email, city (strings), amount
    (float64), signup (date32) and notes (a string, about one in twenty
    marked CONFIDENTIAL), with a share `nulls` of the cells of every column
    null."""
    rng = random.Random(seed)
    first = ["Ann", "Bob", "Carl", "Dina", "Eve", "Femi", "Gus", "Hana", "Ivo", "Jun"]
    last = ["Smith", "Jones", "Diaz", "Okafor", "Novak", "Berg", "Rossi", "Tanaka"]
    cities = ["Lyon", "Oslo", "Kyiv", "Porto", "Lagos", "Osaka", "Quito", "Tartu"]
    notes = ["renewal due", "prefers e-mail", "new customer", "moved house", "no notes"]
    epoch = datetime.date(2015, 1, 1)
    columns: dict[str, list[object]] = {n: [] for n in ("name", "email", "city", "amount", "signup",
                                                 "notes")}
    for i in range(rows):
        f, l_ = rng.choice(first), rng.choice(last)
        note = rng.choice(notes)
        row = {"name": "%s %s" % (f, l_),
               "email": "%s.%s%d@example.com" % (f.lower(), l_.lower(), i),
               "city": rng.choice(cities),
               "amount": rng.randrange(10_000_000) / 100,
               "signup": epoch + datetime.timedelta(days=rng.randrange(3653)),
               "notes": "CONFIDENTIAL " + note if rng.randrange(20) == 0 else note}
        for name, value in row.items():
            columns[name].append(None if rng.random() < nulls else value)
    types = {"amount": pa.float64(), "signup": pa.date32()}
    return pa.table({name: pa.array(values, types.get(name, pa.string()))
                     for name, values in columns.items()})


def write_sample(path: str, rows: int, files: int) -> None:
    """`sample(rows)` as a Parquet dataset of `files` files."""
    os.makedirs(path, exist_ok=True)
    table = sample(rows)
    step = -(-rows // files)
    for i in range(files):
        pq.write_table(table.slice(i * step, step), os.path.join(path, "part-%05d.parquet" % i))


def spark_session(name: str) -> SparkSession:
    builder = SparkSession.builder.appName(name)
    for key, value in SPARK_SETTINGS.items():
        builder = builder.config(key, value)
    spark = builder.getOrCreate()
    # The executors import this file as the module spark_protect, so that
    # the job's functions travel by reference and every worker keeps one
    # session table (see __main__ below).
    spark.sparkContext.addPyFile(os.path.abspath(__file__))
    return spark


def main(argv: Sequence[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser("sample", help="write a sample dataset")
    p.add_argument("source")
    p.add_argument("--rows", type=int, default=5000)
    p.add_argument("--files", type=int, default=4)
    p = commands.add_parser("protect", help="protect a Parquet dataset")
    p.add_argument("source")
    p.add_argument("protected")
    p.add_argument("--write-context", default=WRITE_CONTEXT)
    p = commands.add_parser("read", help="read a protected dataset")
    p.add_argument("protected")
    p.add_argument("output")
    p.add_argument("--read-context", default=READ_CONTEXT)
    p.add_argument("--param", action="append", default=[], metavar="KEY=VALUE",
                   help="a read parameter (repeatable)")
    p.add_argument("--schema",
                   help="the protected table's columns as a DDL string, as in 'name string, "
                   "notes string' (default: those of the first bundle)")
    args = parser.parse_args(argv)

    if args.command == "sample":
        write_sample(args.source, args.rows, args.files)
        return 0
    spark = spark_session("spark_protect " + args.command)
    session = PySession(DOMAIN)
    if args.command == "protect":
        source = spark.read.parquet(args.source)
        write_protected(protect(source, session, args.write_context), args.protected)
    else:
        parameters = dict(p.split("=", 1) for p in args.param)
        schema: Optional[StructType] = None
        if args.schema is not None:
            named = StructType.fromDDL(args.schema)
            if not isinstance(named, StructType):
                parser.error("--schema must name columns, as in 'name string, notes string'")
            schema = named
        protected = spark.read.parquet(args.protected)
        write_read(read(protected, schema, session, args.read_context, parameters),
                   args.output)
    spark.stop()
    return 0


if __name__ == "__main__":
    # Run as a script, this file is the module __main__, whose functions
    # Spark ships by value: each task would get a copy of its own of the
    # session table. Imported under its name, they ship by reference.
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import spark_protect

    sys.exit(spark_protect.main(sys.argv[1:]))
