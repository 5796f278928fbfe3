"""Peers for the client tests, run by tests/support/client_support.cpp.

Server modes print "PORT <n>" once they listen on 127.0.0.1 and exit when
their standard input closes (or after a hard deadline), so no test leaves a
server behind:

  xmlrpc [http/1.1]      Python's XML-RPC server with echo/describe/fault and
                         the validator1 methods; with http/1.1 it keeps
                         connections open; peerport(...) returns the port of
                         the calling connection, sample(...) a value of every
                         kind
  proxy [user:password]  a forwarding HTTP proxy; prints one line per request:
                         "PROXY <method> <target> <Proxy-Authorization or ->";
                         with credentials, answers 407 to requests without them
  tls <cert> <key> [ca]  the XML-RPC server over TLS; with ca, a client
                         certificate signed by it is required; whoami() returns
                         the client certificate's common name and tlsversion() the protocol in use

Other modes run to their end:

  mkcerts <dir>          a throwaway CA (ca.pem) with server.pem/server.key for
                         127.0.0.1 and client.pem/client.key, made with openssl
  validator <port> <path> calls the eight validator1 methods on a server with
                         random data and checks every answer; exit status 0
                         when all pass
"""

import base64
import datetime
import http.client
import http.server
import json
import os
import random
import socketserver
import ssl
import string
import subprocess
import sys
import threading
import xmlrpc.client
import xmlrpc.server

DEADLINE_SECONDS = 280


def exit_with_stdin():
    """Ends the process when the parent closes our stdin, or at the deadline."""
    def watch():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        finally:
            os._exit(0)
    threading.Thread(target=watch, daemon=True).start()
    threading.Timer(DEADLINE_SECONDS, lambda: os._exit(3)).start()


def canonical(value):
    """A type-tagged text of a decoded value, for comparisons on the C++ side."""
    if isinstance(value, bool):
        return "bool:" + ("1" if value else "0")
    if isinstance(value, int):
        return "int:%d" % value
    if isinstance(value, float):
        return "double:" + repr(value)
    if isinstance(value, str):
        return "string:" + value
    if isinstance(value, datetime.datetime):
        return "date:" + value.strftime("%Y%m%dT%H:%M:%S")
    if isinstance(value, (bytes, bytearray)):
        return "base64:" + bytes(value).hex()
    if isinstance(value, list):
        return "array[" + ",".join(canonical(v) for v in value) + "]"
    if isinstance(value, dict):
        return "struct{" + ",".join(k + "=" + canonical(v) for k, v in value.items()) + "}"
    if value is None:
        return "none"
    return "other:" + repr(value)


# --- validator1, the server side -------------------------------------------

def array_of_structs_test(items):
    return sum(s["curly"] for s in items)


def count_the_entities(text):
    return {
        "ctLeftAngleBrackets": text.count("<"),
        "ctRightAngleBrackets": text.count(">"),
        "ctAmpersands": text.count("&"),
        "ctApostrophes": text.count("'"),
        "ctQuotes": text.count('"'),
    }


def easy_struct_test(s):
    return s["moe"] + s["larry"] + s["curly"]


def nested_struct_test(s):
    day = s["2000"]["04"]["01"]
    return day["moe"] + day["larry"] + day["curly"]


def simple_struct_return_test(n):
    return {"times10": n * 10, "times100": n * 100, "times1000": n * 1000}


VALIDATOR = {
    "validator1.arrayOfStructsTest": array_of_structs_test,
    "validator1.countTheEntities": count_the_entities,
    "validator1.easyStructTest": easy_struct_test,
    "validator1.echoStructTest": lambda s: s,
    "validator1.manyTypesTest": lambda *args: list(args),
    "validator1.moderateSizeArrayCheck": lambda a: a[0] + a[-1],
    "validator1.nestedStructTest": nested_struct_test,
    "validator1.simpleStructReturnTest": simple_struct_return_test,
}


def raise_fault(code, message):
    raise xmlrpc.client.Fault(code, message)


