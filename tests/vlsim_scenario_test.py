"""End to end: vlsim as a host of the real library, driven over XML-RPC.

Each test starts its own station on a free port with a fresh data folder.
"""
import hashlib
import os
import sqlite3
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vlsim_harness import KEY, Station, bmp_header, jpeg_size  # noqa: E402


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class RecordsTest(unittest.TestCase):
    def setUp(self):
        self.s = Station().__enter__()
        self.addCleanup(self.s.__exit__, None, None, None)

    def test_count_select_and_navigation(self):
        s = self.s
        self.assertEqual(s.call("GetCount"), {"Current": "1", "Selected": "25", "Total": "25"})
        self.assertEqual(s.call("GetCurrent")["Datakey"], "E1001")
        self.assertEqual(s.fault("Previous"), (13, "Already at first record"))
        self.assertIs(s.call("Select", WhereClause="Department = 'Finance'"), True)
        self.assertEqual(s.call("GetCount"), {"Current": "1", "Selected": "4", "Total": "25"})
        keys = [s.call("GetCurrent")["Datakey"]]
        while len(keys) < 10:
            try:
                s.call("Next")
            except Exception as e:
                self.assertEqual(e.faultCode, 14)  # Already at last record
                break
            keys.append(s.call("GetCurrent")["Datakey"])
        self.assertEqual(keys, ["E1003", "E1011", "V2002", "C3004"])  # in the order they were added
        self.assertIs(s.call("First"), True)
        self.assertEqual(s.call("GetCurrent")["Datakey"], keys[0])
        self.assertIs(s.call("Last"), True)
        self.assertEqual(s.call("GetCount")["Current"], str(len(keys)))
        self.assertIs(s.call("Goto", RecordNumber="2"), True)
        self.assertEqual(s.call("GetCurrent")["Datakey"], keys[1])
        self.assertIs(s.call("Goto"), True)  # RecordNumber defaults to 1
        self.assertEqual(s.call("GetCurrent")["Datakey"], keys[0])
        for bad in ["0", "99", "two", "-1"]:
            self.assertEqual(s.fault("Goto", RecordNumber=bad)[0], 27, bad)
        # A quote inside a value, a function and a pattern.
        self.assertIs(s.call("Select", WhereClause="LastName = 'O''Connor'"), True)
        self.assertEqual(s.call("GetCurrent")["FirstName"], "Liam")
        self.assertIs(s.call("Select", WhereClause="lower(Title) LIKE '%engineer%' -- trailing comment"), True)
        self.assertEqual(s.call("GetCount")["Selected"], "3")
        # Nothing matches: fault 9, and the selection stays as it was.
        self.assertEqual(s.fault("Select", WhereClause="Department = 'Nowhere'"), (9, "No matching record"))
        self.assertEqual(s.call("GetCount")["Selected"], "3")
        self.assertEqual(s.fault("Select", WhereClause="Shoesize > 3"),
                         (31, "One or more field names not found in database"))
        self.assertEqual(s.fault("Select")[0], 5)
        # An empty clause reaches the host as an empty member: every record.
        self.assertIs(s.call("Select", WhereClause=""), True)
        self.assertEqual(s.call("GetCount")["Selected"], "25")
        self.assertIs(s.call("Select", WhereClause="1 = 1"), True)
        self.assertEqual(s.call("GetCount")["Selected"], "25")

    def test_get_record_and_fields(self):
        s = self.s
        record = s.call("GetRecord", Datakey="V2001")
        self.assertEqual((record["FirstName"], record["LastName"], record["Template"]), ("Daniel", "Weber", "2"))
        self.assertNotIn("VLXMLRPCKey", record)
        self.assertEqual(s.fault("GetRecord", Datakey="NOPE"), (3, "Record not found"))
        self.assertEqual(s.fault("GetRecord"), (30, "Datakey missing from data"))
        fields = s.call("GetFields")
        self.assertEqual(list(fields)[:3], ["Datakey", "FirstName", "LastName"])
        self.assertIn("EmployeeNumber", fields)
        self.assertEqual(s.call("GetTemplates"),
                         {"Count": "3", "Template1": "Staff", "Template2": "Visitor", "Template3": "Contractor"})

    def test_add_revise_update_delete(self):
        s = self.s
        new = dict(Datakey="T9001", FirstName="Test", LastName="Person", Title="Tester",
                   Department="QA", EmployeeNumber="123456", Expires="2030-01-31", Template="3")
        self.assertIs(s.call("Add", **new), True)
        self.assertEqual(s.call("GetCount"), {"Current": "26", "Selected": "26", "Total": "26"})
        current = s.call("GetCurrent")
        self.assertEqual({k: current[k] for k in new}, new)
        self.assertEqual(s.fault("Add", **new), (15, "Record already exists"))
        # Field names match without regard to case; values are checked.
        self.assertIs(s.call("Revise", datakey="T9001", title="Lead Tester"), True)
        self.assertEqual(s.call("GetRecord", Datakey="T9001")["Title"], "Lead Tester")
        cases = [
            (dict(Datakey="T9001", Nickname="Tess"), 31),
            (dict(Datakey="T9001", EmployeeNumber="12a"), 4),
            (dict(Datakey="T9001", Title="x" * 41), 7),
            (dict(Datakey="T9001", Template="7"), 8),
            (dict(Datakey="T9001", Expires="next year"), 10),
            (dict(Datakey="T9001", Photos="9"), 27),
            (dict(Title="No key"), 30),
            (dict(Datakey="ZZZ", Title="Nobody"), 3),
        ]
        for members, code in cases:
            self.assertEqual(s.fault("Revise", **members)[0], code, members)
        self.assertEqual(s.call("GetRecord", Datakey="T9001")["Title"], "Lead Tester")
        self.assertEqual(s.fault("Add", FirstName="Keyless")[0], 30)
        self.assertEqual(s.fault("Add")[0], 5)
        self.assertEqual(s.fault("Add", Datakey="T9002", Colour="red")[0], 31)
        self.assertEqual(s.fault("GetRecord", Datakey="T9002")[0], 3)  # a refused Add adds nothing
        # Update revises an existing record (true) or creates a new one (false).
        self.assertIs(s.call("Update", Datakey="T9001", Department="Quality"), True)
        self.assertEqual(s.call("GetRecord", Datakey="T9001")["Department"], "Quality")
        self.assertIs(s.call("Update", Datakey="T9003", FirstName="Fresh", LastName="Entry"), False)
        self.assertEqual(s.call("GetRecord", Datakey="T9003")["LastName"], "Entry")
        self.assertEqual(s.call("GetCount")["Total"], "27")
        self.assertEqual(s.fault("Update", Datakey="T9001", Bogus="1")[0], 31)
        # Delete by key; the selection follows.
        self.assertIs(s.call("Delete", Datakey="T9001"), True)
        self.assertEqual(s.fault("GetRecord", Datakey="T9001")[0], 3)
        self.assertEqual(s.fault("Delete", Datakey="T9001")[0], 3)
        self.assertEqual(s.fault("Delete")[0], 30)
        self.assertEqual(s.call("GetCount"), {"Current": "26", "Selected": "26", "Total": "26"})

    def test_open_and_close(self):
        s = self.s
        sample = os.path.join(s.data, "sample.IDC")
        self.assertIs(s.call("Close"), True)
        self.assertIs(s.call("Close"), False)  # nothing left to close
        for method in ["GetCount", "GetCurrent", "First", "Next", "GetFields", "GetTemplates"]:
            self.assertEqual(s.fault(method), (2, "Database not open"), method)
        self.assertEqual(s.fault("Select", WhereClause="1")[0], 2)
        self.assertEqual(s.fault("Open")[0], 5)
        self.assertEqual(s.fault("Open", IDCFileName=os.path.join(s.data, "missing.IDC")),
                         (6, "Cannot find database"))
        other = os.path.join(s.data, "notes.txt")
        with open(other, "w") as f:
            f.write("not a database")
        self.assertEqual(s.fault("Open", IDCFileName=other)[0], 6)
        fake = os.path.join(s.data, "fake.IDC")
        with open(fake, "w") as f:
            f.write("not a database either")
        self.assertEqual(s.fault("Open", IDCFileName=fake)[0], 6)
        self.assertIs(s.call("Open", IDCFileName=sample), True)
        self.assertEqual(s.call("GetCount")["Total"], "25")
        # A failed Open still closes the database that was open.
        self.assertEqual(s.fault("Open", IDCFileName=fake)[0], 6)
        self.assertEqual(s.fault("GetCount")[0], 2)
        # A name without a folder is looked for in the data folder; the
        # extension is matched without regard to case.
        self.assertIs(s.call("Open", IDCFileName="sample.IDC"), True)
        with open(sample, "rb") as f, open(os.path.join(s.data, "copy.idc"), "wb") as g:
            g.write(f.read())
        self.assertIs(s.call("Open", IDCFileName="copy.idc"), True)
        self.assertIn("copy.idc", s.call("GetStatus")["Database"])

    def test_wrong_key_reaches_no_command(self):
        s = self.s
        s.key = "wrong"
        self.assertEqual(s.fault("Delete", Datakey="E1001"), (42, "Invalid access key"))
        s.key = KEY
        self.assertEqual(s.call("GetRecord", Datakey="E1001")["LastName"], "Hart")
        # The refused call printed no line: the next line is GetRecord's.
        self.assertTrue(s.log_line("GetRecord").startswith("GetRecord(Datakey=\"E1001\") -> {"))


