"""The jobs of examples/spark_protect.py on Spark itself, in local mode,
against the service double.

Spark's Python workers are started by the JVM, which inherits this process's
environment when the first Spark context starts it: the double's URL, an API
key, the interpreter and the module paths are put there first, and stay for
the life of the JVM (one per test process). The double outlives every
context, so that environment stays right.

Needs a Java runtime and pyspark (scripts/setup-spark.sh, which
scripts/test.sh runs, installs both); without them the module is skipped,
saying which is missing.
"""

import importlib.util
import json
import os
import shutil
import subprocess
import sys

import pytest

from driver import fault

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "..", "examples")


def _java_major():
    home = os.environ.get("JAVA_HOME")
    java = os.path.join(home, "bin", "java") if home else shutil.which("java")
    if not java or not os.path.exists(java):
        return None
    out = subprocess.run([java, "-version"], capture_output=True, text=True).stderr
    # 'openjdk version "17.0.15" 2025-04-15'
    try:
        version = out.split('"')[1]
        return int(version.split(".")[1] if version.startswith("1.") else version.split(".")[0])
    except (IndexError, ValueError):
        return None


def _missing():
    major = _java_major()
    if major is None:
        return ("no Java runtime (java on the PATH or in JAVA_HOME); scripts/setup-spark.sh "
                "installs one from Debian")
    if major < 17:
        return "Java %d is too old for Spark 4 (17 or later is needed)" % major
    if importlib.util.find_spec("pyspark") is None:
        return "pyspark is not installed here; scripts/setup-spark.sh installs it"
    return None


pytestmark = pytest.mark.skipif(_missing() is not None, reason=str(_missing()))

if _missing() is None:
    import pyarrow as pa
    import pyarrow.parquet as pq
    from pyspark.serializers import CloudPickleSerializer
    from pyspark.sql import SparkSession
    from pyspark.sql.types import StructType

    sys.path.insert(0, EXAMPLES)
    import spark_protect as job
    import spark_workers
    import virelantix_engine as v

DOMAIN = "dm-SparkTest12"
# The only key that authenticates (set after every reset of the double),
# distinct enough for the secret test to look for.
API_KEY = "spark-api-key-7f3c2a9d51e8b6"
ROWS = 3000
PURPOSE_ANALYTICS = {"purpose": "analytics"}
PURPOSE_SUPPORT = {"purpose": "support"}


def _base_conf(tmp):
    return {
        "spark.ui.enabled": "false",
        "spark.driver.host": "127.0.0.1",
        "spark.driver.bindAddress": "127.0.0.1",
        "spark.local.dir": os.path.join(tmp, "local"),
        "spark.sql.warehouse.dir": os.path.join(tmp, "warehouse"),
        "spark.sql.shuffle.partitions": "2",
        # Several batches (and so bundles) per partition of a small table.
        "spark.sql.execution.arrow.maxRecordsPerBatch": "500",
        # The default, stated: workers are forked from a daemon and reused.
        "spark.python.use.daemon": "true",
        "spark.python.worker.reuse": "true",
    }


class _Contexts:
    """The one Spark context a JVM may run at a time, restarted when a test
    needs other settings."""

    def __init__(self):
        self.tmp = None
        self.current = None
        self.settings = None

    def start(self, master, conf):
        settings = (master, tuple(sorted(conf.items())))
        if self.current is not None and self.settings == settings:
            return self.current
        self.stop()
        builder = SparkSession.builder.master(master).appName("virelantix-spark-tests")
        for key, value in dict(_base_conf(self.tmp), **conf).items():
            builder = builder.config(key, value)
        self.current = builder.getOrCreate()
        self.current.sparkContext.setLogLevel("ERROR")
        self.settings = settings
        return self.current

    def stop(self):
        if self.current is not None:
            self.current.stop()
            self.current = None


_contexts = _Contexts()


