"""vlrpc end to end: the command-line client against a running vlsim."""
import glob
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vlsim_harness import KEY, VLRPC, Station, bmp_header, child_env, jpeg_size  # noqa: E402


class VlrpcTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.station = Station()
        cls.work = tempfile.mkdtemp(prefix="vlrpc-test-")

    @classmethod
    def tearDownClass(cls):
        cls.station.__exit__(None, None, None)
        shutil.rmtree(cls.work, ignore_errors=True)

    def vlrpc(self, *args, key=KEY, url=None, stdin=None, locale="C"):
        """Runs vlrpc; its output is decoded byte for byte (latin-1)."""
        command = [VLRPC, "--url", url or self.station.url]
        if key is not None:
            command += ["--key", key]
        env = child_env()
        env["TMPDIR"] = self.work  # the answer cache lives under the temporary folder
        env["LC_ALL"] = locale
        run = subprocess.run(command + list(args), capture_output=True, env=env, timeout=120,
                             input=stdin.encode() if stdin is not None else None)
        return run.returncode, run.stdout.decode("latin-1"), run.stderr.decode("latin-1")

    def batch(self, text, *args, **kwargs):
        path = os.path.join(self.work, "calls.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return self.vlrpc(*args, "--batch", path, **kwargs)

    def test_struct_is_printed_as_aligned_lines(self):
        code, out, err = self.vlrpc("GetCount")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, "Current   1\nSelected  25\nTotal     25\n")

    def test_members_reach_the_host(self):
        code, out, _ = self.vlrpc("GetRecord", "Datakey=E1010")
        self.assertEqual(code, 0)
        self.assertIn("LastName        O'Connor\n", out)
        # A value may hold '=' and XML's special characters.
        code, out, _ = self.vlrpc("Select", "WhereClause=LastName = 'O''Connor' AND 1 < 2")
        self.assertEqual((code, out), (0, "true\n"))
        self.assertEqual(self.vlrpc("GetCurrent")[1].splitlines()[0], "Datakey         E1010")
        self.assertEqual(self.vlrpc("Select", "WhereClause=1=1")[0], 0)

    def test_scalars(self):
        self.assertEqual(self.vlrpc("IsBusy")[:2], (0, "false\n"))
        code, out, _ = self.vlrpc("GetVLHandle")
        self.assertEqual(code, 0)
        self.assertRegex(out, r"^-?\d+\n$")

    def test_faults_go_to_stderr_with_status_1(self):
        code, out, err = self.vlrpc("GetRecord", "Datakey=NOPE")
        self.assertEqual((code, out, err), (1, "", "fault 3: Record not found\n"))
        code, out, err = self.vlrpc("GetCount", key="wrong")
        self.assertEqual((code, err), (1, "fault 42: Invalid access key\n"))
        code, _, err = self.vlrpc("NoSuchMethod")
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("fault 999: "), err)

    def test_transport_and_usage_errors(self):
        with Station() as other:
            url = other.url
        # That station has stopped: nothing listens on its port now.
        code, out, err = self.vlrpc("GetCount", url=url)
        self.assertEqual((code, out), (3, ""))
        self.assertIn("vlrpc: ", err)
        self.assertIn(url.rstrip("/"), err)
        for args in [[], ["GetRecord", "Datakey"], ["--cache", "soon", "GetCount"], ["--bogus", "GetCount"]]:
            self.assertEqual(self.vlrpc(*args)[0], 2, args)
        self.assertEqual(self.vlrpc("GetCount", url="ftp://127.0.0.1/")[0], 2)

    def test_images_as_size_and_kind_or_into_a_file(self):
        code, out, _ = self.vlrpc("GetBadgeImage", "ImageType=jpg")
        self.assertEqual(code, 0)
        self.assertRegex(out, r"^base64, \d+ bytes \(JPEG image 1012x638\)\n$")
        self.assertRegex(self.vlrpc("GetSignatureImage")[1], r"\(BMP image \d+x\d+, 1 bpp\)")
        for method, check in [("GetBadgeImage", lambda d: self.assertEqual(jpeg_size(d), (1012, 638))),
                              ("GetPhotoImage", lambda d: self.assertEqual(jpeg_size(d), (280, 350))),
                              ("GetFingerprintImage", lambda d: self.assertEqual(jpeg_size(d), (256, 320)))]:
            path = os.path.join(self.work, method + ".jpg")
            code, out, _ = self.vlrpc("--out", path, method, "ImageType=jpg")
            self.assertEqual(code, 0, method)
            self.assertIn("to " + path, out)
            with open(path, "rb") as f:
                check(f.read())
        path = os.path.join(self.work, "back.bmp")
        self.assertEqual(self.vlrpc("--out", path, "GetBadgeImage", "ShowBack=yes")[0], 0)
        with open(path, "rb") as f:
            self.assertEqual(bmp_header(f.read()), (1012, 638, 24))
        # --out of a result that is not base64 writes nothing.
        path = os.path.join(self.work, "count.bin")
        self.assertNotEqual(self.vlrpc("--out", path, "GetCount")[0], 0)
        self.assertFalse(os.path.exists(path))

    def test_raw_prints_the_response_document(self):
        code, out, _ = self.vlrpc("--raw", "GetCount")
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("<?xml"), out)
        self.assertIn("<name>Total</name>", out)
        code, out, err = self.vlrpc("--raw", "GetRecord", "Datakey=NOPE")
        self.assertEqual(code, 1)
        self.assertIn("<name>faultCode</name>", out)
        self.assertEqual(err, "fault 3: Record not found\n")

    def test_introspection(self):
        code, out, _ = self.vlrpc("--list", key=None)
        names = out.split()
        self.assertEqual(code, 0)
        self.assertEqual(names[:3], ["GetErrorMessage", "IsBusy", "GetLastCommandError"])
        self.assertEqual(len([n for n in names if not n.startswith("system.")]), 54)
        code, out, _ = self.vlrpc("--describe", "Update", key=None)
        self.assertEqual(code, 0)
        self.assertIn("  signature: int Update(struct record)\n", out)
        self.assertIn("If no matching record exists it will be created", out)
        code, out, _ = self.vlrpc("--describe", "Kelvorn", key=None)
        self.assertIn("    This will show the Kelvorn window if a database is open and configured\n"
                      "    for Kelvorn\n", out)

    def test_cache_answers_a_repeated_call_from_the_file(self):
        marker = "ImageIndex=1"  # makes this request differ from the other tests'
        self.assertEqual(self.vlrpc("Revise", "Datakey=E1002", "Title=First title")[0], 0)
        code, first, _ = self.vlrpc("--cache", "60", "GetRecord", "Datakey=E1002", marker)
        self.assertEqual(code, 0)
        self.assertIn("First title", first)
        self.assertEqual(self.vlrpc("Revise", "Datakey=E1002", "Title=Second title")[0], 0)
        code, again, _ = self.vlrpc("--cache", "60", "GetRecord", "Datakey=E1002", marker)
        self.assertEqual((code, again), (0, first))  # from the file: still the first title
        code, raw, _ = self.vlrpc("--cache", "60", "--raw", "GetRecord", "Datakey=E1002", marker)
        self.assertIn("First title", raw)
        self.assertIn("Second title", self.vlrpc("GetRecord", "Datakey=E1002")[1])
        files = glob.glob(os.path.join(self.work, "vlxmlrpc-*", "*.csh"))
        self.assertEqual(len(files), 1)
        # A file older than the lifetime: the server is asked again.
        two_hours_ago = os.path.getmtime(files[0]) - 7200
        os.utime(files[0], (two_hours_ago, two_hours_ago))
        self.assertIn("Second title", self.vlrpc("--cache", "60", "GetRecord", "Datakey=E1002", marker)[1])
        self.assertGreater(os.path.getmtime(files[0]), two_hours_ago + 3600)

    def test_batch_makes_the_calls_in_order_and_prints_each_answer(self):
        code, out, err = self.batch(
            "# the engineers, then the second one\n"
            "\n"
            "Select \"WhereClause=Department = 'Engineering'\"   # six of them\n"
            "  Next\n"
            "GetRecord 'Datakey=E1010' Title\\=x=1\n"
            "GetCount\r\n")
        self.assertEqual((code, err), (0, ""))
        answers = out.split("\n\n")
        self.assertEqual(len(answers), 4, out)
        self.assertEqual(answers[:2], ["true", "true"])
        self.assertIn("LastName        O'Connor\n", answers[2])  # Title=x=1 is an unknown member
        self.assertEqual(answers[3], "Current   2\nSelected  6\nTotal     25\n")
        # The same from standard input.
        self.assertEqual(self.vlrpc("--batch", "-", stdin="Select WhereClause=1=1\nIsBusy\n")[:2],
                         (0, "true\n\nfalse\n"))

    def test_batch_status_is_the_worst_and_a_bad_line_stops_it(self):
        code, out, err = self.batch("GetRecord Datakey=NOPE\nIsBusy\n")
        self.assertEqual((code, out, err), (1, "\nfalse\n", "fault 3: Record not found\n"))
        for bad, problem in [("Revise Datakey=E1002 'Title=Never", "a quote (') is not closed"),
                             ('Revise "Datakey=E1002', 'a quote (") is not closed'),
                             ("Revise Datakey=E1002 Title", "a member must look like NAME=VALUE: Title"),
                             ("Revise Datakey=E1002 \\", "the line ends with a backslash")]:
            code, out, err = self.batch(
                "GetRecord Datakey=NOPE\nRevise Datakey=E1002 Title=Before\n"
                + bad + "\nRevise Datakey=E1002 Title=After\n")
            self.assertEqual(code, 2, bad)
            self.assertEqual(out, "\ntrue\n", bad)
            self.assertEqual(err, "fault 3: Record not found\nvlrpc: line 3: %s\n" % problem)
            self.assertIn("Title           Before\n", self.vlrpc("GetRecord", "Datakey=E1002")[1])
        self.assertEqual(self.vlrpc("--batch", os.path.join(self.work, "missing.txt"))[0], 2)
        self.assertEqual(self.vlrpc("--batch", "-", "GetCount", stdin="")[0], 2)

    def test_json_answers_are_one_document_per_line(self):
        code, out, _ = self.vlrpc("--json", "GetCount")
        self.assertEqual(code, 0)
        self.assertEqual(out, '{"Current": "1", "Selected": "25", "Total": "25"}\n')
        self.assertIs(json.loads(self.vlrpc("--json", "IsBusy")[1]), False)
        code, out, err = self.vlrpc("--json", "GetRecord", "Datakey=NOPE")
        self.assertEqual((code, json.loads(out), err),
                         (1, {"faultCode": 3, "faultString": "Record not found"}, ""))
        code, out, _ = self.vlrpc("--json", "GetBadgeImage", "ImageType=jpg")
        image = json.loads(out)
        self.assertEqual((code, image["kind"]), (0, "JPEG image 1012x638"))
        path = os.path.join(self.work, "json.jpg")
        code, out, _ = self.vlrpc("--json", "--out", path, "GetBadgeImage", "ImageType=jpg")
        self.assertEqual(json.loads(out), dict(image, file=path))
        self.assertEqual(os.path.getsize(path), image["base64"])
        names = json.loads(self.vlrpc("--json", "--list", key=None)[1])
        self.assertEqual(len([n for n in names if not n.startswith("system.")]), 54)
        code, out, _ = self.batch("GetCount\nGetRecord Datakey=NOPE\nIsBusy\n", "--json")
        self.assertEqual([json.loads(line) for line in out.splitlines()],
                         [{"Current": "1", "Selected": "25", "Total": "25"},
                          {"faultCode": 3, "faultString": "Record not found"}, False])
        self.assertEqual(self.vlrpc("--json", "--raw", "GetCount")[0], 2)

    def test_text_is_read_and_shown_as_utf8_in_a_utf8_locale(self):
        utf8 = "José Müller €".encode("utf-8").decode("latin-1")
        win1252 = b"Jos\xe9 M\xfcller \x80".decode("latin-1")
        self.assertEqual(self.vlrpc("Add", "Datakey=U8001", "FirstName=José Müller €",
                                    locale="C.UTF-8")[0], 0)
        self.assertEqual(self.batch("Revise Datakey=U8001 'LastName=José Müller €'\n",
                                    locale="C.UTF-8")[0], 0)
        code, out, _ = self.vlrpc("GetRecord", "Datakey=U8001", locale="C.UTF-8")
        # The names are aligned to the widest name of the record.
        self.assertRegex(out, "\nFirstName +%s\nLastName +%s\n" % (re.escape(utf8), re.escape(utf8)))
        # Another locale gets the bytes of the toolkit's own text.
        self.assertRegex(self.vlrpc("GetRecord", "Datakey=U8001")[1],
                         "\nFirstName +%s\n" % re.escape(win1252))
        record = json.loads(self.vlrpc("--json", "GetRecord", "Datakey=U8001")[1].encode("latin-1"))
        self.assertEqual((record["FirstName"], record["LastName"]), ("José Müller €",) * 2)
        self.assertEqual(self.vlrpc("Delete", "Datakey=U8001")[0], 0)

    def test_timeout_ends_a_call_to_a_silent_server(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(4)
            held = []
            threading.Thread(target=lambda: held.append(listener.accept()), daemon=True).start()
            url = "http://127.0.0.1:%d/RPC2" % listener.getsockname()[1]
            code, out, err = self.vlrpc("--timeout", "1", "GetCount", url=url)
            self.assertEqual((code, out), (3, ""))
            # The read and the total time-out run out at about the same time.
            self.assertRegex(err, "^vlrpc: HTTP POST to %s failed: (nothing received within the "
                                  "read time-out of 1 s|the call took longer than the total "
                                  "time-out of 1 s)\n$" % re.escape(url))
            for connection, _ in held:
                connection.close()
        self.assertEqual(self.vlrpc("--timeout", "soon", "GetCount")[0], 2)

    def test_timeout_ends_an_answer_that_trickles_forever(self):
        # A byte every 0.3 s keeps the read time-out from running out; the
        # total time-out that --timeout sets too ends the call.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(4)
            stop = threading.Event()

            def trickle():
                connection, _ = listener.accept()
                with connection:
                    connection.recv(65536)
                    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n"
                                       b"Content-Length: 100000\r\n\r\n<?xml version='1.0'?>")
                    while not stop.wait(0.3):
                        try:
                            connection.sendall(b" ")
                        except OSError:
                            return

            thread = threading.Thread(target=trickle, daemon=True)
            thread.start()
            url = "http://127.0.0.1:%d/RPC2" % listener.getsockname()[1]
            started = time.monotonic()
            code, out, err = self.vlrpc("--timeout", "2", "GetCount", url=url)
            took = time.monotonic() - started
            stop.set()
            thread.join(10)
            self.assertEqual((code, out), (3, ""))
            self.assertEqual(err, "vlrpc: HTTP POST to %s failed: the call took longer than the "
                                  "total time-out of 2 s\n" % url)
            self.assertGreaterEqual(took, 1.9)