class WhereClauseTest(unittest.TestCase):
    """A WhereClause is SQL from outside: it may filter, nothing else."""

    def test_refusals_leave_the_database_intact(self):
        # A filter time far above the work budget, so that the endless join
        # below meets the budget first even on a slow (sanitizer) build.
        with Station("--filter-ms", "60000") as s:
            path = os.path.join(s.data, "sample.IDC")
            before = digest(path)
            outside = os.path.join(s.data, "attached.db")
            one = "only one statement may be run"
            other = "it may read only the records table, not "
            only_read = "it may only read records"
            attempts = [
                # writing, in a second statement
                ("1)); DELETE FROM records; --", one),
                ("1)); DROP TABLE records; --", one),
                ("1)); UPDATE records SET LastName = 'x'; --", one),
                ("1)); INSERT INTO templates VALUES (9, 'x', 0, 0); --", one),
                ("1)); SELECT 1; --", one),  # even a second statement that reads
                # reading another table
                ("Datakey IN (SELECT Name FROM templates)", other + "templates"),
                ("Datakey IN (SELECT name FROM sqlite_master)", other + "sqlite_master"),
                ("EXISTS (SELECT 1 FROM sqlite_schema)", other + "sqlite_schema"),
                ("Datakey IN (SELECT name FROM pragma_table_info('records'))", only_read),
                # attaching a file
                ("1)); ATTACH DATABASE '%s' AS other; --" % outside, one),
                # functions that are not plain computations
                ("length(randomblob(100000000)) > 0", "the function randomblob is not allowed"),
                ("load_extension('/tmp/nothing') IS NULL", "the function load_extension"),
                # endless work
                ("Datakey IN (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n)"
                 " SELECT x FROM n)", only_read),
                ("EXISTS (SELECT 1 FROM records a, records b, records c, records d, records e,"
                 " records f WHERE a.Datakey || b.Datakey || c.Datakey || d.Datakey || e.Datakey"
                 " || f.Datakey = 'x')", "the filter needs too much work"),
                # not SQL at all
                ("Datakey = ", "not valid SQL"),
                ("')", "WhereClause is not valid SQL: unrecognized token: \"')"),
            ]
            for clause, why in attempts:
                self.assertEqual(s.fault("Select", WhereClause=clause),
                                 (24, "ODBC Data Source configuration error"), clause)
                self.assertIn("-> error 24 (WhereClause", s.log_line("Select"))
                status = s.call("GetStatus")
                self.assertEqual(status["LastError"], "24")
                self.assertIn(why, status["LastErrorDetail"], clause)
                self.assertNotIn("\n", status["LastErrorDetail"])
            self.assertFalse(os.path.exists(outside))
            self.assertEqual(s.call("GetCount"), {"Current": "1", "Selected": "25", "Total": "25"})
            self.assertEqual(s.call("GetTemplates")["Count"], "3")
            # A heavy but legitimate filter still works.
            self.assertIs(s.call("Select", WhereClause="Datakey IN (SELECT Datakey FROM records"
                                                       " WHERE Template = 2)"), True)
            self.assertEqual(s.call("GetCount")["Selected"], "3")
            s.call("Exit")
            self.assertEqual(s.wait(), 0)
            self.assertEqual(digest(path), before)
            db = sqlite3.connect(path)
            self.assertEqual(db.execute("SELECT count(*) FROM records").fetchone()[0], 25)
            self.assertEqual(db.execute("SELECT count(*) FROM templates").fetchone()[0], 3)
            db.close()


