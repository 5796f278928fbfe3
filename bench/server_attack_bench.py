"""The server under attack, measured for a legitimate client, in one run.

Against our toolkit server with a plain handler (tools/echo_server, body
limit 16 MiB, body budget 64 MiB) and, for the slow heads, the bridge with a
C host (bench/peers/bridge_load_host), while a legitimate client on 127.0.0.1
calls GetCount one call after the other on a kept-alive connection:

- slowloris: 300 sockets from 127.0.0.2, each sending one byte of a request
  head per second (a socket that is closed connects again);
- 8 keyless clients from 127.0.0.2 posting 15 MB bodies in a loop;
- 250 clients from 127.0.0.2 to 127.0.0.5 posting 15 MB bodies at once: the
  server's peak resident memory above its idle size.

For each: calls made, calls answered, median and p99 latency.
Usage: server_attack_bench.py BUILD_DIR [--duration SECONDS]
"""
import argparse
import os
import select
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
    args = ap.parse_args()
    toolkit = load.start([os.path.join(args.build, "tools/echo_server/vlx_echo_server"),
                          "--lifetime", "900"])
    bridge_port = load.free_port()
    bridge = load.start([os.path.join(args.build, "bench/peers/bridge_load_host"),
                         str(bridge_port), load.KEY_STRUCT["VLXMLRPCKey"], "--lifetime", "900"])
    body = b"<?xml version='1.0'?><methodCall><methodName>GetCount</methodName><params>" + \
        b"<param><value><string>" + b"x" * BIG + b"</string></value></param></params></methodCall>"
    try:
        for name, (proc, port) in (("toolkit", toolkit), ("bridge", bridge)):
            scenario("%s: no attack" % name, port, [], proc.pid, args.duration)
            scenario("%s: slowloris, 300 sockets" % name, port,
                     [lambda stop, p=port: slowloris(p, stop)], proc.pid, args.duration)
        proc, port = toolkit
        scenario("toolkit: 8 keyless clients posting 15 MB", port,
                 [lambda stop, i=i: big_poster(port, stop, "127.0.0.2", body) for i in range(8)],
                 proc.pid, args.duration)
        statuses = []
        scenario("toolkit: 250 clients posting 15 MB at once", port,
                 [lambda stop, i=i: big_poster(port, stop, "127.0.0.%d" % (2 + i % 4), body,
                                               True, statuses) for i in range(250)],
                 proc.pid, args.duration)
        counts = {}
        for s in statuses:
            counts[s] = counts.get(s, 0) + 1
        print("%-46s answers to the 250: %s" % ("", ", ".join(
            "%s x%d" % kv for kv in sorted(counts.items()))))
    finally:
        load.stop(toolkit[0])
        load.stop(bridge[0])


if __name__ == "__main__":
    main()