class VlrpcPythonServerTest(unittest.TestCase):
    """vlrpc against Python's server in HTTP/1.1 mode (tests/support/client_peer.py)."""

    @classmethod
    def setUpClass(cls):
        peer = os.path.join(os.path.dirname(os.path.abspath(__file__)), "support", "client_peer.py")
        cls.server = subprocess.Popen([sys.executable, "-u", peer, "xmlrpc", "http/1.1"],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        cls.url = "http://127.0.0.1:%d/" % int(cls.server.stdout.readline().split()[1])

    @classmethod
    def tearDownClass(cls):
        cls.server.stdin.close()
        cls.server.wait(timeout=30)
        cls.server.stdout.close()

    def vlrpc(self, *args, stdin=None):
        run = subprocess.run([VLRPC, "--url", self.url] + list(args), input=stdin,
                             capture_output=True, env=child_env(), timeout=120)
        return run.returncode, run.stdout, run.stderr.decode("latin-1")

    def test_a_batch_keeps_one_connection(self):
        code, out, err = self.vlrpc("--json", "--batch", "-", stdin=b"peerport\n" * 5)
        self.assertEqual(code, 0, err)
        self.assertEqual(len(out.split()), 5)
        self.assertEqual(len(set(out.split())), 1, out)  # the caller's port each time

    def test_json_of_every_kind_of_value(self):
        code, out, err = self.vlrpc("--json", "sample")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.count(b"\n"), 1)
        self.assertEqual(json.loads(out), {
            "text": "Jos\u00e9 \"q\" \\ \u20ac\n\t\x01<&>", "int": -42, "yes": True,
            "double": 0.1, "big": 1e300, "when": "20260102T03:04:05",
            "blob": {"base64": 3, "kind": "data"}, "list": [1, "two", [], {}],
            "nested": {"n\u00e4me": 3.5, "deeper": {"x": [True]}}})


if __name__ == "__main__":
    unittest.main(verbosity=2)
