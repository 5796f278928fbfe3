"""vlsim under hostile or careless clients: slow filters, planted links and
record text that XML cannot carry.

Each test starts its own station; calls go over loopback HTTP.
"""
import concurrent.futures
import http.client
import os
import sys
import time
import unittest
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vlsim_harness import Station  # noqa: E402


def nested_hex(depth):
    """Text of every row of a four-way join of the records, hex() depth times:
    each level doubles the work of every one of the 390,625 rows."""
    expr = "a.Datakey || b.Datakey || c.Datakey || d.Datakey"
    for _ in range(depth):
        expr = "hex(%s)" % expr
    return expr


def never_true(depth):
    """A filter that scans the whole join and matches nothing."""
    return ("EXISTS (SELECT 1 FROM records a, records b, records c, records d"
            " WHERE length(%s) < 0)" % nested_hex(depth))


def finance_slowly(depth):
    """The four Finance badges, found after a full scan of the join."""
    return ("Department = 'Finance' AND (SELECT max(length(%s)) FROM records a, records b,"
            " records c, records d) > 0" % nested_hex(depth))


def tens(depth):
    """10**depth letters a, made inside the filter."""
    expr = "'a'"
    for _ in range(depth):
        expr = "replace(%s, 'a', 'aaaaaaaaaa')" % expr
    return expr


def start_call(pool, s, method, **members):
    """Sends a call on a connection of its own; returns a future of (True,
    result) or (False, faultCode). The request is sent when this returns."""
    body = xmlrpc.client.dumps((dict(members, VLXMLRPCKey=s.key),), method)
    connection = http.client.HTTPConnection("127.0.0.1", s.port, timeout=300)
    connection.request("POST", "/", body.encode(), {"Content-Type": "text/xml"})

    def answer():
        try:
            return True, xmlrpc.client.loads(connection.getresponse().read())[0][0]
        except xmlrpc.client.Fault as f:
            return False, f.faultCode
        finally:
            connection.close()
    return pool.submit(answer)


class SlowFilterTest(unittest.TestCase):
    def setUp(self):
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=1)
        self.addCleanup(self.pool.shutdown)

    def test_deadline_ends_a_slow_filter_while_others_are_served(self):
        # Without a deadline this filter runs for about ten seconds.
        with Station() as s:
            start = time.monotonic()
            select = start_call(self.pool, s, "Select", WhereClause=never_true(10))
            time.sleep(0.3)  # the filter is running
            self.assertEqual(s.call("GetCount")["Total"], "25")
            self.assertEqual(s.call("GetRecord", Datakey="E1001")["LastName"], "Hart")
            self.assertFalse(select.done(), "other commands waited for the filter")
            self.assertEqual(select.result(timeout=120), (False, 24))
            self.assertLess(time.monotonic() - start, 30)
            status = s.call("GetStatus")
            self.assertEqual(status["LastError"], "24")
            self.assertIn("the filter ran longer than 2000 ms", status["LastErrorDetail"])
            self.assertEqual(s.call("GetCount")["Selected"], "25")  # unchanged

    def test_deadline_holds_inside_one_function_call(self):
        # instr() over long texts is one step of the engine, with a time that
        # grows with the product of the lengths; the deadline (2000 ms here)
        # must hold within a tenth for every filter, a whole-text one and one
        # that calls it for each row.
        a6 = tens(6)  # a million letters
        near = "substr(replace(%s, 'a', '%s'), 1, 32000)" % (tens(3), "a" * 32)
        cases = [
            ("instr(%s, substr(%s, 1, 500000) || 'b') > 0" % (a6, a6), "longer than"),
            ("instr(%s || Datakey, substr(%s, 1, 500000) || 'b') > 0" % (a6, a6), "longer than"),
            # At the length a filter may make: over every row of a join.
            ("EXISTS (SELECT 1 FROM records a, records b, records c WHERE"
             " instr(%s || a.Datakey || b.Datakey || c.Datakey, substr(%s, 1, 16000) || 'b') > 0)"
             % (near, near), "ran longer than 2000 ms"),
            ("EXISTS (SELECT 1 FROM records a, records b, records c WHERE"
             " replace(%s || a.Datakey || b.Datakey || c.Datakey, substr(%s, 1, 16000) || 'b',"
             " '') = 'b')" % (near, near),
             "ran longer than 2000 ms"),
        ]
        with Station("--filter-ms", "2000") as s:
            for clause, why in cases:
                with self.subTest(clause=clause[:60]):
                    start = time.monotonic()
                    self.assertEqual(s.fault("Select", WhereClause=clause)[0], 24)
                    took = time.monotonic() - start
                    self.assertLess(took, 2.2, "the filter ran %.2f s" % took)
                    self.assertIn(why, s.call("GetStatus")["LastErrorDetail"])
            self.assertEqual(s.call("GetCount")["Selected"], "25")

    def test_filter_time_is_an_option(self):
        with Station("--filter-ms", "300") as s:
            self.assertEqual(s.fault("Select", WhereClause=never_true(10))[0], 24)
            self.assertIn("ran longer than 300 ms", s.call("GetStatus")["LastErrorDetail"])
            # A quick filter is not affected.
            self.assertIs(s.call("Select", WhereClause="Department = 'Finance'"), True)
            self.assertEqual(s.call("GetCount")["Selected"], "4")

    def test_changes_while_a_filter_runs(self):
        # What another client does while a slow filter runs: (command, its
        # members, the filter's nesting, the Select's answer afterwards).
        cases = [
            # The deleted record drops out of the new selection.
            ("Delete", {"Datakey": "E1003"}, 9, (True, True)),
            # Its database is gone: the filter (seconds of work) stops at once
            # and its selection is not applied.
            ("Close", {}, 10, (False, 2)),
            # Another database (here the same file again) is open: the
            # filter's row ids may not belong to it.
            ("Open", {"IDCFileName": "sample.IDC"}, 10, (False, 24)),
        ]
        for command, members, depth, expected in cases:
            with self.subTest(command=command), Station("--filter-ms", "120000") as s:
                select = start_call(self.pool, s, "Select", WhereClause=finance_slowly(depth))
                time.sleep(0.5)  # the filter is running
                start = time.monotonic()
                self.assertIs(s.call(command, **members), True)
                took = time.monotonic() - start
                if command == "Delete":
                    self.assertFalse(select.done(), "Delete waited for the filter")
                else:
                    # Close and Open stop the filter, so its answer may come
                    # first; the command itself must not have waited for the
                    # seconds of work the filter had left.
                    self.assertLess(took, 3.0, "%s waited for the filter" % command)
                self.assertEqual(select.result(timeout=30), expected)
                if command == "Delete":
                    self.assertEqual(s.call("GetCount"),
                                     {"Current": "1", "Selected": "3", "Total": "24"})
                    self.assertEqual(s.call("GetCurrent")["Datakey"], "E1011")
                if command == "Open":
                    # The printed line tells why (LastErrorDetail may be the
                    # Open's: the two answers race).
                    self.assertIn("-> error 24 (another database was opened", s.log_line("Select"))
                    self.assertEqual(s.call("GetCount")["Selected"], "25")