# A value of every kind, for clients that print what they receive.
SAMPLE = {
    "text": "Jos\u00e9 \"q\" \\ \u20ac\n\t\x01<&>",
    "int": -42,
    "yes": True,
    "double": 0.1,
    "big": 1e300,
    "when": datetime.datetime(2026, 1, 2, 3, 4, 5),
    "blob": xmlrpc.client.Binary(b"\x00\x01\x02"),
    "list": [1, "two", [], {}],
    "nested": {"n\u00e4me": 3.5, "deeper": {"x": [True]}},
}


class PeerInfo(threading.local):
    common_name = ""
    tls_version = ""
    client_port = 0


PEER = PeerInfo()


class Handler(xmlrpc.server.SimpleXMLRPCRequestHandler):
    rpc_paths = ()  # any path

    def do_POST(self):
        PEER.client_port = self.client_address[1]
        PEER.common_name = "-"
        version = getattr(self.connection, "version", None)
        PEER.tls_version = version() if version is not None else "-"
        getpeercert = getattr(self.connection, "getpeercert", None)
        if getpeercert is not None:
            cert = getpeercert() or {}
            for rdn in cert.get("subject", ()):
                for key, value in rdn:
                    if key == "commonName":
                        PEER.common_name = value
        super().do_POST()

    def log_message(self, *args):
        pass


class ThreadedXmlRpcServer(socketserver.ThreadingMixIn, xmlrpc.server.SimpleXMLRPCServer):
    daemon_threads = True


class KeepAliveHandler(Handler):
    protocol_version = "HTTP/1.1"


def make_xmlrpc_server(keep_alive=False):
    server = ThreadedXmlRpcServer(("127.0.0.1", 0),
                                  requestHandler=KeepAliveHandler if keep_alive else Handler,
                                  logRequests=False, allow_none=True, use_builtin_types=True)
    server.register_function(lambda *args: PEER.client_port, "peerport")
    server.register_function(lambda *args: SAMPLE, "sample")
    server.register_function(lambda x: x, "echo")
    server.register_function(lambda *args: list(args), "echoAll")
    server.register_function(
        lambda *args: "%d:" % len(args) + "|".join(canonical(a) for a in args), "describe")
    server.register_function(raise_fault, "fault")
    server.register_function(lambda: PEER.common_name, "whoami")
    server.register_function(lambda: PEER.tls_version, "tlsversion")
    for name, function in VALIDATOR.items():
        server.register_function(function, name)
    return server


def serve(server):
    exit_with_stdin()
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


# --- the forwarding proxy --------------------------------------------------

def make_proxy(credentials):
    expected = None
    if credentials:
        expected = "Basic " + base64.b64encode(credentials.encode()).decode()

    class Proxy(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            auth = self.headers.get("Proxy-Authorization")
            print("PROXY %s %s %s" % (self.command, self.path, auth or "-"), flush=True)
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            if expected is not None and auth != expected:
                self.send_response(407, "Proxy Authentication Required")
                self.send_header("Proxy-Authenticate", 'Basic realm="test"')
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                return
            target = http.client.urlsplit(self.path)
            headers = {k: v for k, v in self.headers.items()
                       if not k.lower().startswith("proxy-") and k.lower() != "connection"}
            upstream = http.client.HTTPConnection(target.hostname, target.port or 80, timeout=30)
            upstream.request(self.command, target.path or "/", body, headers)
            answer = upstream.getresponse()
            data = answer.read()
            self.send_response(answer.status, answer.reason)
            for key, value in answer.getheaders():
                if key.lower() not in ("content-length", "connection", "transfer-encoding"):
                    self.send_header(key, value)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True
            upstream.close()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
    server.daemon_threads = True
    return server


# --- TLS -------------------------------------------------------------------

def make_tls_server(cert, key, client_ca):
    server = make_xmlrpc_server()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    if client_ca:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(client_ca)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    return server


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certs(directory):
    def path(name):
        return os.path.join(directory, name)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", path("ca.key"), "-out", path("ca.pem"),
        "-days", "2", "-subj", "/CN=vlx throwaway test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, cn, extensions in (
            ("server", "127.0.0.1",
             "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n"),
            ("client", "vlx test client", "extendedKeyUsage=clientAuth\n")):
        with open(path(name + ".ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n" + extensions)
        run("openssl", "req", *ec, "-keyout", path(name + ".key"), "-out", path(name + ".csr"),
            "-subj", "/CN=" + cn)
        run("openssl", "x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"),
            "-CAkey", path("ca.key"), "-CAcreateserial", "-out", path(name + ".pem"), "-days", "2",
            "-extfile", path(name + ".ext"))