@pytest.fixture(scope="module")
def spark_environment(service_double, tmp_path_factory):
    """This process's environment as the Spark JVM and its Python workers
    must inherit it."""
    # The example and spark_workers.py are imported by the workers.
    paths = [EXAMPLES, HERE, os.environ.get("PYTHONPATH", "")]
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("VIRELANTIX_API_KEY", API_KEY)
        mp.setenv("VIRELANTIX_API_URL", service_double.origin)
        mp.setenv("VIRELANTIX_DOMAIN", DOMAIN)
        mp.setenv("NO_PROXY", "127.0.0.1")
        mp.setenv("no_proxy", "127.0.0.1")
        mp.setenv("SPARK_LOCAL_IP", "127.0.0.1")
        mp.setenv("PYSPARK_PYTHON", sys.executable)
        mp.setenv("PYSPARK_DRIVER_PYTHON", sys.executable)
        mp.setenv("PYTHONPATH", os.pathsep.join(p for p in paths if p))
        _contexts.tmp = str(tmp_path_factory.mktemp("spark"))
        yield
        _contexts.stop()


@pytest.fixture
def spark(spark_environment):
    # Two threads; a failed task is tried twice in all (local[N,F]).
    return _contexts.start("local[2,2]", {})


def _setup_double(double):
    """The double as examples/spark-service.json sets it up, with API_KEY."""
    double.reset()
    double.set_domain_keys("*", [API_KEY])
    with open(os.path.join(EXAMPLES, "spark-service.json")) as f:
        for step in json.load(f):
            double._control("POST", step["command"], step["body"])


@pytest.fixture
def double(service_double, spark_environment):
    _setup_double(service_double)
    return service_double


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    """The sample table as a Parquet dataset of four files, and the table."""
    path = str(tmp_path_factory.mktemp("source"))
    job.write_sample(path, ROWS, 4)
    return path, job.sample(ROWS)


def _rows(table, columns):
    """The table's `columns`, its rows in order (nulls last)."""
    part = table.select(columns)
    return part.sort_by([(c, "ascending") for c in columns])


def _confidential(table):
    """Whether each row's notes are marked CONFIDENTIAL (null notes are not)."""
    return [n is not None and n.startswith("CONFIDENTIAL")
            for n in table.column("notes").to_pylist()]


def _protect(spark, source_path, out, write_context=None):
    session = v.PySession(DOMAIN)
    job.write_protected(job.protect(spark.read.parquet(source_path), session,
                                    write_context or job.WRITE_CONTEXT), out)
    return pq.read_table(out)


def _read(spark, protected, out, parameters, schema=None):
    """The read job's output; its columns are those of the first bundle
    unless `schema` names them."""
    session = v.PySession(DOMAIN)
    job.read(spark.read.parquet(protected), schema, session, job.READ_CONTEXT,
             parameters).write.mode("overwrite").parquet(out)
    return pq.read_table(out)


def _check_batches(protected, rows):
    """One row per sealed batch: ids unique, row counts adding up."""
    ids = protected.column("batch_id").to_pylist()
    assert len(ids) == len(set(ids)), "a batch was written twice"
    assert sum(protected.column("rows").to_pylist()) == rows


def test_protect_and_read_round_trip(spark, double, source, tmp_path):
    source_path, table = source
    protected = _protect(spark, source_path, str(tmp_path / "protected"))
    assert protected.schema.names == ["batch_id", "rows", "bundle"]
    _check_batches(protected, ROWS)
    # Batches of at most 500 rows, one bundle each.
    assert max(protected.column("rows").to_pylist()) == 500
    assert protected.num_rows >= ROWS // 500

    confidential = _confidential(table)
    assert any(confidential)
    kept = table.filter(pa.array([not c for c in confidential]))

    # Support sees people's names and e-mails; the records whose notes the
    # hook tagged "restricted" are dropped for every reader.
    support = _read(spark, str(tmp_path / "protected"), str(tmp_path / "support"),
                    PURPOSE_SUPPORT)
    # The columns come back with their types, nulls as nulls.
    assert support.schema.equals(table.schema), support.schema
    assert _rows(support, table.schema.names) == _rows(kept, table.schema.names)

    # Analytics gets the columns tagged "person" redacted, the rest as
    # written.
    analytics = _read(spark, str(tmp_path / "protected"), str(tmp_path / "analytics"),
                      PURPOSE_ANALYTICS)
    assert set(analytics.column("name").drop_null().to_pylist()) == {"{redacted}"}
    assert set(analytics.column("email").drop_null().to_pylist()) == {"{redacted}"}
    rest = ["city", "amount", "notes"]
    assert _rows(analytics, rest) == _rows(kept, rest)


