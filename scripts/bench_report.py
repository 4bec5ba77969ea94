#!/usr/bin/env python3
"""Prints the ratios of one benchmark run (scripts/bench.sh) and measures the
checker on the same archive.

  bench_report.py RESULTS.json RUN_MEASURED CHECKER ARCHIVE [PYTHON.json]

Every ratio compares two medians from the one run in RESULTS.json. Warm
figures use CPU time (page cache hits are system time, not waiting), cold
ones wall time. PYTHON.json, when given and present, holds the Python
package's medians from the same bench.sh run (benchmarks/python_bench.py),
each put beside the C++ figure of the same operation.
"""
import json
import os
import re
import statistics
import subprocess
import sys

UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def load(path):
    with open(path) as f:
        rows = json.load(f)["benchmarks"]
    medians = {r["run_name"]: r for r in rows if r.get("aggregate_name") == "median"}
    if not medians:  # a single repetition: no aggregates
        medians = {r["name"]: r for r in rows if r.get("run_type") == "iteration"}
    # Wall-time benchmarks carry a "/real_time" suffix, those timed by hand
    # "/iterations:N/manual_time".
    return {re.sub(r"/iterations:\d+/manual_time$", "", k.removesuffix("/real_time")): v
            for k, v in medians.items()}


def seconds(row, kind):
    return row[kind] * UNIT[row["time_unit"]]


def ms(s):
    return f"{s * 1e3:.2f} ms"


def python_figures(path, m, line):
    """The Python package beside the C++ library: warm figures in CPU time
    (as the C++ ones), the one-against-two-threads figure in wall time."""
    print()
    if not os.path.exists(path):
        print("python: not measured (the package could not be installed, or was left out)")
        return
    with open(path) as f:
        py = json.load(f)
    print(f"{'python (medians)':<36} {'python':>14} {'C++':>14} {'ratio':>8} {'target':>8}")
    for label, figure, cpp, target in (
        ("open, page cache warm", "open", "open/warm/ours", 1.2),
        ("fetch uncompressed, by id", "fetch", "fetch/uncompressed/ours", 1.5),
    ):
        ours = py[figure]
        if cpp not in m:
            line(label, ms(ours), "-", "", "", None)
            continue
        base = seconds(m[cpp], "cpu_time")
        line(label, ms(ours), ms(base), f"{ours / base:.2f}x", f"<= {target}x", ours / base <= target)
    if "read_all" in py and "read_all/3000_files/ours" in m:
        ours, base = py["read_all"], seconds(m["read_all/3000_files/ours"], "cpu_time")
        line("open, iterate, read all 3,000 files", ms(ours), ms(base), f"{ours / base:.2f}x",
             "<= 1.2x", ours / base <= 1.2)
    iterate = py["iterate"]
    line(f"iterate {py['entries']} entries", ms(iterate), "", "", "< 100 ms", iterate < 0.1)
    one, two = py["fetch_1_thread"], py["fetch_2_threads"]
    line("fetch large files, 2 threads vs 1", ms(two), ms(one), f"{one / two:.2f}x", ">= 1.5x",
         one / two >= 1.5)
    cpp_one, cpp_two = "fetch/uncompressed/ours_1_thread", "fetch/uncompressed/ours_2_threads"
    if cpp_one in m and cpp_two in m:
        x, y = seconds(m[cpp_one], "real_time"), seconds(m[cpp_two], "real_time")
        line("  C++: every plain file, 2 threads vs 1", ms(y), ms(x), f"{x / y:.2f}x", "", None)
    print("  (2 threads vs 1: the ratio is the speedup, one thread's time over two threads')")