def contents(path):
    """The bytes of a file, or None when there is none."""
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


class PlantedLinkTest(unittest.TestCase):
    def test_links_in_prints_and_as_event_log_are_refused(self):
        # (what is planted, the command that would write through it, its
        # fault code, the file that must stay as it was)
        def dangling_print(s):
            os.mkdir(os.path.join(s.data, "prints"))
            target = os.path.join(s.data, "stolen.bmp")
            os.symlink(target, os.path.join(s.data, "prints", "print-0001-E1001.bmp"))
            return target

        def prints_folder(s):
            elsewhere = os.path.join(s.data, "elsewhere")
            os.mkdir(elsewhere)
            os.symlink(elsewhere, os.path.join(s.data, "prints"))
            return os.path.join(elsewhere, "print-0001-E1001.bmp")

        def log_to_file(s):
            target = os.path.join(s.data, "important.txt")
            with open(target, "w") as f:
                f.write("untouched\n")
            os.symlink(target, os.path.join(s.data, "events.log"))
            return target

        def hard_linked_log(s):
            outside = os.path.join(s.data, "outside")
            os.mkdir(outside)
            target = os.path.join(outside, "victim.txt")
            with open(target, "w") as f:
                f.write("untouched\n")
            os.link(target, os.path.join(s.data, "events.log"))
            return target

        def dangling_log(s):
            target = os.path.join(s.data, "created.txt")
            os.symlink(target, os.path.join(s.data, "events.log"))
            return target

        cases = [
            (dangling_print, "prints/print-0001-E1001.bmp", "Print", {"Quick": "yes"},
             (21, "Printing not available")),
            (prints_folder, "prints", "Print", {"Quick": "yes"}, (21, "Printing not available")),
            (log_to_file, "events.log", "Startlog", {}, (12, "File not found")),
            (hard_linked_log, "events.log", "Startlog", {}, (12, "File not found")),
            (dangling_log, "events.log", "Startlog", {}, (12, "File not found")),
        ]
        for plant, link, command, members, fault in cases:
            with self.subTest(plant=plant.__name__), Station() as s:
                target = plant(s)
                before = contents(target)
                self.assertEqual(s.fault(command, **members), fault)
                self.assertIn("link", s.call("GetStatus")["LastErrorDetail"])
                self.assertEqual(contents(target), before)
                self.assertEqual(s.call("GetStatus")["EventLog"], "Off")
                # Without the link the same command works.
                os.remove(os.path.join(s.data, link))
                self.assertIs(s.call(command, **members), True)
                self.assertEqual(contents(target), before)

    def test_an_earlier_print_is_kept(self):
        with Station() as s:
            os.mkdir(os.path.join(s.data, "prints"))
            earlier = os.path.join(s.data, "prints", "print-0001-E1001.bmp")
            with open(earlier, "wb") as f:
                f.write(b"earlier")
            self.assertIs(s.call("Print", Quick="yes"), True)
            self.assertEqual(contents(earlier), b"earlier")
            self.assertEqual(sorted(os.listdir(os.path.join(s.data, "prints"))),
                             ["print-0001-E1001.bmp", "print-0002-E1001.bmp"])