class ImagesTest(unittest.TestCase):
    def test_four_images_in_both_encodings(self):
        with Station() as s:
            front = s.call("GetBadgeImage").data
            self.assertEqual(bmp_header(front), (1012, 638, 24))
            back = s.call("GetBadgeImage", ShowBack="on", ImageType="bmp").data
            self.assertEqual(bmp_header(back), (1012, 638, 24))
            self.assertNotEqual(front, back)
            jpeg = s.call("GetBadgeImage", ImageType="JpG").data
            self.assertEqual(jpeg_size(jpeg), (1012, 638))
            self.assertLess(len(jpeg), len(front))
            photo = s.call("GetPhotoImage", ImageIndex="2").data
            self.assertEqual(bmp_header(photo)[2], 24)
            self.assertNotEqual(photo, s.call("GetPhotoImage").data)  # index 1 is another photo
            self.assertEqual(bmp_header(s.call("GetSignatureImage").data)[2], 1)
            self.assertEqual(bmp_header(s.call("GetFingerprintImage").data)[2], 8)
            self.assertEqual(jpeg_size(s.call("GetFingerprintImage", ImageType="jpg").data), (256, 320))
            # The badge shows the record: another record gives another badge.
            self.assertIs(s.call("Next"), True)
            self.assertNotEqual(s.call("GetBadgeImage").data, front)
            # The errors: index, no photo, no signature or fingerprint, one side only.
            self.assertEqual(s.fault("GetPhotoImage", ImageIndex="4")[0], 27)
            self.assertEqual(s.fault("GetPhotoImage", ImageIndex="x")[0], 27)
            self.assertEqual(s.fault("GetPhotoImage", ImageIndex="2")[0], 39)  # E1002 has one photo
            self.assertEqual(s.fault("GetBadgeImage", ImageType="gif")[0], 37)
            s.call("Select", WhereClause="Datakey = 'V2001'")
            self.assertEqual(s.fault("GetBadgeImage", ShowBack="yes")[0], 38)
            self.assertEqual(bmp_header(s.call("GetBadgeImage", ShowBack="no").data)[0], 1012)
            self.assertEqual(s.fault("GetSignatureImage")[0], 40)
            self.assertEqual(s.fault("GetFingerprintImage")[0], 41)
            s.call("Select", WhereClause="Datakey = 'E1013'")
            self.assertEqual(s.fault("GetPhotoImage")[0], 39)
            self.assertEqual(bmp_header(s.call("GetBadgeImage").data)[0], 1012)  # a badge without photo
            self.assertIs(s.call("Close"), True)
            self.assertEqual(s.fault("GetBadgeImage")[0], 2)


