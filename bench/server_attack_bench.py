"""The server under attack, measured for a legitimate client, in one run.

Against our toolkit server with a plain handler (tools/echo_server, with the
listener's defaults: body limit 16 MiB, body budget 64 MiB, a quarter of it
per address, 1,024 connections, 16 per address) and, for the slow heads, the
bridge with a C host (bench/peers/bridge_load_host).

The first group keeps the legitimate client on 127.0.0.1 calling GetCount one
call after the other on a kept-alive connection:

- slowloris: 300 sockets from 127.0.0.2, each sending one byte of a request
  head per second (a socket that is closed connects again);
- 8 keyless clients from 127.0.0.2 posting 15 MB bodies in a loop;
- 250 clients from 127.0.0.2 to 127.0.0.5 posting 15 MB bodies at once: the
  server's peak resident memory above its idle size.

The second group (--edge) runs the attackers in a process of their own, on
127.0.0.2 and up, each reconnecting as soon as it is cut, while the
legitimate client on 127.0.0.1 makes one GetCount on a new connection every
50 ms (a call without a whole 200 answer within 5 s is unanswered):

- slow bodies: 64 connections declaring 1 MiB and sending 4.5 KB/s, from one
  address and from 16;
- a 512 KiB burst, then a byte every 5 s, 64 connections, from 1 and 16;
- 80 chunked bodies growing at 4.5 KB/s, from 1 and 16 addresses;
- 400 slow heads (a byte a second) from 200 addresses;
- 2,000 idle kept-alive sockets (one call each, then nothing) from 100;
- 256 slow bodies at 4.5 KB/s from 64 addresses.

For each: calls made, calls answered, median and p99 latency.
Usage: server_attack_bench.py BUILD_DIR [--duration SECONDS] [--edge | --all]
"""
import argparse
import errno
import heapq
import multiprocessing
import os
import select
import selectors
import socket
import subprocess
import sys
import threading
import time
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_load_bench as load  # noqa: E402

BIG = 15 * 1000 * 1000
CALL = (b"POST /RPC2 HTTP/1.1\r\nHost: h\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
        % len(load.BODY)) + load.BODY


class Legitimate(threading.Thread):
    """GetCount after GetCount on one kept-alive connection; a call without a
    whole answer within 10 s counts as unanswered and the client reconnects."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.stop, self.latencies, self.failed = port, False, [], 0

    def run(self):
        sock = None
        while not self.stop:
            t0 = time.perf_counter()
            try:
                if sock is None:
                    sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                sock.sendall(CALL)
                got = b""
                while b"</methodResponse>" not in got:
                    chunk = sock.recv(65536)
                    if not chunk:
                        raise OSError("closed")
                    got += chunk
                if b"1250" not in got:
                    raise OSError("wrong answer")
                self.latencies.append(time.perf_counter() - t0)
            except OSError:
                self.failed += 1
                if sock:
                    sock.close()
                sock = None
            time.sleep(0.01)
        if sock:
            sock.close()

    def summary(self):
        lat = sorted(self.latencies)
        if not lat:
            return "0 of %d calls answered" % self.failed
        pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1e3
        return "%d of %d calls answered, median %.2f ms, p99 %.2f ms" % (
            len(lat), len(lat) + self.failed, pick(0.5), pick(0.99))


def slowloris(port, stop, count=300):
    head = b"POST /RPC2 HTTP/1.1\r\nHost: h\r\nX-Slow: " + b"s" * 100000
    socks = {}
    while not stop.is_set():
        for i in range(count):
            s = socks.get(i)
            if s is None:
                try:
                    s = socket.socket()
                    s.setblocking(False)
                    s.bind(("127.0.0.2", 0))
                    s.connect_ex(("127.0.0.1", port))
                    socks[i] = [s, 0]
                except OSError:
                    s.close()
                continue
            sock, sent = s
            try:
                if select.select([sock], [], [], 0)[0] and not sock.recv(1024):
                    raise OSError("closed")
                sock.send(head[sent:sent + 1])
                s[1] += 1
            except OSError:
                sock.close()
                del socks[i]
        stop.wait(1.0)
    for sock, _ in socks.values():
        sock.close()


def big_poster(port, stop, source, body, once=False, results=None):
    while not stop.is_set():
        status = "error"
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30,
                                          source_address=(source, 0)) as s:
                s.sendall(b"POST /RPC2 HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n"
                          % len(body))
                try:
                    s.sendall(body)
                except OSError:
                    pass  # refused before the body: the answer may still be there
                got = s.recv(64)
                status = got[9:12].decode() if got.startswith(b"HTTP/1.1 ") else "closed"
        except OSError:
            pass
        if results is not None:
            results.append(status)
        if once:
            return


class NewConnectionClient(threading.Thread):
    """One GetCount on a new connection every 50 ms from 127.0.0.1; a call
    without a whole 200 answer within 5 s counts as unanswered."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.stop, self.latencies, self.failed = port, False, [], 0

    def run(self):
        while not self.stop:
            t0 = time.perf_counter()
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5,
                                              source_address=("127.0.0.1", 0)) as sock:
                    sock.sendall(CALL)
                    got = b""
                    while b"</methodResponse>" not in got:
                        chunk = sock.recv(65536)
                        if not chunk:
                            raise OSError("closed")
                        got += chunk
                if not got.startswith(b"HTTP/1.1 200") or b"1250" not in got:
                    raise OSError("wrong answer")
                self.latencies.append(time.perf_counter() - t0)
            except OSError:
                self.failed += 1
            time.sleep(max(0.0, 0.05 - (time.perf_counter() - t0)))

    def summary(self):
        lat = sorted(self.latencies)
        total = len(lat) + self.failed
        if not lat:
            return "0 of %d calls answered" % total
        pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1e3
        # The unanswered calls count as slower than any answered one.
        every = lat + [float("inf")] * self.failed
        p99 = every[min(len(every) - 1, int(0.99 * len(every)))]
        return "%d of %d calls answered (%.1f%%), median %.2f ms, p99 %s" % (
            len(lat), total, 100.0 * len(lat) / total, pick(0.5),
            "%.2f ms" % (p99 * 1e3) if p99 != float("inf") else "unanswered")


