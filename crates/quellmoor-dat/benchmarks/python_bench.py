#!/usr/bin/env python3
"""The Python package on the retail-scale archive, measured the way
quellmoor_bench measures the C++ library, so that scripts/bench_report.py can
put each figure beside its C++ counterpart from the same bench.sh run.

  python_bench.py ARCHIVE OUT.json [REPETITIONS [SMALL_ARCHIVE]]

Run with the interpreter of a virtual environment where the package is
installed (scripts/bench.sh makes one). Each repetition of a figure runs its
operation until MIN_SECONDS have passed on its clock and keeps the mean, as
Google Benchmark does; the figures' repetitions are interleaved at random
and the median is written out, in seconds, per figure:

  open              qd.Archive(ARCHIVE), CPU time of the calling thread
  iterate           every entry built and its id read, CPU time
  fetch             every uncompressed file by id (what fetch/uncompressed
                    fetches on the C++ side), CPU time
  fetch_1_thread    every plain file of 64 KB or more, over and over for a
                    second or more of reading with the GIL released, fetched
                    on one worker thread, wall time
  fetch_2_threads   those ids split over two worker threads, wall time
  read_all          SMALL_ARCHIVE (3,000 files) opened, its entries
                    iterated and every file read, expanded, CPU time: the
                    cost of each call, beside read_all/3000_files/ours
Thread scaling is measured on large files: on the many small ones a GIL
hand-off costs more than the read it lets run beside another.

Warm figures use the calling thread's CPU time, the clock quellmoor_bench
reads for its warm figures: page cache hits cost system time, not waiting,
and the machine's other load then moves neither side. Threads can only show
their gain in wall time, so the one-against-two figures use that.
"""

import json
import math
import os
import random
import statistics
import sys
import threading
import time

import quellmoor_dat as qd

MIN_SECONDS = 0.5


def warm(path):
    """Reads the archive once, so that every figure starts from a warm page cache."""
    with open(path, "rb", buffering=0) as f:
        while f.read(1 << 20):
            pass


def per_call(clock, operation):
    """The mean time of `operation` on `clock`, over as many calls as fit in MIN_SECONDS."""
    calls, start = 0, clock()
    while True:
        operation()
        calls += 1
        spent = clock() - start
        if spent >= MIN_SECONDS:
            return spent / calls


def fetch_on_threads(dat, parts):
    """Fetches each part of the ids on a thread of its own and waits for them all."""

    def fetch(ids):
        for file_id in ids:
            dat[file_id]

    threads = [threading.Thread(target=fetch, args=(ids,)) for ids in parts]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def main():
    path, out = sys.argv[1:3]
    repetitions = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    small = sys.argv[4] if len(sys.argv) > 4 else None
    warm(path)
    dat = qd.Archive(path)
    ids = [entry.id for entry in dat.entries() if not entry.compressed]
    # Large plain files, over and over until one pass on one thread takes a
    # second or more.
    large = [entry.id for entry in dat.entries() if not entry.compressed and entry.size >= 1 << 16]
    start = time.perf_counter()
    fetch_on_threads(dat, [large])
    large *= max(1, math.ceil(2.0 / max(time.perf_counter() - start, 1e-3)))  # the first pass is the slowest

    def iterate():
        for entry in dat.entries():
            entry.id

    def fetch():
        for file_id in ids:
            dat[file_id]

    def read_all():
        with qd.Archive(small) as archive:
            for entry in archive.entries():
                archive[entry.id]

    figures = {
        "open": (time.thread_time, lambda: qd.Archive(path)),
        "iterate": (time.thread_time, iterate),
        "fetch": (time.thread_time, fetch),
        "fetch_1_thread": (time.perf_counter, lambda: fetch_on_threads(dat, [large])),
        "fetch_2_threads": (time.perf_counter,
                            lambda: fetch_on_threads(dat, [large[0::2], large[1::2]])),
    }
    if small:
        figures["read_all"] = (time.thread_time, read_all)
    times = {name: [] for name in figures}
    order = [name for name in figures for _ in range(repetitions)]
    random.shuffle(order)
    for name in order:
        clock, operation = figures[name]
        times[name].append(per_call(clock, operation))

    result = {name: statistics.median(t) for name, t in times.items()}
    result["entries"] = len(dat)
    result["files_fetched"] = len(ids)
    with open(out, "w") as f:
        json.dump(result, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
