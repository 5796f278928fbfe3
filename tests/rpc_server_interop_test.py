"""Python's standard XML-RPC client against our server (vlx_echo_server).

Every value type goes to the echo handler and must come back as sent; our
faults must reach Python as xmlrpc.client.Fault with their code and text.
"""
import datetime
import os
import subprocess
import sys
import unittest
import xmlrpc.client

BIN = os.environ.get("VLXMLRPC_BIN", "")
SERVER = os.path.join(BIN, "tools", "echo_server", "vlx_echo_server")

NOT_REGISTERED = "Requested method was not registered on the server"


class EchoServer:
    """Starts the echo server on a free port; it stops by itself at the latest
    after its lifetime, and at once when the test ends."""

    def __enter__(self):
        env = dict(os.environ)
        if env.get("VLXMLRPC_PRELOAD"):
            env["LD_PRELOAD"] = env["VLXMLRPC_PRELOAD"]
        self.proc = subprocess.Popen([SERVER, "--port", "0", "--lifetime", "120"],
                                     stdout=subprocess.PIPE, text=True, env=env)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            self.proc.kill()
            raise RuntimeError("echo server did not start: %r" % line)
        self.port = int(line.split()[1])
        return self

    def proxy(self, **kw):
        return xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % self.port, **kw)

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        return False


class InteropTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = EchoServer().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        # Switching off with SIGTERM is orderly: the server exits with 0.
        assert cls.server.proc.returncode == 0, cls.server.proc.returncode

    def proxy(self):
        p = self.server.proxy()
        self.addCleanup(p("close"))
        return p

    def test_every_value_type_comes_back_as_sent(self):
        p = self.proxy()
        binary = bytes(range(256)) * 3
        cases = [
            0, 42, -7, 2**31 - 1, -2**31,
            True, False,
            "plain", "a & b < c > d \"q\" 'a'", "  blanks kept  ", "line\nbreak",
            "x" * 10000,
            1.5, -0.125, 123456.789, 1e-7, 1e20,
            xmlrpc.client.DateTime(datetime.datetime(2024, 2, 29, 23, 59, 58)),
            xmlrpc.client.DateTime(datetime.datetime(1899, 12, 30, 0, 0, 0)),
            xmlrpc.client.Binary(binary),
            [1, "two", 3.0, False],
            [[1, [2, [3, ["deep"]]]], {"k": [True, 2.5]}],
            {"a": 1, "b": "x&y", "c": [1, 2, {"d": {"e": "f"}}]},
            {"VLXMLRPCKey": "k", "nested": {"inner": {"leaf": [xmlrpc.client.Binary(b"\0\1")]}}},
        ]
        for value in cases:
            with self.subTest(value=repr(value)[:80]):
                got = p.echo(value)
                if isinstance(value, xmlrpc.client.Binary):
                    self.assertEqual(got.data, value.data)
                elif isinstance(value, xmlrpc.client.DateTime):
                    self.assertEqual(got.value, value.value)
                else:
                    self.assertEqual(got, value)

    def test_several_parameters_come_back_in_order(self):
        p = self.proxy()
        self.assertEqual(p.echo(1, "two", [3], {"four": 4}), [1, "two", [3], {"four": 4}])
        self.assertEqual(p.echo(), [])

    def test_empty_strings_base64_and_containers_come_back_empty(self):
        p = self.proxy()
        self.assertEqual(p.echo(""), "")
        self.assertEqual(p.echo(xmlrpc.client.Binary(b"")).data, b"")
        self.assertEqual(p.echo({"a": "", "b": [], "c": {}}), {"a": "", "b": [], "c": {}})

    def test_the_typical_call_is_answered_with_a_struct_of_three_strings(self):
        p = self.proxy()
        self.assertEqual(p.GetCount({"VLXMLRPCKey": "any"}),
                         {"Count": "1250", "Database": "badges", "Status": "ready"})

    def test_faults_reach_python_with_code_and_text(self):
        p = self.proxy()
        cases = [
            (lambda: p.fault(42, "Access denied & <refused>"), 42, "Access denied & <refused>"),
            (lambda: p.fault(7, "x"), 7, "x"),
            (lambda: p.raise_failure(), 999, NOT_REGISTERED),
            (lambda: getattr(p, "raise")("it failed: <&>"), 999, "it failed: <&>"),
            (lambda: p.Echo(1), 999, NOT_REGISTERED),
            (lambda: p.GetCount({"other": 1}), 42, "Invalid access key"),
            (lambda: p.GetCount(1), 999, "Item is not a struct type"),
        ]
        for call, code, text in cases:
            with self.subTest(code=code, text=text):
                with self.assertRaises(xmlrpc.client.Fault) as ctx:
                    call()
                self.assertEqual(ctx.exception.faultCode, code)
                self.assertEqual(ctx.exception.faultString, text)
        # The server goes on answering after faults.
        self.assertEqual(p.echo("after"), "after")

    def test_introspection(self):
        p = self.proxy()
        self.assertEqual(p.system.listMethods(),
                         ["echo", "fault", "raise", "GetCount", "system.listMethods",
                          "system.methodHelp", "system.methodSignature"])
        self.assertEqual(p.system.methodHelp("echo"),
                         "Returns its one parameter, or an array of its parameters")
        self.assertEqual(p.system.methodSignature("GetCount"), [["struct (struct key)"]])

    def test_a_kept_alive_connection_serves_many_calls(self):
        # ServerProxy keeps its HTTP/1.1 connection between calls.
        p = self.proxy()
        for i in range(200):
            self.assertEqual(p.echo(i), i)


if __name__ == "__main__":
    if not os.path.exists(SERVER):
        print("missing " + SERVER, file=sys.stderr)
        sys.exit(1)
    unittest.main()