class Agent:
    """One attacking socket: what it sends, and when."""

    def __init__(self, kind, source):
        self.kind, self.source = kind, source
        self.sock, self.pending, self.started, self.sent, self.answered = None, b"", 0, 0, False


def agent_plan(kind):
    """(head, burst, bytes per second, period) of an attacker kind."""
    head = b"POST /RPC2 HTTP/1.1\r\nHost: h\r\nContent-Type: text/xml\r\n"
    if kind == "slowbody":
        return head + b"Content-Length: 1048576\r\n\r\n", b"", 4500, 0.1
    if kind == "burst":
        return head + b"Content-Length: 1048576\r\n\r\n", b"b" * (512 * 1024), 0, 5.0
    if kind == "chunked":
        return head + b"Transfer-Encoding: chunked\r\n\r\n", b"", 4500, 1.0
    if kind == "slowhead":
        return b"", b"", 1, 1.0
    if kind == "idle":
        return CALL, b"", 0, 0
    raise ValueError(kind)


def run_attackers(port, kind, count, addresses, stop, ready):
    """The attackers of one scenario, in a process of their own so that they
    do not take the legitimate client's interpreter time."""
    sel = selectors.DefaultSelector()
    head, burst, rate, period = agent_plan(kind)
    slow_head = b"POST /RPC2 HTTP/1.1\r\nHost: h\r\nX-Slow: " + b"s" * 100000
    agents = [Agent(kind, "127.0.0.%d" % (2 + i % addresses)) for i in range(count)]
    timers = []

    def connect(a, now):
        a.sock = socket.socket()
        a.sock.setblocking(False)
        try:
            a.sock.bind((a.source, 0))
            a.sock.connect_ex(("127.0.0.1", port))
        except OSError:
            a.sock.close()
            a.sock = None
            heapq.heappush(timers, (now + 0.1, id(a), a))
            return
        a.pending = slow_head[:1] if kind == "slowhead" else head + burst
        a.started, a.sent, a.answered = now, 0, False
        sel.register(a.sock, selectors.EVENT_READ, a)
        if period:
            heapq.heappush(timers, (now + period, id(a), a))

    def drop(a, now):
        if a.sock is not None:
            try:
                sel.unregister(a.sock)
            except (KeyError, ValueError):
                pass
            a.sock.close()
            a.sock = None
        connect(a, now)  # at once

    def flush(a, now):
        if a.sock is None or not a.pending:
            return
        try:
            n = a.sock.send(a.pending)
            a.pending = a.pending[n:]
        except BlockingIOError:
            pass
        except OSError as e:
            if e.errno in (errno.ENOTCONN, errno.EAGAIN):
                return
            drop(a, now)

    now = time.monotonic()
    for a in agents:
        connect(a, now)
    ready.set()
    while not stop.is_set():
        now = time.monotonic()
        wait = 0.05
        while timers and timers[0][0] <= now:
            _, _, a = heapq.heappop(timers)
            if a.sock is None:
                connect(a, now)
                continue
            if kind == "slowhead":
                a.sent += 1
                a.pending += slow_head[a.sent:a.sent + 1]
            elif kind == "burst":
                a.pending += b"b"
            elif kind == "chunked":
                a.pending += b"%x\r\n" % rate + b"c" * rate + b"\r\n"
            else:
                a.pending += b"s" * int(rate * period)
            heapq.heappush(timers, (now + period, id(a), a))
        for a in agents:
            if a.pending:
                flush(a, now)
        if timers:
            wait = max(0.0, min(wait, timers[0][0] - time.monotonic()))
        for key, _ in sel.select(wait):
            a = key.data
            try:
                data = a.sock.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                drop(a, time.monotonic())
    for a in agents:
        if a.sock is not None:
            a.sock.close()


