#!/usr/bin/env python3
"""GetCount calls per second from Linux: against the Linux build of the
minimal host and against the Windows build of the same host with
vlxmlrpc.dll under Wine, in one run.

    python3 bench/wine_getcount.py [--seconds S] [--threads N]
        [--linux build] [--win build-win32] [--wineprefix DIR]

Each client thread keeps one HTTP/1.1 connection (Python's xmlrpc.client)
and calls GetCount for S seconds; the figure is the total of answered calls
divided by the time. Python's client saturates first with several threads,
so where wrk is installed the same call is also posted by wrk (two threads,
eight kept-alive connections, bench/server_load_bench.lua). Both hosts
answer from static data, so the figure is the library's round trip: HTTP,
parsing, the callback, the response.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import xmlrpc.client

# The key that bench/server_load_bench.lua posts.
KEY = "Xk3f9Qm2Lp7Rt5Vw8Yz1A"
LUA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "server_load_bench.lua")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(cmd, env):
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=env, text=True)
    deadline = time.time() + 60
    while time.time() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        if "listening" in line:
            return proc
    proc.kill()
    raise RuntimeError("host did not start: %s" % " ".join(cmd))


def rate(port, seconds, threads):
    counts = [0] * threads
    stop = time.time() + seconds

    def run(i):
        proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/" % port)
        n = 0
        while time.time() < stop:
            answer = proxy.GetCount({"VLXMLRPCKey": KEY})
            if answer.get("Total") != "1":
                raise RuntimeError("unexpected answer %r" % answer)
            n += 1
        counts[i] = n

    pool = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
    t0 = time.time()
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return sum(counts) / (time.time() - t0)


def measure(name, cmd, env, port, seconds, threads):
    proc = start(cmd, env)
    try:
        rate(port, 0.5, 1)  # warm-up: first connection, Wine's first calls
        for n in sorted({1, threads}):
            print("%-32s python threads=%d  %8.0f calls/s" % (name, n, rate(port, seconds, n)),
                  flush=True)
        if shutil.which("wrk"):
            out = subprocess.run(["wrk", "-t2", "-c8", "-d%ds" % max(1, round(seconds)),
                                  "-s", LUA, "http://127.0.0.1:%d/" % port],
                                 capture_output=True, text=True, timeout=seconds + 60).stdout
            m = re.search(r"VLX-RESULT rps=([\d.]+) p99_us=([\d.]+) requests=\d+ errors=(\d+)", out)
            if m:
                print("%-32s wrk 2 threads, 8 conns %8.0f calls/s  p99 %.0f us  errors %s"
                      % (name, float(m.group(1)), float(m.group(2)), m.group(3)), flush=True)
    finally:
        try:
            xmlrpc.client.ServerProxy("http://127.0.0.1:%d/" % port).Exit({"VLXMLRPCKey": KEY})
        except Exception:
            pass
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--linux", default=os.path.join(root, "build"))
    ap.add_argument("--win", default=os.path.join(root, "build-win32"))
    ap.add_argument("--wineprefix",
                    default=os.path.expanduser("~/.cache/vlxmlrpc/wine/prefix-win32"))
    args = ap.parse_args()

    linux_host = os.path.join(args.linux, "examples", "minimal_host", "minimal_host")
    win_host = os.path.join(args.win, "examples", "minimal_host", "minimal_host.exe")
    for path in (linux_host, win_host):
        if not os.path.exists(path):
            sys.exit("missing %s: build it first" % path)

    port = free_port()
    measure("Linux libvlxmlrpc.so", [linux_host, str(port), KEY], dict(os.environ), port,
            args.seconds, args.threads)

    env = dict(os.environ, WINEDEBUG="-all", WINEPREFIX=args.wineprefix,
               WINEPATH=os.path.abspath(args.win), WINEDLLOVERRIDES="mscoree,mshtml=")
    port = free_port()
    measure("Wine vlxmlrpc.dll (%s)" % os.path.basename(os.path.abspath(args.win)),
            ["wine", win_host, str(port), KEY], env, port, args.seconds, args.threads)


if __name__ == "__main__":
    main()
