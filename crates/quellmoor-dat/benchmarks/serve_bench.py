"""serve's and find's figures, each a ratio against a floor measured in the
same run (medians of several repetitions):

  - each JSON twin on a fresh server (its first request, so a verdict is
    computed, not taken from the cache) against the tool verb that computes
    the same data, as a process: within 1.5x;
  - the first listing page of a 700,000-file archive against a 20,000-file
    one: within 2x;
  - the server's peak memory after every page against the library's open of
    the same archive (`info`'s peak): at most 32 MiB more;
  - `find --refs` over every record against `check-all`: within 1.5x.

Run by scripts/serve-bench.sh, which builds the tool and the archive maker.
"""
import http.client
import json
import os
import statistics
import subprocess
import sys
import time

TOOL = os.environ["QM_TOOL"]
MAKE = os.environ["QM_MAKE_ARCHIVE"]
WORK = os.environ.get("QM_BENCH_DIR", "build/serve-bench")
REPS = int(os.environ.get("QM_BENCH_REPS", "5"))


def archive(files, damaged=False):
    path = os.path.join(WORK, f"{files}{'-damaged' if damaged else ''}.dat")
    if not os.path.exists(path):
        plain = os.path.join(WORK, f"{files}.dat")
        if not os.path.exists(plain):
            subprocess.run([MAKE, plain + ".partial", "--files", str(files)], check=True,
                           stdout=subprocess.DEVNULL)
            os.rename(plain + ".partial", plain)
        if damaged:
            # One mebibyte of 0xFF two fifths of the way in: several files'
            # blocks, maybe a directory node, links that lead nowhere.
            with open(plain, "rb") as f:
                data = bytearray(f.read())
            at = len(data) * 2 // 5 // 1024 * 1024
            data[at:at + (1 << 20)] = b"\xff" * (1 << 20)
            with open(path, "wb") as f:
                f.write(data)
    return path


def run_tool(*args):
    start = time.perf_counter()
    subprocess.run([TOOL, *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def peak_mib_of_tool(*args):
    # Through GNU time, not this process's own wait4: a child's ru_maxrss
    # keeps the high-water mark of the process it was forked from, so
    # measured from here it would be this script's peak (the archives it
    # has read), not the tool's.
    run = subprocess.run(["/usr/bin/time", "-f", "%M", TOOL, *args], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, check=True)
    return int(run.stderr.strip().splitlines()[-1]) / 1024  # KiB to MiB


class Server:
    def __init__(self, *archives):
        self.proc = subprocess.Popen([TOOL, "serve", *archives], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        url = self.proc.stdout.readline().strip()
        self.port = int(url.rsplit(":", 1)[1].rstrip("/"))

    def get(self, path):
        start = time.perf_counter()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        conn.request("GET", path)
        res = conn.getresponse()
        body = res.read()
        conn.close()
        assert res.status == 200, (path, res.status, body[:200])
        return time.perf_counter() - start

    def peak_mib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def stop(self):
        self.proc.send_signal(2)
        self.proc.wait(timeout=30)


def median(f):
    return statistics.median(f() for _ in range(REPS))


def first_request(archives, path):
    def once():
        server = Server(*archives)
        try:
            return server.get(path)
        finally:
            server.stop()
    return median(once)


def report(name, value, floor, limit):
    ratio = value / floor
    verdict = "ok" if ratio <= limit else "OVER"
    print(f"{name:58s} {value * 1000:9.1f} ms / {floor * 1000:9.1f} ms = {ratio:5.2f}x "
          f"(<= {limit}x) {verdict}")
    return ratio <= limit


def main():
    os.makedirs(WORK, exist_ok=True)
    ok = True
    big = archive(50000, damaged=True)
    sound = archive(50000)
    small = archive(20000)
    show_id = "0x15000010"
    # The verdict's pages on the damaged archive; the others on the sound
    # one, which the tool's verbs open whole (on the damaged one they stop
    # at the lost subtree).
    twins = [
        ([big], "/index.json", ["verify", big, "--json"]),
        ([big], "/verify.json", ["verify", big, "--json"]),
        ([big], "/map.json", ["verify", big, "--map", os.path.join(WORK, "map.svg"), "--force"]),
        ([sound], "/files.json?per=1000", ["ls", sound]),
        ([sound], f"/file/{show_id}.json", ["show", sound, show_id, "--json"]),
        ([sound], "/refs/0x05000001.json", ["find", sound, "--refs", "0x05000001", "--json"]),
        ([sound], "/search.json?text=th", ["find", sound, "--text", "th", "--json"]),
        ([small, sound], "/diff.json", ["diff", small, sound, "--quick", "--json"]),
    ]
    print("JSON twins (50,000 files; the verdict's with a damaged stretch), first request on a fresh server:")
    for archives, path, verb in twins:
        ok &= report(f"{path} vs {verb[0]}", first_request(archives, path),
                     median(lambda: run_tool(*verb)), 1.5)

    print("First listing page:")
    huge = archive(700000)
    t_small = first_request([small], "/files.json")
    t_huge = first_request([huge], "/files.json")
    ok &= report("/files.json, 700,000 files vs 20,000 files", t_huge, t_small, 2.0)

    print("Memory, 50,000 files:")
    opened = peak_mib_of_tool("info", sound)
    for name in (sound, big):
        server = Server(name)
        for archives, path, _ in twins:
            if archives == [big]:
                server.get(path)
        for path in ["/", "/files?per=1000&sort=size", "/file/0x15000010", "/map", "/verify",
                     "/refs/0x05000001", "/search?text=th"]:
            server.get(path)
        served = server.peak_mib()
        server.stop()
        within = served <= opened + 32
        label = "server peak after every page" + (" (damaged)" if name == big else "") + " vs info's"
        print(f"{label:58s} {served:9.1f} MiB / {opened:9.1f} MiB = +{served - opened:.1f} MiB "
              f"(<= +32 MiB) {'ok' if within else 'OVER'}")
        ok &= within

    print("Search:")
    ok &= report("find --refs over every record vs check-all (50,000 files)",
                 median(lambda: run_tool("find", sound, "--refs", "0x05000001")),
                 median(lambda: run_tool("check-all", sound)), 1.5)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
