"""Protect a Parquet dataset on Spark, and read it back under a policy.

    spark_protect.py sample SOURCE [--rows N] [--files N]
    spark_protect.py protect SOURCE PROTECTED [--write-context NAME]
    spark_protect.py read PROTECTED OUTPUT [--read-context NAME] [--param KEY=VALUE ...]

`protect` reads the Parquet dataset SOURCE and seals every Arrow batch that
Spark hands to `DataFrame.mapInArrow` into one bundle. PROTECTED is again a
Parquet dataset, one row per batch:

    batch_id  string   "<partition>-<batch>", e.g. "00003-00012"
    rows      bigint   the number of rows sealed in the bundle
    bundle    binary   the bundle

`read` opens every bundle of PROTECTED under a read context with the given
read parameters and writes the rows that the policy lets through as the
Parquet dataset OUTPUT, with the source's columns: dropped records are absent
and redacted stretches read "{redacted}". `sample` writes a small dataset of
names, e-mails, cities, amounts and notes to try it on.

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
from pyspark.sql.types import BinaryType, StringType, StructType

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

# One row per sealed batch.
PROTECTED_SCHEMA = pa.schema([
    pa.field("batch_id", pa.string(), nullable=False),
    pa.field("rows", pa.int64(), nullable=False),
    pa.field("bundle", pa.binary(), nullable=False),
])
PROTECTED_DDL = "batch_id string, rows bigint, bundle binary"

# The columns of `sample`.
SAMPLE_DDL = "name string, email string, city string, amount string, notes string"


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
    """The `mapInArrow` function of the protect job: one bundle per batch.

    Pickles as the session's settings, the context's name and the column
    tags; the API key is read where it runs."""

    session: PySession
    write_context: str
    column_tags: Mapping[str, Sequence[PyTag]] = field(default_factory=dict)

    def __call__(self, batches: Iterable[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
        session = worker_session(self.session)
        context = TaskContext.get()
        # The partition id and the batch's place in it name the batch; a
        # retried task reads the same batches again and names them alike.
        partition = context.partitionId() if context is not None else 0
        for index, batch in enumerate(batches):
            if batch.num_rows == 0:
                continue
            bundle, _ = session.encapsulate_arrow(batch, self.write_context,
                                                  column_tags=self.column_tags)
            assert bundle is not None  # no path: the bundle comes back as bytes
            yield pa.RecordBatch.from_arrays(
                [pa.array(["%05d-%05d" % (partition, index)], pa.string()),
                 pa.array([batch.num_rows], pa.int64()),
                 pa.array([bundle], pa.binary())],
                schema=PROTECTED_SCHEMA)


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
            for bundle in batch.column("bundle").to_pylist():
                capsule, _ = session.open_capsule(None, bundle, self.read_context)
                table = capsule.read_arrow(self.read_parameters)[0]
                yield from table.select(self.schema.names).cast(self.schema).to_batches()


def arrow_schema(schema: StructType) -> pa.Schema:
    """The Arrow schema in which Spark exchanges `schema`'s string and binary
    columns with Python (the only types a bundle holds)."""
    types = {StringType: pa.string(), BinaryType: pa.binary()}
    fields = []
    for f in schema.fields:
        if type(f.dataType) not in types:
            raise TypeError("column '%s' is %s; only string and binary columns can be protected"
                            % (f.name, f.dataType.simpleString()))
        fields.append(pa.field(f.name, types[type(f.dataType)]))
    return pa.schema(fields)


def protect(table: DataFrame, session: PySession, write_context: str = WRITE_CONTEXT,
            column_tags: Optional[Mapping[str, Sequence[PyTag]]] = None) -> DataFrame:
    """`table` sealed batch by batch: a DataFrame of (batch_id, rows, bundle)."""
    job = Protect(session, write_context, dict(column_tags if column_tags is not None
                                               else COLUMN_TAGS))
    return table.mapInArrow(job, PROTECTED_DDL)


def read(protected: DataFrame, schema: StructType, session: PySession,
         read_context: str = READ_CONTEXT,
         read_parameters: Optional[Mapping[str, str]] = None) -> DataFrame:
    """The rows of the bundles in `protected` that the read context's policy
    lets through, as a DataFrame of `schema` (the protected table's columns)."""
    job = Read(session, read_context, dict(read_parameters or {}), arrow_schema(schema))
    return protected.select("bundle").mapInArrow(job, schema)


def sample(rows: int, seed: int = 7) -> pa.Table:
    """A table of made-up people: name, email, city, amount (as text), notes.
    About one note in twenty is marked CONFIDENTIAL."""
    rng = random.Random(seed)
    first = ["Ann", "Bob", "Carl", "Dina", "Eve", "Femi", "Gus", "Hana", "Ivo", "Jun"]
    last = ["Smith", "Jones", "Diaz", "Okafor", "Novak", "Berg", "Rossi", "Tanaka"]
    cities = ["Lyon", "Oslo", "Kyiv", "Porto", "Lagos", "Osaka", "Quito", "Tartu"]
    notes = ["renewal due", "prefers e-mail", "new customer", "moved house", "no notes"]
    names, emails, towns, amounts, texts = [], [], [], [], []
    for i in range(rows):
        f, l_ = rng.choice(first), rng.choice(last)
        names.append("%s %s" % (f, l_))
        emails.append("%s.%s%d@example.com" % (f.lower(), l_.lower(), i))
        towns.append(rng.choice(cities))
        amounts.append("%d.%02d" % (rng.randrange(100000), rng.randrange(100)))
        note = rng.choice(notes)
        texts.append("CONFIDENTIAL " + note if rng.randrange(20) == 0 else note)
    return pa.table({"name": names, "email": emails, "city": towns, "amount": amounts,
                     "notes": texts})


def write_sample(path: str, rows: int, files: int) -> None:
    """`sample(rows)` as a Parquet dataset of `files` files."""
    os.makedirs(path, exist_ok=True)
    table = sample(rows)
    step = -(-rows // files)
    for i in range(files):
        pq.write_table(table.slice(i * step, step), os.path.join(path, "part-%05d.parquet" % i))


def spark_session(name: str) -> SparkSession:
    spark = SparkSession.builder.appName(name).getOrCreate()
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
    p.add_argument("--schema", default=SAMPLE_DDL,
                   help="the protected table's columns as a DDL string (default: the "
                   "sample's, '%(default)s')")
    args = parser.parse_args(argv)

    if args.command == "sample":
        write_sample(args.source, args.rows, args.files)
        return 0
    spark = spark_session("spark_protect " + args.command)
    session = PySession(DOMAIN)
    if args.command == "protect":
        source = spark.read.parquet(args.source)
        protect(source, session, args.write_context).write.mode("overwrite").parquet(
            args.protected)
    else:
        parameters = dict(p.split("=", 1) for p in args.param)
        schema = StructType.fromDDL(args.schema)
        if not isinstance(schema, StructType):
            parser.error("--schema must name columns, as in 'name string, notes string'")
        protected = spark.read.parquet(args.protected)
        read(protected, schema, session, args.read_context, parameters).write.mode(
            "overwrite").parquet(args.output)
    spark.stop()
    return 0


if __name__ == "__main__":
    # Run as a script, this file is the module __main__, whose functions
    # Spark ships by value: each task would get a copy of its own of the
    # session table. Imported under its name, they ship by reference.
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import spark_protect

    sys.exit(spark_protect.main(sys.argv[1:]))