class IdleLoopTest(unittest.TestCase):
    def test_dialog_is_pending_until_it_closes(self):
        with Station() as s:
            self.assertEqual(s.fault("GetLastCommandError"),
                             (32, "No pending command error status available"))
            self.assertIs(s.call("IsBusy"), False)
            self.assertEqual(s.call("GetCurrent")["Photos"], "2")
            photo = s.call("GetPhotoImage").data
            self.assertIs(s.call("Video"), True)
            self.assertIs(s.call("IsBusy"), True)
            status = s.call("GetStatus")
            self.assertEqual((status["CommandPending"], status["Idle"], status["PendingCommand"]),
                             ("Yes", "No", "Video"))
            for method in ["Twain", "Signature", "Bitmap", "Fingerprint"]:
                self.assertEqual(s.fault(method), (1, "Server already has a command waiting to execute"))
            self.assertEqual(s.fault("Edit", TemplateNumber="1")[0], 1)
            self.assertEqual(s.fault("Print")[0], 1)
            self.assertEqual(s.call("GetStatus")["LastError"], "1")
            self.assertEqual(s.call("GetEditCount"), 0)
            # Commands that need no dialog still run meanwhile.
            self.assertIs(s.call("Print", Quick="yes"), True)
            prints = os.listdir(os.path.join(s.data, "prints"))
            self.assertEqual(len(prints), 1)
            with open(os.path.join(s.data, "prints", prints[0]), "rb") as f:
                self.assertEqual(bmp_header(f.read()), (1012, 638, 24))
            self.assertIn("E1001", prints[0])
            s.close_dialog()
            s.wait_until(lambda: s.call("IsBusy") is False, "the Video dialog to close")
            self.assertEqual(s.call("GetLastCommandError"), 0)
            self.assertEqual(s.call("GetStatus")["LastCommandError"], "0")
            self.assertNotEqual(s.call("GetPhotoImage").data, photo)  # a new capture
            # An edit dialog counts as an edit window while it is open.
            self.assertEqual(s.fault("Edit")[0], 36)
            self.assertEqual(s.fault("Edit", TemplateNumber="8")[0], 28)
            self.assertIs(s.call("Edit", TemplateNumber="1"), True)
            self.assertEqual(s.call("GetEditCount"), 1)
            s.close_dialog()
            s.wait_until(lambda: s.call("IsBusy") is False, "the Edit dialog to close")
            self.assertEqual(s.call("GetEditCount"), 0)
            # A dialog whose badge is deleted meanwhile fails when it runs.
            self.assertIs(s.call("Signature"), True)
            self.assertIs(s.call("Delete", Datakey="E1001"), True)
            s.close_dialog()
            s.wait_until(lambda: s.call("IsBusy") is False, "the Signature dialog to close")
            self.assertEqual(s.call("GetLastCommandError"), 3)
            # A dialog print goes to a file too.
            self.assertIs(s.call("Print", Quick="no"), True)
            s.close_dialog()
            s.wait_until(lambda: len(os.listdir(os.path.join(s.data, "prints"))) == 2, "the second print")

    def test_capture_dialogs_store_into_the_record(self):
        with Station(dialog_ms=0) as s:
            s.call("Select", WhereClause="Datakey = 'V2001'")
            self.assertEqual(s.fault("GetSignatureImage")[0], 40)
            self.assertIs(s.call("Signature"), True)
            s.wait_until(lambda: s.call("IsBusy") is False, "the Signature dialog")
            self.assertEqual(s.call("GetCurrent")["Signature"], "Yes")
            self.assertEqual(bmp_header(s.call("GetSignatureImage").data)[2], 1)
            self.assertIs(s.call("Fingerprint"), True)
            s.wait_until(lambda: s.call("IsBusy") is False, "the Fingerprint dialog")
            self.assertEqual(s.call("GetCurrent")["Fingerprint"], "Yes")
            self.assertIs(s.call("CreateTemplate", TemplateStyle="4"), True)
            s.wait_until(lambda: s.call("IsBusy") is False, "the CreateTemplate dialog")
            self.assertEqual(s.call("GetTemplates")["Count"], "4")
            self.assertEqual(s.fault("CreateTemplate", TemplateStyle="7")[0], 28)
            self.assertEqual(s.fault("ReviseAssignments", Index="9")[0], 28)
            for method in ["ReviseTemplate", "ManageTemplates", "ReviseAssignments"]:
                self.assertIs(s.call(method), True, method)
                s.wait_until(lambda: s.call("IsBusy") is False, method)
            s.call("Close")
            self.assertEqual(s.fault("ManageTemplates")[0], 2)
            self.assertEqual(s.fault("Video")[0], 2)