def test_a_retried_task_writes_its_batches_once(spark, double, source, tmp_path):
    """A data-key request fails once: the task that made it fails, after
    writing some of its batches, Spark runs it again, and the commit
    protocol keeps only the second attempt's output."""
    source_path, table = source

    def creates():
        return sum(1 for r in double.requests() if r["path"].endswith("/capsules"))

    double.set_write_context("retried", {"requiredHooks": []})
    _protect(spark, source_path, str(tmp_path / "clean"), "retried")
    clean = creates()
    _setup_double(double)
    double.set_write_context("retried", {"requiredHooks": []})
    # The engine does not retry a 404 itself: the job succeeds only because
    # Spark runs the failed task again.
    double.script(fault("domain_create_capsule", {"status": 404, "json": {"message": "no"}},
                        skip=clean // 2))
    protected = _protect(spark, source_path, str(tmp_path / "protected"), "retried")
    assert creates() > clean, "no request was refused and retried"
    _check_batches(protected, ROWS)
    support = _read(spark, str(tmp_path / "protected"), str(tmp_path / "support"),
                    PURPOSE_SUPPORT)
    assert _rows(support, table.schema.names) == _rows(table, table.schema.names)


def test_a_failure_is_a_task_failure_with_the_engines_message(spark, double, source, tmp_path):
    source_path, _ = source
    double.set_write_context("refused", {"requiredHooks": []})
    double.script(fault("domain_create_capsule", {"status": 404, "json": {"message": "no"}},
                        times=-1))
    with pytest.raises(Exception) as e:
        _protect(spark, source_path, str(tmp_path / "protected"), "refused")
    text = str(e.value)
    assert "virelantix_engine.ServiceError" in text, text
    assert ('OPAError("failed to create capsule: error in response: status code 404 Not Found")'
            in text), text
    assert API_KEY not in text
    # Nothing was committed.
    assert not list((tmp_path / "protected").glob("part-*"))
    assert not (tmp_path / "protected" / "_SUCCESS").exists()


def test_no_secret_travels_with_the_jobs(spark, double, source, tmp_path):
    """What Spark ships to the executors for both jobs holds the domain id
    and the service URL, and neither the API key, nor the token, nor any
    data key that the driver's session holds."""
    source_path, _ = source
    session = v.PySession(DOMAIN)
    batch = pa.record_batch({"name": ["Ann Smith"], "email": ["ann@example.com"]})
    bundle, _ = session.encapsulate_arrow(batch, job.WRITE_CONTEXT,
                                          column_tags=job.COLUMN_TAGS)
    capsule, _ = session.open_capsule(None, bundle, job.READ_CONTEXT)
    capsule.read_arrow(PURPOSE_SUPPORT)

    schema = StructType.fromDDL("name string, email string, city string, amount string, "
                                "notes string")
    shipped = [
        CloudPickleSerializer().dumps(job.Protect(session, job.WRITE_CONTEXT, job.COLUMN_TAGS)),
        CloudPickleSerializer().dumps(job.Read(session, job.READ_CONTEXT, PURPOSE_SUPPORT,
                                               job.arrow_schema(schema))),
    ]
    secrets = [API_KEY.encode()]
    secrets += [t["token"].encode() for t in double.tokens()]
    for key in double.data_keys().values():
        secrets += [key, key.hex().encode()]
    assert len(secrets) > 3
    for data in shipped:
        assert DOMAIN.encode() in data
        assert double.origin.encode() in data
        for secret in secrets:
            assert secret not in data
    # And the job still runs from what was shipped.
    _protect(spark, source_path, str(tmp_path / "protected"))


def test_workers_forked_from_the_daemon_protect_and_read(spark_environment, double, source):
    """Workers that Spark forks from its daemon write and read, each through
    one session made on its first batch and kept for all its later tasks."""
    # A context of its own, whose workers start without sessions.
    fresh = _contexts.start("local[2]", {})
    settings = v.PySession(DOMAIN)
    authentications = len(double.tokens())
    # More tasks than workers, so that workers are reused.
    rows = fresh.read.parquet(source[0]).repartition(6).mapInArrow(
        spark_workers.probe(settings), spark_workers.PROBE_SCHEMA).collect()
    assert all(r.same for r in rows)
    for r in rows:
        assert r.pid != r.ppid
        assert "-m pyspark.daemon" in r.parent, r.parent
    workers = {r.pid for r in rows}
    assert len({r.task for r in rows}) == 6 > len(workers)
    assert len(double.tokens()) == authentications + len(workers)


def test_workers_fork_from_a_daemon_that_used_the_engine(spark_environment, double, source):
    """A daemon that made a session and wrote through it before forking (see
    spark_workers.py): its workers use that very session, with the token,
    connections and data key it had, and write and read through it."""
    daemon = _contexts.start("local[2]", {"spark.python.daemon.module": "spark_workers"})
    settings = v.PySession(DOMAIN)
    authentications = len(double.tokens())
    rows = daemon.read.parquet(source[0]).mapInArrow(
        spark_workers.probe(settings), spark_workers.PROBE_SCHEMA).collect()
    assert len(rows) >= ROWS // 500
    assert all(r.same for r in rows)
    for r in rows:
        assert r.pid != r.ppid
        assert "-m spark_workers" in r.parent, r.parent
        assert r.daemon_session != 0 and r.session == r.daemon_session
    # The daemon authenticated; its forked workers did not again.
    assert len(double.tokens()) == authentications + 1


def test_the_example_runs_as_the_readme_shows(spark_environment, double, tmp_path):
    """sample, protect and read as commands, each its own Spark application
    (the script ships its functions by reference, through addPyFile)."""
    script = os.path.join(EXAMPLES, "spark_protect.py")
    env = dict(os.environ, PYSPARK_SUBMIT_ARGS="--master local[2] pyspark-shell")
    people, protected, read = (str(tmp_path / n) for n in ("people", "protected", "read"))
    for args in (["sample", people, "--rows", "2000", "--files", "2"],
                 ["protect", people, protected],
                 ["read", protected, read, "--param", "purpose=support"]):
        run = subprocess.run([sys.executable, script] + args, env=env, cwd=str(tmp_path),
                             capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stderr[-3000:]
    _check_batches(pq.read_table(protected), 2000)
    table = job.sample(2000)
    kept = table.filter(pa.array([not c for c in _confidential(table)]))
    names = table.schema.names
    assert _rows(pq.read_table(read), names) == _rows(kept, names)


def test_the_example_protects_large_bundles_on_the_default_memory(spark_environment, double,
                                                                    tmp_path):
    """A table whose bundles come to about 300 MB in one task (one source
    file), protected and read by the example's commands with Spark's default
    memory (1 GiB of heap for the driver, which runs the tasks in local
    mode). Parquet checks the size of a page and of a row group only every
    100 rows at first; had they held all of the task's bundles (here 24), the
    writer's copies of them would fill the heap."""
    script = os.path.join(EXAMPLES, "spark_protect.py")
    env = dict(os.environ, PYSPARK_SUBMIT_ARGS="--master local[2] pyspark-shell")
    assert "spark.driver.memory" not in env["PYSPARK_SUBMIT_ARGS"]
    rows, width = 12_000, 25_000
    source, protected, read = (str(tmp_path / n) for n in ("source", "protected", "read"))
    os.makedirs(source)
    table = pa.table({
        "name": ["Ann %06d" % i for i in range(rows)],
        "email": ["ann%06d@example.com" % i for i in range(rows)],
        # Compresses to little in the source; a bundle's cells are sealed
        # and do not.
        "notes": [("note %06d " % i) * (width // 12) for i in range(rows)],
    })
    pq.write_table(table, os.path.join(source, "part-00000.parquet"))
    # A write context without the tagging hook, which would see every note.
    double.set_write_context("large", {"keyReuseTTL": 300, "requiredHooks": []})
    for args in (["protect", source, protected, "--write-context", "large"],
                 ["read", protected, read, "--param", "purpose=support"]):
        run = subprocess.run([sys.executable, script] + args, env=env, cwd=str(tmp_path),
                             capture_output=True, text=True, timeout=600)
        assert run.returncode == 0, run.stderr[-3000:]

    bundles = pq.read_table(protected)
    _check_batches(bundles, rows)
    sizes = [len(b) for b in bundles.column("bundle").to_pylist()]
    assert sum(sizes) > 250e6
    assert max(sizes) < 1.5 * job.BUNDLE_BYTES
    for name in os.listdir(protected):
        if name.startswith("part-"):
            meta = pq.ParquetFile(os.path.join(protected, name)).metadata
            for i in range(meta.num_row_groups):
                assert meta.row_group(i).total_byte_size < job.ROW_GROUP_BYTES + max(sizes)
    back = pq.read_table(read)
    assert back.schema.names == table.schema.names
    assert back.sort_by("name").equals(table)
