"""The protect and read jobs of examples/spark_protect.py on Spark in local
mode, on the example's sample table of 1,000,000 rows in one Parquet file,
against the service double, on local[1], local[2] and local[4] with Spark's
default memory: rows per second, the speed-up over local[1], and the same
jobs on a plain copy of the table (the batches pass through mapInArrow
untouched: no engine) as the floor. The engine's share of a job is
1 - floor time / job time.

The jobs run in two pairs of contexts:
  bench    "bench-write" (data keys reused for 300 s, no hook) and
           "bench-read" (the demo policy, open answers cached for 300 s):
           the engine and Spark alone;
  example  the example's own "spark-write" and "spark-read", as
           examples/spark-service.json sets them up: every capsule's cells
           also go to the tagging hook, a service call (here to the double,
           in Python) that then dominates the write.

    bash bench/spark/run.sh [--rows N] [--files N] [--row-group-rows N]
        [--masters local[1],local[2],local[4]] [--repeat N]

Targets: local[4] at least 3x local[1]; the engine's share under half.
Every job writes Parquet; a job's time is the best of --repeat runs, after a
small warm-up job in every Spark context.
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
EXAMPLES = os.path.join(ROOT, "examples")
sys.path.insert(0, os.path.join(ROOT, "tests", "service_double"))
sys.path.insert(0, EXAMPLES)

DOMAIN = "dm-BenchDomain"
# The pairs of write and read contexts, by the name the report gives them.
CONTEXTS = {"bench": ("bench-write", "bench-read"),
            "example": ("spark-write", "spark-read")}
READ_PARAMETERS = {"purpose": "analytics"}


def copy_batches(batches):
    """The floor's mapInArrow function: every batch as it came."""
    yield from batches


def environment(double):
    """What the JVM and its Python workers inherit (set before the first
    context starts)."""
    paths = [os.path.abspath(EXAMPLES), os.environ.get("PYTHONPATH", "")]
    os.environ.update({
        "VIRELANTIX_API_KEY": "test-api-key",
        "VIRELANTIX_API_URL": double.origin,
        "VIRELANTIX_DOMAIN": DOMAIN,
        "NO_PROXY": "127.0.0.1",
        "no_proxy": "127.0.0.1",
        "SPARK_LOCAL_IP": "127.0.0.1",
        "PYSPARK_PYTHON": sys.executable,
        "PYSPARK_DRIVER_PYTHON": sys.executable,
        "PYTHONPATH": os.pathsep.join(p for p in paths if p),
    })