class StateTest(unittest.TestCase):
    def test_window_mode_and_toolbar(self):
        with Station() as s:
            self.assertEqual(s.call("GetToolbarStatus")["Previous"], "Disabled")
            self.assertEqual(s.call("GetToolbarStatus")["Next"], "Enabled")
            self.assertIs(s.call("ServerMode", Mode="on", Video="off"), True)
            self.assertEqual(s.call("GetStatus")["ServerMode"], "On")
            self.assertEqual(s.call("GetToolbarStatus")["Video"], "Disabled")
            self.assertEqual(s.fault("Video"), (20, "Video capture not available"))
            self.assertEqual(s.fault("ServerMode", Mode="on", Teleport="on"),
                             (35, "Invalid key found in ServerMode command"))
            self.assertEqual(s.fault("ServerMode", Mode="maybe")[0], 18)
            self.assertEqual(s.fault("ServerMode")[0], 5)
            self.assertIs(s.call("ServerMode", Mode="off"), True)
            self.assertEqual(s.call("GetToolbarStatus")["Video"], "Enabled")
            self.assertIs(s.call("Focus", Handle="4242"), True)
            self.assertEqual(s.call("GetStatus")["FocusHandle"], "4242")
            self.assertEqual(s.fault("Focus", Handle="window")[0], 19)
            self.assertIs(s.call("Restore"), True)
            self.assertEqual(s.call("GetStatus")["WindowState"], "Normal")
            self.assertIs(s.call("FlipBadge", ShowBack="true"), True)
            self.assertEqual(s.call("GetStatus")["BadgeSide"], "Back")
            self.assertIs(s.call("Template", Index="2"), True)  # Visitor: one side only
            self.assertEqual(s.call("GetCurrent")["Template"], "2")
            self.assertEqual(s.call("GetStatus")["BadgeSide"], "Front")
            self.assertEqual(s.fault("FlipBadge", ShowBack="1")[0], 38)
            self.assertEqual(s.fault("Template", Index="9")[0], 8)
            self.assertEqual(s.fault("Template", Index="x")[0], 4)
            self.assertIs(s.call("Preview"), True)
            self.assertIsInstance(s.call("GetVLHandle"), int)
            self.assertEqual(s.call("GetFeatures")["DoubleSidedBadges"], "Yes")
            info = s.call("GetProgramInfo")
            self.assertEqual((info["ProgramName"], info["DataFolder"]), ("vlsim", s.data))
            self.assertEqual(s.fault("Kelvorn"), (43, "Feature not available in this version"))
            self.assertEqual(s.fault("KelvornConfig")[0], 43)

    def test_user_data_and_event_log(self):
        with Station() as s:
            self.assertIs(s.call("ReviseUserData", Company="Northfield Clinic", Station="Gate 2"), True)
            user = s.call("GetUserData")
            self.assertEqual((user["Company"], user["Station"]), ("Northfield Clinic", "Gate 2"))
            self.assertEqual(s.fault("ReviseUserData", Shoe="42")[0], 31)
            self.assertEqual(s.fault("ReviseUserData", Company="x" * 81)[0], 7)
            self.assertEqual(s.call("GetUserData")["Company"], "Northfield Clinic")
            log = os.path.join(s.data, "events.log")
            s.call("Revise", Datakey="E1002", Title="Before the log")
            self.assertFalse(os.path.exists(log))
            self.assertIs(s.call("Startlog"), True)
            self.assertIs(s.call("Startlog"), False)
            s.call("Revise", Datakey="E1002", Title="Staff Engineer")
            s.call("Add", Datakey="N0001", FirstName="New", LastName="Hire")
            s.call("Delete", Datakey="N0001")
            self.assertIs(s.call("Stoplog"), True)
            s.call("Revise", Datakey="E1002", Title="After the log")
            with open(log) as f:
                events = [line.split(" ", 2)[2] for line in f.read().splitlines()]
            self.assertEqual([e.split(" ")[0] for e in events],
                             ["Log", "Revise", "Add", "Delete", "Log"])
            self.assertIn('Datakey="E1002" Title="Staff Engineer"', events[1])
            self.assertNotIn(KEY, open(log).read())


