"""The Windows client and DLL under Wine in the situations of a real host:
HTTPS from short-lived threads, process exit, a planted OpenSSL
configuration, the DLL's strings, loading the DLL, a temporary folder whose
name the ANSI code page cannot spell, and regional settings with other
separators. Drives client_checks.exe and dll_load_probe.exe (see their
comments) against Python servers on the Linux side.

Environment: VLX_WIN_CLIENT_CHECKS, VLX_WIN_LOAD_PROBE, VLX_WIN_DLL,
WINEPREFIX, optionally VLX_WIN_DEPS (the third-party build cache) and WINE."""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import xmlrpc.client
import xmlrpc.server

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import client_peer  # noqa: E402  (the TLS peer and its throwaway certificates)

WINE = os.environ.get("WINE", "wine")
CHECKS = os.environ["VLX_WIN_CLIENT_CHECKS"]
LOAD_PROBE = os.environ["VLX_WIN_LOAD_PROBE"]
DLL = os.environ["VLX_WIN_DLL"]
PREFIX = os.environ["WINEPREFIX"]
ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run(program, *args, env=None, timeout=120):
    done = subprocess.run([WINE, program, *map(str, args)], stdout=subprocess.PIPE,
                          text=True, encoding="utf-8", timeout=timeout,
                          env=dict(os.environ, **(env or {})))
    return done.returncode, done.stdout.splitlines()


def serve_in_background(server):
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return thread


class RecordingServer(xmlrpc.server.SimpleXMLRPCServer):
    """Python's XML-RPC server on a free loopback port that keeps every
    request body as it arrived; count() answers how often it was called."""

    def __init__(self):
        super().__init__(("127.0.0.1", 0), logRequests=False)
        self.bodies = []
        self.calls = 0
        self.register_function(self._count, "count")
        self.register_function(self._record, "record")

    def _marshaled_dispatch(self, data, dispatch_method=None, path=None):
        self.bodies.append(data.decode("utf-8"))
        return super()._marshaled_dispatch(data, dispatch_method, path)

    def _count(self):
        self.calls += 1
        return self.calls

    def _record(self, _record):
        return {"amount": 1.25, "when": xmlrpc.client.DateTime("18991231T01:02:03")}

    @property
    def port(self):
        return self.server_address[1]


class TlsClientTest(unittest.TestCase):
    """HTTPS calls from inside Wine against Python's TLS server."""

    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp()
        client_peer.make_certs(cls.certs)
        cls.ca = windows_path(os.path.join(cls.certs, "ca.pem"))
        cls.server = client_peer.make_tls_server(os.path.join(cls.certs, "server.pem"),
                                                 os.path.join(cls.certs, "server.key"), None)
        serve_in_background(cls.server)
        cls.port = cls.server.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        shutil.rmtree(cls.certs, ignore_errors=True)

    def test_short_lived_threads_leave_no_tls_state_behind(self):
        # Without OPENSSL_thread_stop at each thread's end, 5 to 6 KiB stay
        # behind per thread; the allowance is 1 KiB.
        threads = 300
        rc, out = run(CHECKS, "threads", self.port, self.ca, threads, timeout=280)
        self.assertEqual(rc, 0, out)
        growth = int(out[-1].split()[1])
        print("\nprivate memory growth over %d threads with one HTTPS call each: %d bytes "
              "(%.0f per thread)" % (threads, growth, growth / threads), file=sys.stderr)
        self.assertLess(growth, threads * 1024, out)

    def test_no_configuration_file_is_read(self):
        # A configuration that allows nothing above TLS 1.0 would make every
        # call to a TLS 1.2+ server fail, wherever OpenSSL found it: named by
        # OPENSSL_CONF, or planted in the OpenSSL folder the DLL names.
        hostile = ("openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\n"
                   "system_default = sys\n[sys]\nMaxProtocol = TLSv1\n")
        conf = os.path.join(self.certs, "hostile.cnf")
        with open(conf, "w") as f:
            f.write(hostile)
        planted_dir = os.path.join(PREFIX, "drive_c", "Program Files", "Common Files",
                                   "vlxmlrpc", "ssl")
        os.makedirs(planted_dir, exist_ok=True)
        planted = os.path.join(planted_dir, "openssl.cnf")
        with open(planted, "w") as f:
            f.write(hostile)
        try:
            rc, out = run(CHECKS, "https", self.port, self.ca,
                          env={"OPENSSL_CONF": windows_path(conf)})
        finally:
            shutil.rmtree(os.path.join(PREFIX, "drive_c", "Program Files", "Common Files",
                                       "vlxmlrpc"), ignore_errors=True)
        self.assertEqual((rc, out), (0, ["https x"]))
        # The same file does stop OpenSSL that reads it (the Linux one here).
        probe = subprocess.run(
            ["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.port, "-CAfile",
             os.path.join(self.certs, "ca.pem")],
            input="", capture_output=True, text=True, timeout=30,
            env=dict(os.environ, OPENSSL_CONF=conf))
        self.assertNotEqual(probe.returncode, 0, "the hostile configuration allowed TLS 1.2")

    def test_without_a_root_file_windows_decides_whom_to_trust(self):
        # The CA is new (made for this run): the chain engine knows no root
        # for it until it is in the user's root store. (Wine's store does not
        # delete a certificate, so the test takes it out of the registry.)
        rc, out = run(CHECKS, "https-system", self.port)
        self.assertEqual(rc, 1, out)
        self.assertIn("unable to get local issuer certificate", out[0])
        sha1 = subprocess.run(["openssl", "x509", "-in", os.path.join(self.certs, "ca.pem"),
                               "-noout", "-fingerprint", "-sha1"], capture_output=True,
                              text=True, check=True).stdout.split("=")[1].strip()
        key = ("HKCU\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\"
               + sha1.replace(":", ""))
        try:
            self.assertEqual(run(CHECKS, "trust", self.port, self.ca), (0, ["trust done"]))
            self.assertEqual(run(CHECKS, "https-system", self.port), (0, ["https x"]))
        finally:
            subprocess.run([WINE, "reg", "delete", key, "/f"], capture_output=True, timeout=60)

    def test_openssl_is_not_cleaned_up_by_the_exit_handlers(self):
        # An exit handler registered before the library's first use runs
        # after any that OpenSSL registers; OpenSSL still works there.
        rc, out = run(CHECKS, "exit", self.port, self.ca)
        self.assertEqual(rc, 0, out)
        self.assertEqual(out, ["https x", "md5-at-exit 98500190B04FD23C7D3F96D6727FE128"])


