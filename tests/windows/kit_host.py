"""Drives a host.exe of the Windows release kit under Wine from Linux.

    python3 kit_host.py HOST_EXE [--reason TEXT]

Starts HOST_EXE on a free port without a key, reads the key it prints, calls
GetCount with it over XML-RPC (Python's client), checks that a wrong key is
refused and that a command the host does not answer comes back as fault 43,
then ends the host with Exit. With --reason, the HTTP reason phrase of the
answers must be TEXT (a relinked libmicrohttpd shows itself there).
WINEPREFIX comes from the environment; WINE names the program (default
"wine")."""

import argparse
import http.client
import os
import queue
import re
import socket
import subprocess
import sys
import threading
import xmlrpc.client

WINE = os.environ.get("WINE", "wine")


def free_port():
    # Asked of a dual-stack socket on every address, since the listener binds
    # [::] with IPv4 mapped: a port free on 127.0.0.1 alone may be taken there.
    with socket.socket(socket.AF_INET6) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("--reason")
    args = parser.parse_args()

    port = free_port()
    host = subprocess.Popen([WINE, args.host, str(port)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, cwd=os.path.dirname(args.host))
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(l) for l in host.stdout] + [lines.put(None)],
                     daemon=True).start()
    failures = []
    try:
        key = None
        while key is None:
            line = lines.get(timeout=60)
            if line is None:
                raise AssertionError("host.exe ended before it listened")
            m = re.search(r"listening on port (\d+) with the key ([0-9a-f]{32})$", line.strip())
            if m:
                if int(m.group(1)) != port:
                    failures.append("listens on %s, not %d" % (m.group(1), port))
                key = m.group(2)

        server = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/" % port)
        count = server.GetCount({"VLXMLRPCKey": key})
        if count != {"Current": "1", "Selected": "1", "Total": "3"}:
            failures.append("GetCount answered %r" % (count,))
        for call, code in ((lambda: server.GetCount({"VLXMLRPCKey": key + "x"}), None),
                           (lambda: server.GetCurrent({"VLXMLRPCKey": key}), 43)):
            try:
                call()
                failures.append("a call that must fail succeeded")
            except xmlrpc.client.Fault as fault:
                if code is not None and fault.faultCode != code:
                    failures.append("fault %d instead of %d" % (fault.faultCode, code))

        if args.reason is not None:
            body = xmlrpc.client.dumps(({"VLXMLRPCKey": key},), "GetCount").encode()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            conn.request("POST", "/", body, {"Content-Type": "text/xml"})
            answer = conn.getresponse()
            answer.read()
            conn.close()
            if answer.reason != args.reason:
                failures.append("HTTP reason %r, not %r" % (answer.reason, args.reason))

        server.Exit({"VLXMLRPCKey": key})
        host.wait(timeout=60)
        rest = []
        while True:
            line = lines.get(timeout=10)
            if line is None:
                break
            rest.append(line.strip())
        if host.returncode != 0 or "host: stopped" not in rest:
            failures.append("host.exe ended with %d, output %r" % (host.returncode, rest))
    finally:
        if host.poll() is None:
            host.kill()
            host.wait(timeout=30)

    for f in failures:
        print("FAIL: %s: %s" % (args.host, f))
    if not failures:
        print("PASS: %s serves GetCount%s" % (args.host,
              " (HTTP reason %r)" % args.reason if args.reason else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