class ConcurrencyTest(unittest.TestCase):
    def test_parallel_clients_each_see_consistent_answers(self):
        """The library enters the callback from several threads at once (for
        different commands); every answer must belong to its own call."""
        import threading
        import xmlrpc.client
        keys = ["E1001", "E1002", "E1003", "E1004", "E1005", "E1006"]
        failures = []
        with Station() as s:
            def client(index):
                proxy = xmlrpc.client.ServerProxy(s.url)
                auth = {"VLXMLRPCKey": s.key}
                key = keys[index]
                try:
                    for round in range(25):
                        title = "Title %d-%d" % (index, round)
                        proxy.Revise(dict(auth, Datakey=key, Title=title))
                        record = proxy.GetRecord(dict(auth, Datakey=key))
                        if (record["Datakey"], record["Title"]) != (key, title):
                            failures.append((key, title, record))
                        count = proxy.GetCount(auth)
                        if count["Total"] != "25" or sorted(count) != ["Current", "Selected", "Total"]:
                            failures.append(count)
                        proxy.Goto(dict(auth, RecordNumber=str(1 + (index + round) % 25)))
                        if round % 8 == 0:
                            data = proxy.GetBadgeImage(auth).data
                            if data[:2] != b"BM":
                                failures.append("badge")
                except Exception as e:  # a fault or a broken connection
                    failures.append(repr(e))
            threads = [threading.Thread(target=client, args=(i,)) for i in range(len(keys))]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=300)
            self.assertFalse(any(t.is_alive() for t in threads), "a client hung")
            self.assertEqual(failures, [])
            for index, key in enumerate(keys):
                self.assertEqual(s.call("GetRecord", Datakey=key)["Title"], "Title %d-24" % index)


