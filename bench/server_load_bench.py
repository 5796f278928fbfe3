"""Load benchmark of the XML-RPC server against its peers, in one run.

Starts our toolkit server with a plain handler (tools/echo_server), the bridge
with a C host (bench/peers/bridge_load_host), the xmlrpc-c peer
(bench/peers), Python's threaded SimpleXMLRPCServer, and two ceilings that
answer a fixed body without reading XML: bare libmicrohttpd in our listener's
threading mode (bench/peers/mhd_load_server) and, where installed, nginx
(started here with its own prefix and configuration in a temporary folder,
4 workers). Checks that each answers the typical call correctly, then drives
each with wrk at 1, 8 and 64 kept-alive connections (in rounds over all servers, medians reported) and prints requests per
second, p99 latency and the server's CPU time per call (its user plus system
time, the figures getrusage reports for it, read from /proc, children
included for nginx's workers), with our ratios to each peer. Last, the
resident memory that 256 idle kept-alive connections cost each server.

Usage: server_load_bench.py BUILD_DIR [--duration SECONDS] [--rounds N] [--only NAME,...]
Every server is stopped at the end (and stops by itself after its lifetime).
"""
import argparse
import os
import shutil
import tempfile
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
    total = (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime
    # nginx's workers are its children and still running.
    for child in children(pid):
        total += cpu_seconds(child)
    return total


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


NGINX_CONF = """daemon off;
worker_processes 4;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path %(dir)s/body;
    proxy_temp_path %(dir)s/proxy;
    fastcgi_temp_path %(dir)s/fastcgi;
    uwsgi_temp_path %(dir)s/uwsgi;
    scgi_temp_path %(dir)s/scgi;
    keepalive_requests 100000000;
    keepalive_timeout 10s;
    server {
        listen 127.0.0.1:%(port)d;
        location / { default_type text/xml; return 200 '%(body)s'; }
    }
}
"""


class Nginx:
    """nginx answering the fixed GetCount response, in a folder of its own."""

    def __init__(self, exe):
        self.dir = tempfile.mkdtemp(prefix="vlx-nginx-")
        self.port = free_port()
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF % {"dir": self.dir, "port": self.port, "body": FIXED_BODY})
        self.proc = subprocess.Popen([exe, "-p", self.dir, "-c", "nginx.conf", "-e",
                                      os.path.join(self.dir, "error.log")],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("nginx did not start")

    def stop(self):
        stop(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    if proc.stdout:
        proc.stdout.close()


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
    """KiB of resident memory per idle kept-alive connection. The connections
    come from four loopback addresses, since our listener lets one address
    hold only half its connections."""
    request = (b"POST /RPC2 HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\n"
               b"Content-Length: %d\r\n\r\n" % len(BODY)) + BODY
    before = rss_kib(pid)
    socks = []
    try:
        for i in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=10,
                                         source_address=("127.0.0.%d" % (2 + i % 4), 0))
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
FIXED_BODY = ("<?xml version=\"1.0\"?>\r\n<methodResponse>\r\n<params>\r\n<param>\r\n"
              "<value><struct>\r\n"
              "<member><name>Count</name><value><string>1250</string></value></member>\r\n"
              "<member><name>Database</name><value><string>badges</string></value></member>\r\n"
              "<member><name>Status</name><value><string>ready</string></value></member>\r\n"
              "</struct></value>\r\n</param>\r\n</params>\r\n</methodResponse>\r\n")
NAMES = ("vlxmlrpc", "bridge", "mhd-bare", "nginx", "xmlrpc-c", "python")


def check(name, port):
    """Fails unless the server at port answers the typical call as the others do."""
    if name in ("mhd-bare", "nginx"):
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(b"POST /RPC2 HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n"
                      % len(BODY) + BODY)
            got = b""
            s.settimeout(10)
            while FIXED_BODY.encode() not in got:
                chunk = s.recv(65536)
                if not chunk:
                    raise RuntimeError("%s answered otherwise: %r" % (name, got))
                got += chunk
        return
    with xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port) as p:
        answer = p.GetCount(KEY_STRUCT)
    if answer != EXPECTED:
        raise RuntimeError("%s answered %r" % (name, answer))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--only", default="", help="comma-separated server names (default: all)")
    args = ap.parse_args()
    bridge_port = free_port()
    peers = [
        ("vlxmlrpc", [os.path.join(args.build, "tools/echo_server/vlx_echo_server"),
                      "--lifetime", "900"]),
        ("bridge", [os.path.join(args.build, "bench/peers/bridge_load_host"), str(bridge_port),
                    KEY_STRUCT["VLXMLRPCKey"], "--lifetime", "900"]),
        ("mhd-bare", [os.path.join(args.build, "bench/peers/mhd_load_server"),
                      "--lifetime", "900"]),
        ("nginx", [shutil.which("nginx") or "/usr/sbin/nginx"]),
        ("xmlrpc-c", [os.path.join(args.build, "bench/peers/xmlrpc_c_load_server"),
                      "--lifetime", "900"]),
        ("python", [sys.executable, os.path.join(HERE, "peers/python_load_server.py"),
                    "--lifetime", "900"]),
    ]
    if args.only:
        peers = [p for p in peers if p[0] in args.only.split(",")]
    running = []  # (name, proc, port, halt)
    try:
        for name, cmd in peers:
            if not os.path.exists(cmd[0]) and not cmd[0] == sys.executable:
                print("%-9s missing (%s)" % (name, cmd[0]))
                continue
            if name == "nginx":
                server = Nginx(cmd[0])
                running.append((name, server.proc, server.port, server.stop))
            else:
                proc, port = start(cmd)
                running.append((name, proc, port, lambda p=proc: stop(p)))
            check(name, running[-1][2])
        # Rounds over all servers in turn, so that load from elsewhere on the
        # machine falls on every server alike; each figure is the median of
        # the rounds.
        samples = {}
        for c in CONNECTIONS:
            for _ in range(args.rounds):
                for name, proc, port, _halt in running:
                    cpu0 = cpu_seconds(proc.pid)
                    rps, p99, requests, errors = wrk(port, c, args.duration)
                    cpu = cpu_seconds(proc.pid) - cpu0
                    samples.setdefault((name, c), []).append(
                        (rps, p99, cpu * 1e6 / max(requests, 1), errors))
        results = {}
        for (name, c), runs in samples.items():
            med = lambda i: sorted(r[i] for r in runs)[len(runs) // 2]
            results[(name, c)] = (med(0), med(1), med(2), sum(r[3] for r in runs))
        for name, proc, port, _halt in running:
            for c in CONNECTIONS:
                r = results[(name, c)]
                print("%-9s c=%-3d %10.0f req/s  p99 %8.0f us  server CPU %6.1f us/call"
                      "  errors %d" % (name, c, *r), flush=True)
        for name, proc, port, _halt in running:
            if name == "nginx":
                continue
            cost = idle_connection_cost(proc.pid, port)
            if cost is not None:
                print("%-9s 256 idle kept-alive connections: %.1f KiB RSS each" % (name, cost))
            else:
                print("%-9s closed connections before 256 were open" % name)
    finally:
        for _name, _proc, _port, halt in running:
            halt()
    print()
    print("%-6s" % "conns" + "".join("%12s" % n for n in NAMES))
    for c in CONNECTIONS:
        print("%-6d" % c + "".join("%12.0f" % results.get((n, c), (float("nan"),))[0]
                                   for n in NAMES))
    print()
    print("ratios (req/s)   toolkit/mhd  bridge/mhd  toolkit/nginx  bridge/nginx"
          "  toolkit/xmlrpc-c  bridge/xmlrpc-c  toolkit/python")
    for c in CONNECTIONS:
        def ratio(a, b):
            x, y = results.get((a, c)), results.get((b, c))
            return x[0] / y[0] if x and y else float("nan")
        print("c=%-14d %11.2f %11.2f %14.2f %13.2f %17.2f %16.2f %15.2f" % (
            c, ratio("vlxmlrpc", "mhd-bare"), ratio("bridge", "mhd-bare"),
            ratio("vlxmlrpc", "nginx"), ratio("bridge", "nginx"),
            ratio("vlxmlrpc", "xmlrpc-c"), ratio("bridge", "xmlrpc-c"),
            ratio("vlxmlrpc", "python")))
    print()
    print("%-6s" % "conns" + "".join("%12s" % ("p99 " + n[:7]) for n in NAMES))
    for c in CONNECTIONS:
        print("%-6d" % c + "".join("%12.0f" % results.get((n, c), (0, float("nan")))[1]
                                   for n in NAMES))
    print()
    print("%-6s" % "conns" + "".join("%12s" % ("cpu " + n[:7]) for n in NAMES))
    for c in CONNECTIONS:
        print("%-6d" % c + "".join("%12.1f" % results.get((n, c), (0, 0, float("nan")))[2]
                                   for n in NAMES))


if __name__ == "__main__":
    main()