def main():
    results, run_measured, checker, archive = sys.argv[1:5]
    m = load(results)
    failed = []

    def line(label, ours, floor, ratio, target, ok):
        mark = "" if ok is None else ("ok" if ok else "MISSED")
        if ok is False:
            failed.append(label)
        print(f"{label:<36} {ours:>14} {floor:>14} {ratio:>8} {target:>8}  {mark}")

    def time_pair(label, a, b, kind, target):
        if a not in m or b not in m:
            return
        x, y = seconds(m[a], kind), seconds(m[b], kind)
        line(label, ms(x), ms(y), f"{x / y:.2f}x", f"<= {target}x" if target else "",
             None if target is None else x / y <= target)

    print(f"{'figure (medians)':<36} {'ours':>14} {'floor':>14} {'ratio':>8} {'target':>8}")
    time_pair("open, page cache warm", "open/warm/ours", "open/warm/floor", "cpu_time", 2.5)
    time_pair("fetch uncompressed, by id", "fetch/uncompressed/ours",
              "fetch/uncompressed/floor", "cpu_time", 1.3)
    # One look a batch of 64 instead of one a file (get_files).
    time_pair("  the same in batches of 64", "fetch/uncompressed/batched",
              "fetch/uncompressed/floor", "cpu_time", 1.3)
    # The look after each read that the archive file was not updated, on
    # an archive written long before: one fstat a file. No target: a look
    # cannot cost less than the system call it is, which beside a small
    # file's one read is not small.
    time_pair("  the same, with the look vs without", "fetch/uncompressed/ours",
              "fetch/uncompressed/unchecked", "cpu_time", None)
    time_pair("  look alone, state vs state+header", "fetch/uncompressed/snapshot_check",
              "fetch/uncompressed/snapshot_check_whole", "cpu_time", None)
    time_pair("open, page cache cold", "open/cold/ours", "open/cold/floor", "real_time", None)
    time_pair("  floor with readahead vs floor", "open/cold/floor_readahead", "open/cold/floor",
              "real_time", None)

    # The tool, as whole processes (wall time), beside floors in the benchmark.
    time_pair("tool verify vs fetch every file", "tool/verify/ours",
              "tool/fetch_every_file/floor", "real_time", 2)
    time_pair("tool diff (1 % changed) vs fetch both", "tool/diff/ours", "tool/diff/floor",
              "real_time", 1.5)
    time_pair("tool diff --quick vs open both", "tool/diff_quick/ours", "tool/diff_quick/floor",
              "real_time", 3)
    time_pair("tool extract (2 threads) vs writes", "tool/extract/ours_2_threads",
              "tool/extract/floor", "real_time", 1.5)
    # Thread scaling is judged on work of a second or more: extract. check-all
    # on this archive is a process of some 30 ms, mostly its start and the
    # open, so its figure is reported only.
    for verb, judged in (("extract", True), ("check_all", False)):
        one, two = f"tool/{verb}/ours_1_thread", f"tool/{verb}/ours_2_threads"
        if one in m and two in m:
            x, y = seconds(m[one], "real_time"), seconds(m[two], "real_time")
            line(f"tool {verb}: 1 thread / 2 threads", ms(x), ms(y), f"{x / y:.2f}x",
                 ">= 1.5x" if judged else "", (x / y >= 1.5) if judged else None)
    # Reported beside check-all's figure: an open on 2 threads against 1 in a
    # warm process, and the same reads with no parsing (the machine's limit).
    for label, one, two in (("open (warm): 1 thread / 2 threads", "open/warm/ours",
                             "open/warm/ours_2_threads"),
                            ("  its reads alone: 1 / 2 threads", "open/warm/floor",
                             "open/warm/floor_2_threads")):
        if one in m and two in m:
            x, y = seconds(m[one], "real_time"), seconds(m[two], "real_time")
            line(label, ms(x), ms(y), f"{x / y:.2f}x", "", None)
    # Writing archives: the tool's pack beside reading, compressing on as many
    # threads and writing its bytes (and, reported only, beside plain writes),
    # pack --raw and compact beside plain sequential
    # writes of as many bytes (compact's also reading the archive), and a
    # put of one small file in two halves: its begin beside a plain open,
    # its commit on 150,000 files beside the same on 1,500 (the trees are 3
    # and 2 nodes deep).
    time_pair("tool pack vs sequential writes", "tool/pack/ours", "write/pack/floor",
              "real_time", None)
    time_pair("tool pack --raw dir vs the same", "tool/pack_raw/ours", "write/pack/floor",
              "real_time", 1.3)
    time_pair("  vs reading its files, then writes", "tool/pack_raw/ours",
              "write/pack/floor_reading_inputs", "real_time", None)
    time_pair("tool pack vs read, compress, write", "tool/pack/ours", "write/pack/floor_compressing",
              "real_time", 1.3)
    time_pair("tool compact vs read and write", "tool/compact/ours", "write/compact/floor",
              "real_time", 1.5)
    time_pair("put: begin vs open", "write/put_begin/ours", "write/put_begin/floor",
              "real_time", None)
    # The commit's wall time is mostly the file system's two flushes, which
    # cost more on a larger file; what the commit itself does is judged by
    # what it writes: two flushes, and bytes that grow with the depth alone
    # (3 levels against 2: at most 1.5x).
    time_pair("put: commit, 150,000 vs 1,500 files", "write/put_commit/150000_files",
              "write/put_commit/1500_files", "real_time", None)
    big, small = (m.get(f"write/put_commit/{n}_files") for n in ("150000", "1500"))
    if big and small:
        for files, row in (("150000", big), ("1500", small)):
            line(f"  its writes on {files} files", f"{row['bytes_written']:.0f} B",
                 f"{row['writes']:.0f} writes", f"{row['flushes']:.0f} fl", "flush 2",
                 row["flushes"] == 2)
        grows = big["bytes_written"] / small["bytes_written"]
        line("  bytes written, 150,000 vs 1,500", f"{big['bytes_written']:.0f} B",
             f"{small['bytes_written']:.0f} B", f"{grows:.2f}x", "<= 1.5x", grows <= 1.5)
    for name in sorted(k for k in m if k.startswith("tool/") and "peak_mb" in m[k]
                       and not k.startswith("tool/put_large/")):
        peak = m[name]["peak_mb"]
        line(f"  {name} peak RSS", f"{peak:.1f} MB", "", "", "< 64 MB", peak < 64)
    # A put of one large file holds its stored bytes once: at most 1.2 times
    # the file, plus 16 MiB for the tool, the archive's directory and one
    # piece of the file.
    for how in ("compressed", "plain"):
        row = m.get(f"tool/put_large/{how}")
        if row:
            peak, size = row["peak_mb"], row["file_mb"]
            line(f"  put of a {size:.0f} MiB file, {how}: peak", f"{peak:.1f} MiB",
                 f"{size:.0f} MiB", f"{peak / size:.2f}x", "<= 1.2x+16", peak <= 1.2 * size + 16)

    # Expansion beside zlib, the previous expansion (baseline) and the
    # floor: a plain copy of the output.
    print()
    print("(a row is MISSED below 4x zlib for text and binary, or below 1.2x the baseline)")
    print(f"{'expansion (bytes out/s)':<36} {'lrs':>14} {'zlib':>14} {'lrs/zlib':>8} {'target':>8}"
          f"  {'baseline':>9} {'lrs/base':>8}  {'memcpy':>12} {'lrs/memcpy':>10}")
    for corpus in ("text", "binary", "compressed", "repeats_below_8", "repeats_below_16"):
        for mode in ("whole", "4k"):
            base = f"decompress/{corpus}/{mode}"
            if f"{base}/lrs" not in m:
                continue
            lrs, zlib, copy = (m[f"{base}/{k}"]["bytes_per_second"] for k in ("lrs", "zlib", "memcpy"))
            old = m.get(f"{base}/lrs_baseline", {}).get("bytes_per_second")
            before = f"{old / 1e6:>4.0f} MB/s {lrs / old:>7.2f}x" if old else f"{'-':>9} {'':>8}"
            target = 4 if corpus in ("text", "binary") else None
            ok = None if target is None else lrs / zlib >= target
            # Every row at least 1.2x the decoder it replaced.
            if old:
                ok = (ok is not False) and lrs / old >= 1.2
            mark = "" if ok is None else ("ok" if ok else "MISSED")
            if ok is False:
                failed.append(base)
            print(f"{base:<36} {lrs / 1e6:>10.0f} MB/s {zlib / 1e6:>9.0f} MB/s {lrs / zlib:>7.2f}x"
                  f" {'>= 4x' if target else '':>8}  {before}  {copy / 1e6:>7.0f} MB/s"
                  f" {lrs / copy:>10.3f}  {mark}")

    # Compression beside zlib -6 (speed) and beside the smallest stream the
    # format allows (size): the optimal parse's, the previous compressor's,
    # ours and zlib's sizes as a share of the input.
    print()
    print(f"{'compression (bytes in/s)':<36} {'lrs':>14} {'zlib -6':>14} {'lrs/zlib':>8} {'target':>8}"
          f"  {'optimal':>8} {'old':>7} {'lrs':>7} {'zlib':>7} {'lrs/opt':>8} {'target':>8}")
    for corpus in ("text", "binary", "compressed"):
        for mode in ("whole", "4k"):
            base = f"compress/{corpus}/{mode}"
            if f"{base}/lrs" not in m:
                continue
            lrs, zlib = m[f"{base}/lrs"], m[f"{base}/zlib"]
            speed = lrs["bytes_per_second"] / zlib["bytes_per_second"]
            to_optimal = lrs["ratio"] / lrs["optimal_ratio"]
            ok = speed >= 1 and to_optimal <= 1.05
            if not ok:
                failed.append(base)
            print(f"{base:<36} {lrs['bytes_per_second'] / 1e6:>10.1f} MB/s"
                  f" {zlib['bytes_per_second'] / 1e6:>9.1f} MB/s {speed:>7.2f}x {'>= 1x':>8}"
                  f"  {lrs['optimal_ratio'] * 100:>7.1f}% {lrs['baseline_ratio'] * 100:>6.1f}%"
                  f" {lrs['ratio'] * 100:>6.1f}% {zlib['ratio'] * 100:>6.1f}% {to_optimal:>7.3f}x"
                  f" {'<= 1.05x':>8}  {'ok' if ok else 'MISSED'}")

    unpacks = sorted(k for k in m if k.startswith("unpack/"))
    if unpacks:
        print()
        for k in unpacks:
            print(f"{k:<36} {seconds(m[k], 'cpu_time') * 1e9:>10.0f} ns per file")

    # The checker, as a whole process, on the same archive. run_measured
    # takes the peak from wait4; measured from here it would include this
    # interpreter's own memory, which a child inherits until exec.
    env = dict(os.environ, QUELLMOOR_PORTAL_DAT=archive)
    walls, peaks = [], []
    for _ in range(5):
        proc = subprocess.run([run_measured, checker], env=env, capture_output=True, text=True)
        fields = dict(kv.split("=") for kv in proc.stdout.strip().splitlines()[-1].split())
        if proc.returncode != 0 or fields["exit"] != "0":
            print(f"\nchecker failed on {archive}:\n{proc.stdout}{proc.stderr}", file=sys.stderr)
            return 1
        walls.append(int(fields["wall_ns"]) * 1e-9)
        peaks.append(int(fields["maxrss_kb"]))
    peak_mb = max(peaks) / 1024
    print()
    ok = peak_mb <= 16
    if not ok:
        failed.append("checker peak RSS")
    print(f"{'checker peak RSS':<36} {peak_mb:>11.1f} MB {'':>14} {'':>8} {'<= 16 MB':>8}  "
          f"{'ok' if ok else 'MISSED'}")
    wall = statistics.median(walls)
    floor = seconds(m["open/warm/floor"], "real_time") if "open/warm/floor" in m else None
    print(f"{'checker process, wall':<36} {ms(wall):>14} {ms(floor) if floor else '-':>14}"
          f" {f'{wall / floor:.2f}x' if floor else '':>8}   (floor: the bare directory walk)")

    if len(sys.argv) > 5:
        python_figures(sys.argv[5], m, line)

    if failed:
        print("\nmissed: " + ", ".join(failed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
