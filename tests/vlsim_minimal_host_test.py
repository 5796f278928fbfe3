"""The minimal C host of examples/minimal_host answers over XML-RPC."""
import os
import socket
import subprocess
import sys
import unittest
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vlsim_harness import BIN, START_TIMEOUT, child_env  # noqa: E402

HOST = os.path.join(BIN, "examples", "minimal_host", "minimal_host")


def free_port():
    # Asked of a dual-stack socket on every address, since the listener binds
    # [::] with IPv4 mapped: a port free on 127.0.0.1 alone may be taken there.
    with socket.socket(socket.AF_INET6) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


class MinimalHostTest(unittest.TestCase):
    def start(self):
        # The example takes a port number; should another program take the
        # free port first, it fails at once and another port is tried.
        for _ in range(5):
            port = free_port()
            process = subprocess.Popen([HOST, str(port), "Example123"], stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True, env=child_env())
            line = process.stdout.readline()
            if line == "minimal_host: listening on port %d\n" % port:
                return process, port
            process.wait(timeout=START_TIMEOUT)
        self.fail("the minimal host did not start: " + process.stderr.read())

    def test_answers_and_exits(self):
        process, port = self.start()
        try:
            proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/" % port)
            key = {"VLXMLRPCKey": "Example123"}
            self.assertEqual(proxy.GetCount(key), {"Current": "1", "Selected": "1", "Total": "1"})
            self.assertEqual(proxy.GetCurrent(key)["FirstName"], "Ada")
            self.assertIs(proxy.IsBusy(key), False)
            with self.assertRaises(xmlrpc.client.Fault) as refused:
                proxy.Next(key)
            self.assertEqual(refused.exception.faultCode, 43)
            with self.assertRaises(xmlrpc.client.Fault) as wrong:
                proxy.GetCount({"VLXMLRPCKey": "example123"})
            self.assertEqual(wrong.exception.faultCode, 42)
            self.assertIs(proxy.Exit(key), True)
            self.assertEqual(process.wait(timeout=START_TIMEOUT), 0)
            self.assertEqual(process.stdout.read(), "minimal_host: stopped\n")
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stdout.close()
            process.stderr.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