# --- validator1, the client side -------------------------------------------

def random_text(rng, length, alphabet=string.ascii_letters + string.digits + "<>&'\" .,;-"):
    # Never empty and never blank: such strings carry no value in the peer.
    return rng.choice(string.ascii_letters) + "".join(
        rng.choice(alphabet) for _ in range(length - 1))


def validate(port, path, seed):
    rng = random.Random(seed)
    proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d%s" % (port, path),
                                      use_builtin_types=True)
    failures = []

    def check(name, got, want):
        status = "ok" if got == want else "FAIL"
        print("%s %s" % (status, name), flush=True)
        if got != want:
            failures.append(name)
            print("  got  %r\n  want %r" % (got, want), flush=True)

    def stooges():
        return {k: rng.randint(-1000, 1000) for k in ("moe", "larry", "curly")}

    for _ in range(3):
        items = [stooges() for _ in range(rng.randint(1, 20))]
        check("arrayOfStructsTest", proxy.validator1.arrayOfStructsTest(items),
              sum(s["curly"] for s in items))

        text = random_text(rng, rng.randint(1, 200))
        check("countTheEntities", proxy.validator1.countTheEntities(text), count_the_entities(text))

        s = stooges()
        check("easyStructTest", proxy.validator1.easyStructTest(s), sum(s.values()))

        echo = {random_text(rng, 8, string.ascii_letters): rng.choice(
            [rng.randint(-2**31, 2**31 - 1), random_text(rng, 12), rng.random() > 0.5])
            for _ in range(rng.randint(1, 10))}
        check("echoStructTest", proxy.validator1.echoStructTest(echo), echo)

        number = rng.randint(-2**31, 2**31 - 1)
        flag = rng.random() > 0.5
        word = random_text(rng, 30)
        real = rng.randint(-10**6, 10**6) / 64.0  # exact in 15 digits
        when = datetime.datetime(rng.randint(1900, 2100), rng.randint(1, 12), rng.randint(1, 28),
                                 rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59))
        blob = bytes(rng.randrange(256) for _ in range(rng.randint(1, 300)))
        got = proxy.validator1.manyTypesTest(number, flag, word, real, when, blob)
        check("manyTypesTest", got, [number, flag, word, real, when, blob])

        array = [random_text(rng, rng.randint(1, 20)) for _ in range(rng.randint(100, 200))]
        check("moderateSizeArrayCheck", proxy.validator1.moderateSizeArrayCheck(array),
              array[0] + array[-1])

        day = stooges()
        calendar = {}
        for year in ("1999", "2000", "2001"):
            calendar[year] = {}
            for month in ("03", "04", "05"):
                calendar[year][month] = {d: stooges() for d in ("01", "02", "30")}
        calendar["2000"]["04"]["01"] = day
        check("nestedStructTest", proxy.validator1.nestedStructTest(calendar), sum(day.values()))

        n = rng.randint(-100000, 100000)
        check("simpleStructReturnTest", proxy.validator1.simpleStructReturnTest(n),
              simple_struct_return_test(n))
    return 1 if failures else 0


def main(argv):
    mode = argv[1]
    if mode == "xmlrpc":
        serve(make_xmlrpc_server(len(argv) > 2 and argv[2] == "http/1.1"))
    elif mode == "proxy":
        serve(make_proxy(argv[2] if len(argv) > 2 else None))
    elif mode == "tls":
        serve(make_tls_server(argv[2], argv[3], argv[4] if len(argv) > 4 else None))
    elif mode == "mkcerts":
        make_certs(argv[2])
    elif mode == "validator":
        sys.exit(validate(int(argv[2]), argv[3], int(argv[4]) if len(argv) > 4 else 1))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main(sys.argv)