def post(s, body):
    """Posts a document as it is; returns the response body."""
    connection = http.client.HTTPConnection("127.0.0.1", s.port, timeout=60)
    try:
        connection.request("POST", "/", body.encode("latin-1"), {"Content-Type": "text/xml"})
        return connection.getresponse().read()
    finally:
        connection.close()


class RecordTextTest(unittest.TestCase):
    def test_control_characters_are_refused(self):
        with Station() as s:
            before = s.call("GetRecord", Datakey="E1002")
            for byte in [0x01, 0x07, 0x08, 0x0B, 0x0C, 0x0E, 0x1F]:
                text = "Bell%c" % byte
                for command, members in [("Add", {"Datakey": "T0001", "FirstName": text}),
                                         ("Revise", {"Datakey": "E1002", "Title": text}),
                                         ("Update", {"Datakey": "E1002", "LastName": text}),
                                         ("Update", {"Datakey": "T0002", "Department": text})]:
                    with self.subTest(byte=byte, command=command):
                        self.assertEqual(s.fault(command, **members), (10, "Invalid data type"))
                        detail = s.call("GetStatus")["LastErrorDetail"]
                        self.assertIn("control character 0x%02X" % byte, detail)
            # A character reference is the same byte.
            answer = post(s, "<?xml version='1.0'?><methodCall><methodName>Revise</methodName>"
                             "<params><param><value><struct>"
                             "<member><name>VLXMLRPCKey</name><value>%s</value></member>"
                             "<member><name>Datakey</name><value>E1002</value></member>"
                             "<member><name>Title</name><value>Bell&#7;</value></member>"
                             "</struct></value></param></params></methodCall>" % s.key)
            self.assertIn(b"<int>10</int>", answer)
            self.assertEqual(s.fault("ReviseUserData", Company="Bell\x07")[0], 10)
            # An error detail that quotes request text keeps GetStatus readable.
            self.assertEqual(s.fault("Select", WhereClause="Datakey = '\x07")[0], 24)
            self.assertIn("unrecognized token: \"'?", s.call("GetStatus")["LastErrorDetail"])
            # Nothing was stored, and every answer stays readable.
            self.assertEqual(s.call("GetRecord", Datakey="E1002"), before)
            self.assertEqual(s.call("GetCount")["Total"], "25")
            self.assertEqual(s.call("GetUserData")["Company"], "Harbour Point Laboratories")
            # Tab and line feed are text XML carries.
            self.assertIs(s.call("Revise", Datakey="E1002", Title="Lead\tEngineer\nNights"), True)
            self.assertEqual(s.call("GetRecord", Datakey="E1002")["Title"], "Lead\tEngineer\nNights")

    def test_empty_values_clear_fields(self):
        # "[NULL]" is how a string element says "empty" on the wire: the
        # station receives an empty value, which it stores as it is.
        with Station() as s:
            self.assertIs(s.call("Update", Datakey="E1002", Title="[NULL]"), True)
            self.assertIs(s.call("Revise", Datakey="E1002", Department="[NULL]",
                                 EmployeeNumber="[NULL]", Expires="[NULL]"), True)
            record = s.call("GetRecord", Datakey="E1002")
            self.assertEqual([record[k] for k in ["Title", "Department", "EmployeeNumber", "Expires"]],
                             ["", "", "", ""])
            self.assertEqual(record["LastName"], "Moreno")
            self.assertIs(s.call("Add", Datakey="T0001", FirstName="Ann", Title="[NULL]"), True)
            self.assertIs(s.call("Update", Datakey="T0002", FirstName="[NULL]", LastName="Bo"), False)
            self.assertEqual(s.call("GetRecord", Datakey="T0001")["Title"], "")
            self.assertEqual(s.call("GetRecord", Datakey="T0002")["FirstName"], "")
            # An empty string as Python writes it (<string></string>) clears too.
            self.assertIs(s.call("Revise", Datakey="E1002", Title="Lead"), True)
            self.assertIs(s.call("Update", Datakey="E1002", Title=""), True)
            self.assertEqual(s.call("GetRecord", Datakey="E1002")["Title"], "")
            # Fields that need a value still do.
            self.assertEqual(s.fault("Revise", Datakey="E1002", Template="[NULL]")[0], 4)
            self.assertEqual(s.fault("Revise", Datakey="E1002", Signature="[NULL]")[0], 10)


if __name__ == "__main__":
    unittest.main(verbosity=2)
