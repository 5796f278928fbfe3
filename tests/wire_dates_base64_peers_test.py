"""Dates as other implementations write them, and base64 inside arrays, with
three more peers: Java's aXMLRPC, which writes dates in the basic ISO 8601
form (19980717T140855); Go's kolo/xmlrpc, whose base64 decoder refuses blanks
inside the text; npm's @foxglove/xmlrpc, which writes the extended form with
milliseconds and Z (1998-07-17T14:08:55.000Z), as a client of our echo server
(vlx_echo_server) and as a server that vlrpc calls. The Java and Go peers are
Debian packages, the npm one is installed into VLX_NPM_DIR (default
~/.cache/vlxmlrpc/npm), all by scripts/install-deps.sh; a missing peer fails
its test instead of skipping it.
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rpc_server_interop_test import EchoServer  # noqa: E402

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "support")
AXMLRPC = "/usr/share/java/axmlrpc.jar"
KOLO = "/usr/share/gocode/src/github.com/kolo/xmlrpc"
NPM_DIR = os.environ.get("VLX_NPM_DIR") or os.path.expanduser("~/.cache/vlxmlrpc/npm")
NODE_MODULES = os.path.join(NPM_DIR, "node_modules")
VLRPC = os.path.join(os.environ.get("VLXMLRPC_BIN", "build"), "tools", "vlrpc", "vlrpc")


class DatesAndBase64WithPeersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = EchoServer().__enter__()
        cls.url = "http://127.0.0.1:%d/RPC2" % cls.server.port
        cls.work = tempfile.mkdtemp(prefix="vlx-peers-")

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.work, ignore_errors=True)

    def run_peer(self, command, env=None):
        done = subprocess.run(command + [self.url], capture_output=True, text=True, timeout=180,
                              env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_java_axmlrpc_dates_in_the_basic_form(self):
        self.assertTrue(shutil.which("java") and os.path.exists(AXMLRPC),
                        "Java and aXMLRPC are needed (default-jdk-headless, libaxmlrpc-java)")
        # The source launcher compiles the one file in memory.
        out = self.run_peer(["java", "-cp", AXMLRPC, os.path.join(SUPPORT, "EchoClient.java")])
        self.assertEqual(out.splitlines(), ["1998-07-17 14:08:55", "1998-07-17 14:08:55 x"])

    def test_go_kolo_base64_inside_arrays_and_dates(self):
        self.assertTrue(shutil.which("go") and os.path.isdir(KOLO),
                        "Go and kolo/xmlrpc are needed (golang-go, golang-github-kolo-xmlrpc-dev)")
        env = dict(os.environ, GO111MODULE="off", GOPATH="/usr/share/gocode",
                   GOCACHE=os.path.join(self.work, "go-cache"), GOFLAGS="")
        out = json.loads(self.run_peer(["go", "run", os.path.join(SUPPORT, "echo_client.go")],
                                       env=env))
        got = [base64.b64decode(b) for b in out["array"]]
        self.assertEqual(got[0], b"hi")
        self.assertEqual(got[1], bytes(range(256)))
        self.assertEqual(out["date"], "1998-07-17T14:08:55Z")

    def node_env(self):
        self.assertTrue(shutil.which("node") and
                        os.path.isdir(os.path.join(NODE_MODULES, "@foxglove", "xmlrpc")),
                        "node and @foxglove/xmlrpc in %s are needed (scripts/install-deps.sh)"
                        % NPM_DIR)
        env = dict(os.environ, NODE_PATH=NODE_MODULES)
        env.pop("LD_PRELOAD", None)
        return env

    def test_npm_foxglove_client_dates_in_the_extended_form(self):
        out = self.run_peer(["node", os.path.join(SUPPORT, "foxglove_peer.js"), "client"],
                            env=self.node_env())
        # Our server writes the seconds (the milliseconds are not written).
        self.assertEqual(out.splitlines(),
                         ["1998-07-17T14:08:55.000Z", '1998-07-17T14:08:55.000Z "x"'])

    def test_vlrpc_reads_the_dates_of_the_npm_foxglove_server(self):
        peer = subprocess.Popen(["node", os.path.join(SUPPORT, "foxglove_peer.js"), "server"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                env=self.node_env())
        try:
            line = peer.stdout.readline()
            self.assertTrue(line.startswith("PORT "), line)
            url = "http://127.0.0.1:%s/" % line.split()[1]
            env = dict(os.environ)
            env.pop("LD_PRELOAD", None)
            done = subprocess.run([VLRPC, "--url", url, "--json", "when"], capture_output=True,
                                  text=True, timeout=60, env=env)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(json.loads(done.stdout),
                             ["19980717T14:08:55", ["19980717T14:08:55", "x"]])
            raw = subprocess.run([VLRPC, "--url", url, "--raw", "when"], capture_output=True,
                                 text=True, timeout=60, env=env)
            self.assertIn("1998-07-17T14:08:55.750Z", raw.stdout)
        finally:
            peer.stdin.close()
            try:
                peer.wait(timeout=30)
            except subprocess.TimeoutExpired:
                peer.kill()
                peer.wait()
            peer.stdout.close()


if __name__ == "__main__":
    unittest.main()
