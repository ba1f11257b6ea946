"""The protect and read jobs of examples/spark_protect.py on Spark in local
mode, 1,000,000 rows x 5 string columns, against the service double with
data-key reuse on, on local[1], local[2] and local[4]: rows per second, the
speed-up over local[1], and the same jobs on a plain copy of the table (the
batches pass through mapInArrow untouched: no engine) as the floor. The
engine's share of a job is 1 - floor time / job time.

    bash bench/spark/run.sh [--rows N] [--files N] [--masters local[1],local[2],local[4]]
        [--repeat N]

Targets: local[4] at least 3x local[1]; the engine's share under half.
Every job writes Parquet; a job's time is the best of --repeat runs, after a
small warm-up job in every Spark context.
"""

import argparse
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
WRITE = "bench-write"
READ = "bench-read"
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


def start(master, tmp):
    from pyspark.sql import SparkSession

    spark = (SparkSession.builder.master(master).appName("virelantix-bench-spark")
             .config("spark.ui.enabled", "false")
             .config("spark.driver.host", "127.0.0.1")
             .config("spark.driver.bindAddress", "127.0.0.1")
             .config("spark.driver.memory", "4g")
             .config("spark.local.dir", os.path.join(tmp, "spark-local"))
             .config("spark.sql.warehouse.dir", os.path.join(tmp, "warehouse"))
             .getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    return spark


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
    parser.add_argument("--files", type=int, default=16)
    parser.add_argument("--masters", default="local[1],local[2],local[4]")
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()

    import pyarrow.parquet as pq
    from driver import ServiceDouble

    import spark_protect as job
    from virelantix_engine import PySession
    from pyspark.sql.types import StructType

    tmp = tempfile.mkdtemp(prefix="virelantix-bench-spark-")
    try:
        with ServiceDouble() as double:
            double.set_write_context(WRITE, {"keyReuseTTL": 300, "requiredHooks": []})
            double.set_read_context(READ, {"keyCacheTTL": 300}, policy_path="demo.wasm")
            environment(double)
            source = os.path.join(tmp, "source")
            t = time.perf_counter()
            job.write_sample(source, args.rows, args.files)
            size = sum(os.path.getsize(os.path.join(source, f)) for f in os.listdir(source))
            print("table: %d rows x 5 string columns, %d Parquet files, %.1f MB (made in %.1f s)"
                  % (args.rows, args.files, size / 1e6, time.perf_counter() - t))
            print("cores: %d; Python %s" % (os.cpu_count(), sys.version.split()[0]))

            results = []
            for master in args.masters.split(","):
                spark = start(master, tmp)
                try:
                    session = PySession(DOMAIN)
                    schema = StructType.fromDDL(job.SAMPLE_DDL)
                    out = os.path.join(tmp, "out")

                    def protect(src, dst):
                        job.protect(spark.read.parquet(src), session, WRITE).write.mode(
                            "overwrite").parquet(dst)

                    def read(src, dst):
                        job.read(spark.read.parquet(src), schema, session, READ,
                                 READ_PARAMETERS).write.mode("overwrite").parquet(dst)

                    def copy(src, dst):
                        frame = spark.read.parquet(src)
                        frame.mapInArrow(copy_batches, frame.schema).write.mode(
                            "overwrite").parquet(dst)

                    # Warm-up: the JVM's code paths, the Python workers and
                    # their sessions.
                    warm = os.path.join(tmp, "warm")
                    spark.read.parquet(source).limit(20_000).write.mode("overwrite").parquet(warm)
                    protect(warm, out + "-warm-protected")
                    read(out + "-warm-protected", out + "-warm-read")

                    protected = out + "-protected"
                    plain = out + "-plain"
                    r = {"master": master}
                    r["protect"] = timed(lambda: protect(source, protected), args.repeat)
                    r["protect_floor"] = timed(lambda: copy(source, plain), args.repeat)
                    r["read"] = timed(lambda: read(protected, out + "-read"), args.repeat)
                    r["read_floor"] = timed(lambda: copy(plain, out + "-plain-read"), args.repeat)
                    bundles = pq.read_table(protected, columns=["rows"])
                    r["bundles"] = bundles.num_rows
                    assert sum(bundles.column("rows").to_pylist()) == args.rows
                    assert pq.read_table(out + "-read", columns=["city"]).num_rows == args.rows
                    results.append(r)
                finally:
                    spark.stop()

            print()
            print("%-9s %-7s %8s %12s %8s %12s %12s" % (
                "master", "job", "bundles", "rows/s", "speed-up", "floor rows/s", "engine share"))
            for name in ("protect", "read"):
                base = results[0][name]
                for r in results:
                    print("%-9s %-7s %8d %12.0f %7.2fx %12.0f %11.0f%%" % (
                        r["master"], name, r["bundles"], args.rows / r[name], base / r[name],
                        args.rows / r[name + "_floor"],
                        100 * max(0.0, 1 - r[name + "_floor"] / r[name])))
            last = results[-1]
            print()
            print("targets: %s at least 3x %s (protect %.2fx, read %.2fx); engine share under "
                  "half (largest: %.0f%%)" % (
                      last["master"], results[0]["master"],
                      results[0]["protect"] / last["protect"], results[0]["read"] / last["read"],
                      100 * max(max(0.0, 1 - r[n + "_floor"] / r[n])
                                for r in results for n in ("protect", "read"))))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