class DllTest(unittest.TestCase):
    def test_the_dll_names_no_folder_of_the_build_machine(self):
        with open(DLL, "rb") as f:
            image = f.read()
        deps = os.environ.get("VLX_WIN_DEPS", os.path.expanduser("~/.cache/vlxmlrpc/win-deps"))
        for folder in {ROOT, os.path.realpath(ROOT), os.path.abspath(deps),
                       os.path.realpath(deps), os.path.expanduser("~")}:
            with self.subTest(folder=folder):
                self.assertNotIn(folder.encode(), image)
                self.assertNotIn(folder.encode("utf-16-le"), image)

    def test_loading_the_dll_starts_no_winsock(self):
        # A free port can be taken by someone else before the DLL binds it.
        for _ in range(3):
            server = RecordingServer()  # only to find a free port
            port = server.port
            server.server_close()
            rc, out = run(LOAD_PROBE, windows_path(DLL), port)
            if out[1:2] == ["serving 1"]:
                break
        self.assertEqual(rc, 0, out)
        # Winsock is started by the first switch-on, not by DllMain.
        self.assertEqual(out, ["winsock-after-load 0", "serving 1", "winsock-after-start 1"])


class PlainClientTest(unittest.TestCase):
    def setUp(self):
        self.server = RecordingServer()
        serve_in_background(self.server)

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()

    def test_cache_in_a_folder_that_the_ansi_code_page_cannot_spell(self):
        tag = str(os.getpid())
        name = "vlx-\u03a9\u03bc\u03ad\u03b3\u03b1-\u65e5\u672c-" + tag
        try:
            rc, out = run(CHECKS, "cache", self.server.port, tag)
        finally:
            for folder in glob.glob(os.path.join(PREFIX, "drive_c", "users", "*", "**", name),
                                    recursive=True):
                shutil.rmtree(folder, ignore_errors=True)
        self.assertEqual(rc, 0, out)
        # The second call came from the file, in the user's own subfolder.
        self.assertEqual(out[0], "folder usable")
        self.assertEqual(out[1], "cached 1 1")
        files = [line.split(" ", 1)[1] for line in out if line.startswith("file ")]
        self.assertEqual(len(files), 1, out)
        self.assertRegex(files[0], r"^vlxmlrpc-S-1-5-[0-9-]+/[0-9A-F]{16,32}\.csh$")
        # A temporary folder that cannot be made: the calls go on uncached.
        self.assertEqual(out[-1], "unusable 2 3")
        self.assertEqual(self.server.calls, 3)

    def test_dates_and_numbers_on_the_wire_ignore_the_regional_settings(self):
        rc, out = run(CHECKS, "locale", self.server.port)
        self.assertEqual(rc, 0, out)
        # The settings took effect in the program...
        self.assertEqual(out[0], "separators . ,")
        # ...and the document has ':' and '.' all the same,
        body = self.server.bodies[-1]
        self.assertIn("<dateTime.iso8601>18991230T12:00:00</dateTime.iso8601>", body)
        self.assertIn("<double>2.5</double>", body)
        # and the answer's double and date are read as sent.
        self.assertEqual(out[1], "answer 1250 %d" % (86400 + 3723))


if __name__ == "__main__":
    unittest.main()
