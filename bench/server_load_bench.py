"""Load benchmark of the XML-RPC server against its peers, in one run.

Starts our server (tools/echo_server), the xmlrpc-c peer (bench/peers) and
Python's threaded SimpleXMLRPCServer, checks that each answers the typical
call correctly, then drives each with wrk at 1, 8 and 64 kept-alive
connections and prints requests per second, p99 latency and the server's
CPU time per call (its user plus system time, the figures getrusage reports
for it, read from /proc), with our ratio to each peer. Last, the resident
memory that 256 idle kept-alive connections cost each server.

Usage: server_load_bench.py BUILD_DIR [--duration SECONDS]
Every server is stopped at the end (and stops by itself after its lifetime).
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import time
import xmlrpc.client

HERE = os.path.dirname(os.path.abspath(__file__))
CLK_TCK = os.sysconf("SC_CLK_TCK")
CONNECTIONS = (1, 8, 64)
KEY_STRUCT = {"VLXMLRPCKey": "Xk3f9Qm2Lp7Rt5Vw8Yz1A"}
EXPECTED = {"Count": "1250", "Database": "badges", "Status": "ready"}


def start(cmd):
    # The peers' own complaints about clients going away at the end of a run
    # (Python prints a traceback for each) are not results.
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    if not line.startswith("PORT "):
        proc.kill()
        raise RuntimeError("%s did not start: %r" % (cmd[0], line))
    return proc, int(line.split()[1])


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wrk(port, connections, duration):
    threads = min(connections, 8)
    out = subprocess.run(
        ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % duration, "--timeout", "10s",
         "-s", os.path.join(HERE, "server_load_bench.lua"), "http://127.0.0.1:%d/RPC2" % port],
        capture_output=True, text=True, timeout=duration + 60).stdout
    m = re.search(r"VLX-RESULT rps=([\d.]+) p99_us=([\d.]+) requests=(\d+) errors=(\d+)", out)
    if not m:
        raise RuntimeError("wrk gave no result:\n" + out)
    return float(m.group(1)), float(m.group(2)), int(m.group(3)), int(m.group(4))


def idle_connection_cost(pid, port, count=256):
    """KiB of resident memory per idle kept-alive connection."""
    request = (b"POST /RPC2 HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\n"
               b"Content-Length: %d\r\n\r\n" % len(BODY)) + BODY
    before = rss_kib(pid)
    socks = []
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(request)
            socks.append(s)
        for s in socks:
            got = b""
            while b"</methodResponse>" not in got:
                chunk = s.recv(65536)
                if not chunk:
                    return None  # the server closed a connection
                got += chunk
        time.sleep(0.5)  # let the server settle its per-connection state
        return (rss_kib(pid) - before) / count
    finally:
        for s in socks:
            s.close()


BODY = xmlrpc.client.dumps((KEY_STRUCT,), "GetCount").encode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--duration", type=int, default=5)
    args = ap.parse_args()
    peers = [
        ("vlxmlrpc", [os.path.join(args.build, "tools/echo_server/vlx_echo_server"),
                      "--lifetime", "900"]),
        ("xmlrpc-c", [os.path.join(args.build, "bench/peers/xmlrpc_c_load_server"),
                      "--lifetime", "900"]),
        ("python", [sys.executable, os.path.join(HERE, "peers/python_load_server.py"),
                    "--lifetime", "900"]),
    ]
    results = {}
    memory = {}
    for name, cmd in peers:
        if not os.path.exists(cmd[0]) and not cmd[0] == sys.executable:
            print("%-9s missing (%s)" % (name, cmd[0]))
            continue
        proc, port = start(cmd)
        try:
            with xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port) as p:
                answer = p.GetCount(KEY_STRUCT)
            if answer != EXPECTED:
                raise RuntimeError("%s answered %r" % (name, answer))
            for c in CONNECTIONS:
                cpu0 = cpu_seconds(proc.pid)
                rps, p99, requests, errors = wrk(port, c, args.duration)
                cpu = cpu_seconds(proc.pid) - cpu0
                results[(name, c)] = (rps, p99, cpu * 1e6 / max(requests, 1), errors)
                print("%-9s c=%-3d %10.0f req/s  p99 %8.0f us  server CPU %6.1f us/call"
                      "  errors %d" % (name, c, rps, p99, results[(name, c)][2], errors),
                      flush=True)
            memory[name] = idle_connection_cost(proc.pid, port)
            if memory[name] is not None:
                print("%-9s 256 idle kept-alive connections: %.1f KiB RSS each"
                      % (name, memory[name]), flush=True)
            else:
                print("%-9s closed connections before 256 were open" % name, flush=True)
        finally:
            proc.terminate()
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            proc.stdout.close()
    print()
    print("%-6s %12s %12s %12s %10s %10s" % ("conns", "vlx req/s", "xmlrpc-c", "python",
                                             "vs xmlrpc-c", "vs python"))
    for c in CONNECTIONS:
        ours = results.get(("vlxmlrpc", c))
        if not ours:
            continue
        row = [ours[0]]
        ratios = []
        for peer in ("xmlrpc-c", "python"):
            r = results.get((peer, c))
            row.append(r[0] if r else float("nan"))
            ratios.append(ours[0] / r[0] if r else float("nan"))
        print("%-6d %12.0f %12.0f %12.0f %9.2fx %9.2fx" % (c, *row, *ratios))
    print()
    print("%-6s %12s %12s %12s" % ("conns", "vlx p99 us", "xmlrpc-c", "python"))
    for c in CONNECTIONS:
        row = [results.get((n, c), (0, float("nan")))[1] for n in ("vlxmlrpc", "xmlrpc-c", "python")]
        print("%-6d %12.0f %12.0f %12.0f" % (c, *row))


if __name__ == "__main__":
    main()
