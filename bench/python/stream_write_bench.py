"""A table larger than it is ever held: a generated pyarrow.RecordBatchReader
of --gib GiB (the same record batch of the arrow bench's table handed out
again and again, so that the producer holds one batch) written to a file
with PySession.encapsulate_arrow(path=...), against the service double.
Prints the time, the throughput, and the peak growth of the process's
resident size during the write (VmHWM, reset through clear_refs) above its
size just before: the write holds the capsules under way (about 32 MiB of
cells each) and their sealed bytes, never the table.

    PYTHONPATH=<build>/python/binding python bench/python/stream_write_bench.py \\
        [--gib 4] [--batch-rows 65536] [--threads N]
"""

import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "service_double"))

import arrow_bench  # noqa: E402  (the same table)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gib", type=float, default=4.0)
    parser.add_argument("--batch-rows", type=int, default=65536)
    parser.add_argument("--threads", type=int)
    args = parser.parse_args()

    import pyarrow as pa
    from driver import ServiceDouble

    batch = arrow_bench.make_table(args.batch_rows).combine_chunks().to_batches()[0]
    count = max(1, int(args.gib * 2**30 / batch.nbytes))

    def batches():
        for _ in range(count):
            yield batch

    with ServiceDouble() as double:
        double.set_write_context(arrow_bench.WRITE, {"requiredHooks": []})
        os.environ.update(double.environment())
        os.environ["NO_PROXY"] = "127.0.0.1"
        if args.threads:
            os.environ["VIRELANTIX_THREADS"] = str(args.threads)
        from virelantix_engine import PySession
        session = PySession(arrow_bench.DOMAIN)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "table.vlx")
            reader = pa.RecordBatchReader.from_batches(batch.schema, batches())
            _, seconds, peak = arrow_bench.measured(
                lambda: session.encapsulate_arrow(reader, arrow_bench.WRITE, path=path))
            size = os.path.getsize(path)
    total = count * batch.nbytes
    print("streamed %.2f GiB of Arrow data (%d batches of %d rows) into a %.2f GiB bundle file"
          % (total / 2**30, count, args.batch_rows, size / 2**30))
    print("write: %.2f s, %.0f MiB/s; peak growth %.0f MiB (%.3fx the table), 1-min load %.1f"
          % (seconds, total / 2**20 / seconds, peak / 2**20, peak / total, os.getloadavg()[0]))


if __name__ == "__main__":
    main()