class LifecycleTest(unittest.TestCase):
    def test_generated_key_is_printed_once_and_exit_ends_cleanly(self):
        with Station(key=None) as s:
            self.assertRegex(s.key, r"^[A-Za-z0-9]{21}$")
            self.assertEqual(s.call("GetCount")["Total"], "25")
            s.call("Select", WhereClause="Department = 'Sales'")
            s.call("Add", Datakey="K1", FirstName="Key", LastName="Check")
            self.assertIs(s.call("Exit"), True)
            self.assertEqual(s.wait(), 0)
            s.wait_until(lambda: s.output and s.output[-1] == "vlsim: stopped", "the last line")
            text = "\n".join(s.output)
            # In the banner only: the key line and the two examples.
            self.assertEqual(text.count(s.key), 3, text)
            self.assertEqual("\n".join(s.banner).count(s.key), 3)
            self.assertIn("GetCount() -> {", text)
            self.assertIn('Add(Datakey="K1", FirstName="Key", LastName="Check") -> true', text)
            self.assertIn("Exit() -> true", text)
            # The database keeps what was written before Exit.
            db = sqlite3.connect(os.path.join(s.data, "sample.IDC"))
            self.assertEqual(db.execute("SELECT LastName FROM records WHERE Datakey = 'K1'").fetchone(),
                             ("Check",))
            db.close()

    def test_key_file_and_port_in_use(self):
        with Station() as first:
            keyfile = os.path.join(first.data, "key.txt")
            with open(keyfile, "w") as f:
                f.write("FromAFile123\n")
            with Station("--key-file", keyfile, key=None) as second:
                second.key = "FromAFile123"
                self.assertEqual(second.call("GetCount")["Total"], "25")
                self.assertFalse(any("FromAFile123" in line for line in second.banner))
            # A taken port is an error at start, with a message.
            import subprocess
            from vlsim_harness import LIB, VLSIM, child_env
            run = subprocess.run([VLSIM, "--lib", LIB, "--port", str(first.port), "--data", first.data,
                                  "--key", "x"], capture_output=True, text=True, env=child_env(), timeout=60)
            self.assertEqual(run.returncode, 1)
            self.assertIn("cannot listen on port %d" % first.port, run.stderr)
            self.assertEqual(first.call("GetCount")["Total"], "25")


if __name__ == "__main__":
    unittest.main(verbosity=2)