def start(master, tmp, settings):
    """A Spark context on `master` with Spark's default memory and the
    example's `settings`."""
    from pyspark.sql import SparkSession

    builder = (SparkSession.builder.master(master).appName("virelantix-bench-spark")
               .config("spark.ui.enabled", "false")
               .config("spark.driver.host", "127.0.0.1")
               .config("spark.driver.bindAddress", "127.0.0.1")
               .config("spark.local.dir", os.path.join(tmp, "spark-local"))
               .config("spark.sql.warehouse.dir", os.path.join(tmp, "warehouse")))
    for key, value in settings.items():
        builder = builder.config(key, value)
    spark = builder.getOrCreate()
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def write_source(job, path, rows, files, row_group_rows):
    """The example's sample table as `files` Parquet files of row groups of
    `row_group_rows` rows; the rows that "spark-read" lets through."""
    import pyarrow.compute as pc
    import pyarrow.parquet as pq

    os.makedirs(path)
    table = job.sample(rows)
    step = -(-rows // files)
    for i in range(files):
        pq.write_table(table.slice(i * step, step), os.path.join(path, "part-%05d.parquet" % i),
                       row_group_size=row_group_rows)
    confidential = pc.starts_with(table.column("notes"), "CONFIDENTIAL")
    return rows - pc.sum(pc.fill_null(confidential, False).cast("int64")).as_py(), table


def timed(run, repeat):
    best = None
    for _ in range(repeat):
        t = time.perf_counter()
        run()
        elapsed = time.perf_counter() - t
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--files", type=int, default=1)
    parser.add_argument("--row-group-rows", type=int, default=62_500)
    parser.add_argument("--masters", default="local[1],local[2],local[4]")
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()

    import pyarrow.parquet as pq
    from driver import ServiceDouble

    import spark_protect as job
    from virelantix_engine import PySession

    tmp = tempfile.mkdtemp(prefix="virelantix-bench-spark-")
    try:
        with ServiceDouble() as double:
            with open(os.path.join(EXAMPLES, "spark-service.json")) as f:
                for step in json.load(f):
                    double._control("POST", step["command"], step["body"])
            double.set_write_context("bench-write", {"keyReuseTTL": 300, "requiredHooks": []})
            double.set_read_context("bench-read", {"keyCacheTTL": 300}, policy_path="demo.wasm")
            environment(double)
            source = os.path.join(tmp, "source")
            t = time.perf_counter()
            visible, table = write_source(job, source, args.rows, args.files,
                                          args.row_group_rows)
            size = sum(os.path.getsize(os.path.join(source, f)) for f in os.listdir(source))
            print("table: %d rows x %d columns (%s), %d Parquet file(s) in row groups of %d "
                  "rows, %.1f MB (made in %.1f s)" % (
                      args.rows, table.num_columns,
                      ", ".join("%s %s" % (f.name, f.type) for f in table.schema),
                      args.files, args.row_group_rows, size / 1e6, time.perf_counter() - t))
            print("cores: %d; Python %s; Spark's default memory; the example's settings %s"
                  % (os.cpu_count(), sys.version.split()[0], job.SPARK_SETTINGS))
            print("load average before: %s" % " ".join("%.1f" % x for x in os.getloadavg()))

            results = []
            for master in args.masters.split(","):
                spark = start(master, tmp, job.SPARK_SETTINGS)
                try:
                    session = PySession(DOMAIN)
                    out = os.path.join(tmp, "out")

                    def protect(src, dst, write):
                        job.write_protected(job.protect(spark.read.parquet(src), session, write),
                                            dst)

                    def read(src, dst, read_context):
                        job.read(spark.read.parquet(src), None, session, read_context,
                                 READ_PARAMETERS).write.mode("overwrite").parquet(dst)

                    def copy(src, dst):
                        frame = spark.read.parquet(src)
                        frame.mapInArrow(copy_batches, frame.schema).write.mode(
                            "overwrite").parquet(dst)

                    # Warm-up: the JVM's code paths, the Python workers and
                    # their sessions.
                    warm = os.path.join(tmp, "warm")
                    spark.read.parquet(source).limit(20_000).write.mode("overwrite").parquet(warm)
                    for write, read_context in CONTEXTS.values():
                        protect(warm, out + "-warm-protected", write)
                        read(out + "-warm-protected", out + "-warm-read", read_context)

                    plain = out + "-plain"
                    floor = {"protect": timed(lambda: copy(source, plain), args.repeat),
                             "read": timed(lambda: copy(plain, out + "-plain-read"), args.repeat)}
                    for contexts, (write, read_context) in CONTEXTS.items():
                        protected = out + "-protected"
                        r = {"master": master, "contexts": contexts, "floor": floor,
                             "load": os.getloadavg()[0]}
                        r["protect"] = timed(lambda: protect(source, protected, write),
                                             args.repeat)
                        r["read"] = timed(lambda: read(protected, out + "-read", read_context),
                                          args.repeat)
                        bundles = pq.read_table(protected, columns=["rows", "bundle"])
                        r["bundles"] = bundles.num_rows
                        r["bundle_mb"] = max(
                            len(b) for b in bundles.column("bundle").to_pylist()) / 1e6
                        r["protected_mb"] = sum(os.path.getsize(os.path.join(protected, f))
                                                for f in os.listdir(protected)) / 1e6
                        assert sum(bundles.column("rows").to_pylist()) == args.rows
                        # "spark-read" drops the records that the hook tagged.
                        expected = visible if contexts == "example" else args.rows
                        assert pq.read_table(out + "-read", columns=["city"]).num_rows == expected
                        results.append(r)
                finally:
                    spark.stop()

            print()
            print("%-9s %-8s %-7s %8s %9s %10s %8s %12s %7s %5s" % (
                "master", "contexts", "job", "bundles", "largest", "rows/s", "speed-up",
                "floor rows/s", "engine", "load"))
            for contexts in CONTEXTS:
                rows = [r for r in results if r["contexts"] == contexts]
                for name in ("protect", "read"):
                    base = rows[0][name]
                    for r in rows:
                        print("%-9s %-8s %-7s %8d %6.1f MB %10.0f %7.2fx %12.0f %6.0f%% %5.1f" % (
                            r["master"], contexts, name, r["bundles"], r["bundle_mb"],
                            args.rows / r[name], base / r[name],
                            args.rows / r["floor"][name],
                            100 * max(0.0, 1 - r["floor"][name] / r[name]), r["load"]))
            bench = [r for r in results if r["contexts"] == "bench"]
            first, last = bench[0], bench[-1]
            print()
            print("protected dataset: %.1f MB (Parquet of %.1f MB)" % (
                bench[-1]["protected_mb"], size / 1e6))
            print("targets (bench contexts): %s at least 3x %s (protect %.2fx, read %.2fx); "
                  "engine share under half (largest: %.0f%%)" % (
                      last["master"], first["master"],
                      first["protect"] / last["protect"], first["read"] / last["read"],
                      100 * max(max(0.0, 1 - r["floor"][n] / r[n])
                                for r in bench for n in ("protect", "read"))))
            print("load average after: %s" % " ".join("%.1f" % x for x in os.getloadavg()))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
