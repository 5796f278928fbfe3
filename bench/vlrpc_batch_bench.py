"""vlrpc --batch beside a Python loop, in one run, against one vlsim.

Makes COUNT GetCount calls (default 2000) both ways, ROUNDS times (default 5),
alternating: `vlrpc --batch FILE` over its one kept-alive connection (timed
from the start of the process to its end, output discarded), and a loop in
this process over one kept-alive xmlrpc.client.ServerProxy (the loop alone
timed, after one warm-up call). Prints the median calls per second of each
and their ratio.

Usage: python3 bench/vlrpc_batch_bench.py [BUILD_DIR] [--count N] [--rounds N]
"""
import argparse
import os
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import xmlrpc.client

KEY = "BatchBench0123456789a"


def start_station(build, data):
    """Starts vlsim on a free port; returns the process and its URL."""
    station = subprocess.Popen(
        [os.path.join(build, "tools", "vlsim", "vlsim"), "--lib",
         os.path.join(build, "libvlxmlrpc.so"), "--port", "0", "--key", KEY, "--data", data],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    lines = queue.Queue()

    def drain():  # vlsim prints a line per call: keep its pipe from filling
        for line in station.stdout:
            lines.put(line)
    threading.Thread(target=drain, daemon=True).start()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            line = lines.get(timeout=max(0.1, deadline - time.monotonic()))
        except queue.Empty:
            break
        if line.startswith("vlsim: listening on"):
            port = int(line.rsplit("port ", 1)[1].split(")")[0])
            return station, "http://127.0.0.1:%d/" % port
    station.kill()
    sys.exit("vlsim did not start")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.environ.get("BUILD_DIR", "build"))
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    vlrpc = os.path.join(build, "tools", "vlrpc", "vlrpc")
    work = tempfile.mkdtemp(prefix="vlrpc-batch-bench-")
    station, url = start_station(build, work)
    try:
        batch = os.path.join(work, "calls.txt")
        with open(batch, "w") as f:
            f.write("GetCount\n" * args.count)
        proxy = xmlrpc.client.ServerProxy(url)
        key = {"VLXMLRPCKey": KEY}
        proxy.GetCount(key)
        ours, python = [], []
        for _ in range(args.rounds):
            start = time.perf_counter()
            run = subprocess.run([vlrpc, "--url", url, "--key", KEY, "--batch", batch],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            ours.append(args.count / (time.perf_counter() - start))
            if run.returncode != 0:
                sys.exit("vlrpc --batch failed: " + run.stderr)
            start = time.perf_counter()
            for _ in range(args.count):
                proxy.GetCount(key)
            python.append(args.count / (time.perf_counter() - start))
        a, b = statistics.median(ours), statistics.median(python)
        print("%d GetCount calls, median of %d rounds" % (args.count, args.rounds))
        print("  vlrpc --batch (process included)   %8.0f calls/s" % a)
        print("  Python loop, one ServerProxy       %8.0f calls/s" % b)
        print("  ratio                              %8.2f (target 1.5)" % (a / b))
    finally:
        station.terminate()
        try:
            station.wait(timeout=10)
        except subprocess.TimeoutExpired:
            station.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