def edge_scenario(title, port, kind, count, addresses, duration):
    stop, ready = multiprocessing.Event(), multiprocessing.Event()
    proc = multiprocessing.Process(target=run_attackers,
                                   args=(port, kind, count, addresses, stop, ready), daemon=True)
    proc.start()
    ready.wait(30)
    time.sleep(2.0)  # let the attack take hold
    client = NewConnectionClient(port)
    client.start()
    time.sleep(duration)
    client.stop = True
    client.join()
    stop.set()
    proc.join(30)
    if proc.is_alive():
        proc.kill()
    print("%-46s %s" % (title, client.summary()), flush=True)
    time.sleep(1.0)  # let the server drop the attackers' connections


EDGE = (
    ("slow bodies 4.5 KB/s, 64 from 1 address", "slowbody", 64, 1),
    ("slow bodies 4.5 KB/s, 64 from 16 addresses", "slowbody", 64, 16),
    ("512 KiB burst, then 1 B/5 s, 64 from 1", "burst", 64, 1),
    ("512 KiB burst, then 1 B/5 s, 64 from 16", "burst", 64, 16),
    ("80 growing chunked bodies from 1", "chunked", 80, 1),
    ("80 growing chunked bodies from 16", "chunked", 80, 16),
    ("400 slow heads from 200 addresses", "slowhead", 400, 200),
    ("2000 idle kept-alive sockets from 100", "idle", 2000, 100),
    ("256 slow bodies 4.5 KB/s from 64 addresses", "slowbody", 256, 64),
)


def scenario(title, port, attack, pid=None, duration=15):
    stop = threading.Event()
    peak = [0]
    idle = load.rss_kib(pid) if pid else 0

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], load.rss_kib(pid))
            time.sleep(0.02)

    client = Legitimate(port)
    threads = [threading.Thread(target=a, args=(stop,), daemon=True) for a in attack]
    if pid:
        threads.append(threading.Thread(target=sample, daemon=True))
    for t in threads:
        t.start()
    time.sleep(1.0)  # let the attack take hold
    client.start()
    time.sleep(duration)
    client.stop = True
    client.join()
    stop.set()
    for t in threads:
        t.join(timeout=60)
    line = "%-46s %s" % (title, client.summary())
    if pid:
        line += ", peak RSS %+.0f MiB above idle" % ((peak[0] - idle) / 1024)
    print(line, flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--duration", type=int, default=15)
    ap.add_argument("--edge", action="store_true", help="only the second group")
    ap.add_argument("--all", action="store_true", help="both groups")
    args = ap.parse_args()
    toolkit = load.start([os.path.join(args.build, "tools/echo_server/vlx_echo_server"),
                          "--lifetime", "1800"])
    bridge_port = load.free_port()
    bridge = load.start([os.path.join(args.build, "bench/peers/bridge_load_host"),
                         str(bridge_port), load.KEY_STRUCT["VLXMLRPCKey"], "--lifetime", "1800"])
    body = b"<?xml version='1.0'?><methodCall><methodName>GetCount</methodName><params>" + \
        b"<param><value><string>" + b"x" * BIG + b"</string></value></param></params></methodCall>"
    try:
        if not args.edge:
            first_group(toolkit, bridge, body, args.duration)
        if args.edge or args.all:
            proc, port = toolkit
            for title, kind, count, addresses in EDGE:
                edge_scenario("toolkit: " + title, port, kind, count, addresses, args.duration)
    finally:
        load.stop(toolkit[0])
        load.stop(bridge[0])


def first_group(toolkit, bridge, body, duration):
    for name, (proc, port) in (("toolkit", toolkit), ("bridge", bridge)):
        scenario("%s: no attack" % name, port, [], proc.pid, duration)
        scenario("%s: slowloris, 300 sockets" % name, port,
                 [lambda stop, p=port: slowloris(p, stop)], proc.pid, duration)
    proc, port = toolkit
    scenario("toolkit: 8 keyless clients posting 15 MB", port,
             [lambda stop, i=i: big_poster(port, stop, "127.0.0.2", body) for i in range(8)],
             proc.pid, duration)
    statuses = []
    scenario("toolkit: 250 clients posting 15 MB at once", port,
             [lambda stop, i=i: big_poster(port, stop, "127.0.0.%d" % (2 + i % 4), body,
                                           True, statuses) for i in range(250)],
             proc.pid, duration)
    counts = {}
    for s in statuses:
        counts[s] = counts.get(s, 0) + 1
    print("%-46s answers to the 250: %s" % ("", ", ".join(
        "%s x%d" % kv for kv in sorted(counts.items()))))


if __name__ == "__main__":
    main()
