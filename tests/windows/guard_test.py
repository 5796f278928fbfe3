"""vlxmlrpc.dll under Wine with a host that misbehaves as real hosts do
(guard_host.exe): a callback that raises a structured exception, a stdcall
callback, a callback that SendMessage's the host's UI thread while that
thread closes or switches off, and a FreeLibrary without _closeXMLServer.

Environment: VLX_GUARD_HOST (guard_host.exe), VLX_WIN_DLL, WINE."""

import os
import queue
import socket
import subprocess
import threading
import time
import unittest
import xmlrpc.client

WINE = os.environ.get("WINE", "wine")
HOST = os.environ["VLX_GUARD_HOST"]
DLL = os.environ["VLX_WIN_DLL"]
KEY = "GuardHostKey"
AUTH = {"VLXMLRPCKey": KEY}


def free_port():
    # Asked of a dual-stack socket on every address, since the listener binds
    # [::] with IPv4 mapped: a port free on 127.0.0.1 alone may be taken there.
    with socket.socket(socket.AF_INET6) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


class TimedTransport(xmlrpc.client.Transport):
    """A call that gets no answer (a host that died or hangs) fails in 30 s."""

    def make_connection(self, host):
        connection = super().make_connection(host)
        connection.timeout = 30
        return connection


def proxy(port):
    return xmlrpc.client.ServerProxy("http://127.0.0.1:%d/" % port, transport=TimedTransport())


def wait_for_port(port, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise AssertionError("nothing listens on port %d" % port)


class GuardHost:
    """guard_host.exe under Wine with its command channel; lines "event ..."
    are kept apart from the replies."""

    def __init__(self):
        # A free port may be taken by another program before the host binds
        # it: then the host starts with the status off, and goes again.
        for _ in range(3):
            self._start()
            if self.first.get("status") == "1":
                break
            self.close()
        if self.first.get("status") != "1":
            raise AssertionError("the host does not listen: %s" % self.first)
        wait_for_port(self.port)
        self.rpc = proxy(self.port)

    def _start(self):
        self.port = free_port()
        path = "Z:" + os.path.abspath(DLL).replace("/", "\\")
        self.proc = subprocess.Popen([WINE, HOST, path, str(self.port), KEY],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.replies = queue.Queue()
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.first = self.reply(60)

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            (self.events if line.startswith("event ") else self.replies).put(line)
        self.replies.put(None)

    def reply(self, timeout=30):
        try:
            line = self.replies.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("the host gave no answer within %d s" % timeout) from None
        if line is None:
            raise AssertionError("the host ended (exit %s)" % self.proc.wait())
        return dict(item.split("=") for item in line.split()[1:])

    def command(self, text, timeout=30):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.reply(timeout)

    def event(self, timeout=20):
        return self.events.get(timeout=timeout)

    def close(self):
        """Ends the host; True when it ended by itself with exit code 0."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(20)
            except (subprocess.TimeoutExpired, BrokenPipeError):
                self.proc.kill()
                self.proc.wait()
                return False
        return self.proc.returncode == 0


class HostTestCase(unittest.TestCase):
    def setUp(self):
        self.host = GuardHost()

    def tearDown(self):
        self.assertTrue(self.host.close(), "the host did not end cleanly")

    def assertFault(self, call, code, message):
        with self.assertRaises(xmlrpc.client.Fault) as caught:
            call()
        self.assertEqual((caught.exception.faultCode, caught.exception.faultString),
                         (code, message))


class StructuredExceptionTest(HostTestCase):
    """A structured exception in the callback is fault 999 naming its code;
    the method's lock and the server survive it."""

    CASES = (
        ("av", "The host callback raised exception 0xC0000005 (access violation)"),
        ("raise", "The host callback raised exception 0xE0424242"),
        ("cxx", "The host callback raised exception 0xE06D7363 "
                "(C++ exception of a Microsoft compiler)"),
    )

    def test_fault_999_then_the_same_method_answers_again(self):
        rpc = self.host.rpc
        for convention in ("cdecl", "stdcall"):
            self.host.command("callback " + convention)
            for kind, message in self.CASES:
                with self.subTest(convention=convention, kind=kind):
                    self.host.command("fault " + kind)
                    for _ in range(3):
                        self.assertFault(lambda: rpc.GetCount(AUTH), 999, message)
                    # Other methods answer while GetCount faults.
                    self.assertIs(rpc.IsBusy(AUTH), True)
                    self.host.command("fault none")
                    # The method lock was released: GetCount answers again.
                    self.assertEqual(rpc.GetCount(AUTH)["Total"], "42")
        self.assertEqual(self.host.command("status")["status"], "1")

    def test_the_floating_point_control_state_is_restored_after_a_fault(self):
        # One connection, so one connection thread: Python keeps it alive.
        rpc = self.host.rpc
        before = rpc.GetCount(AUTH)
        self.host.command("fault fpu")
        self.assertFault(lambda: rpc.GetCount(AUTH), 999,
                         "The host callback raised exception 0xC0000005 (access violation)")
        self.host.command("fault none")
        after = rpc.GetCount(AUTH)
        # The thread's default state: x87 control word 0x027F and MXCSR 0x1F80.
        self.assertEqual((before["ControlWord"], before["MXCSR"]), ("027F", "1F80"))
        self.assertEqual((after["ControlWord"], after["MXCSR"]), ("027F", "1F80"))

    def test_faults_on_many_connections_at_once(self):
        self.host.command("fault av")
        results = []

        def caller():
            rpc = proxy(self.host.port)
            for _ in range(10):
                try:
                    rpc.GetCount(AUTH)
                    results.append("answer")
                except xmlrpc.client.Fault as f:
                    results.append(f.faultCode)

        threads = [threading.Thread(target=caller) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(results, [999] * 40)
        self.host.command("fault none")
        self.assertEqual(self.host.rpc.GetCount(AUTH)["Total"], "42")


class CallingConventionTest(HostTestCase):
    def test_cdecl_and_stdcall_callbacks_serve_alike(self):
        rpc = self.host.rpc
        for convention in ("stdcall", "cdecl", "stdcall"):
            with self.subTest(convention=convention):
                self.host.command("callback " + convention)
                for _ in range(20):
                    self.assertEqual(rpc.GetCount(AUTH)["Total"], "42")
                    self.assertIs(rpc.IsBusy(AUTH), True)
                    self.assertFault(lambda: rpc.First(AUTH), 43,
                                     "Feature not available in this version")


class SentMessageTest(HostTestCase):
    """GetFields's callback SendMessage's the host's main thread while that
    thread switches the server off or closes it: the wait dispatches the
    message, the call is answered and the switch returns."""

    def start_call(self):
        answer = {}

        def call():
            try:
                answer["fields"] = proxy(self.host.port).GetFields(AUTH)
            except Exception as e:  # reported by the test
                answer["error"] = e

        thread = threading.Thread(target=call)
        thread.start()
        self.assertEqual(self.host.event(), "event sending")
        return thread, answer

    def test_switch_off_and_close_while_the_callback_sends(self):
        self.host.command("send")
        for step, (command, state) in enumerate((("off", {"status": "0"}),
                                                 ("close", {"server": "0", "status": "0"}))):
            with self.subTest(command=command):
                thread, answer = self.start_call()
                reply = self.host.command(command, timeout=20)
                thread.join(20)
                self.assertNotIn("error", answer)
                self.assertEqual(answer["fields"], {"Datakey": "D0001", "Sent": str(101 + step)})
                self.assertEqual({k: reply[k] for k in state}, state)
                self.assertEqual(reply["sent"], str(1 + step))
                # The window procedure's own close and switch-on changed nothing.
                self.assertEqual(reply["nested"], "0")
                if command == "off":
                    self.assertEqual(self.host.command("on")["status"], "1")
                    wait_for_port(self.host.port)


class FreeLibraryTest(unittest.TestCase):
    """While a server object exists the DLL holds itself loaded."""

    def test_free_without_close_keeps_serving_and_close_unloads(self):
        host = GuardHost()
        try:
            # The host's own reference goes; the server keeps the DLL mapped.
            self.assertEqual(host.command("free")["loaded"], "1")
            self.assertEqual(host.rpc.GetCount(AUTH)["Total"], "42")
            time.sleep(0.5)
            self.assertEqual(host.rpc.GetCount(AUTH)["Total"], "42")
            # Closing through the pointer the host kept gives the last
            # reference back: the DLL goes, and the host runs on.
            self.assertEqual(host.command("close"), {"loaded": "0"})
            with self.assertRaises(OSError):
                proxy(host.port).GetCount(AUTH)
            # Loaded anew: a fresh module without a server.
            self.assertEqual(host.command("load"), {"loaded": "1", "server": "0", "status": "0",
                                                    "port": "-1", "sent": "0", "nested": "0"})
            # Create and close hold and give back; the host's free unloads.
            self.assertEqual(host.command("create")["server"], "1")
            self.assertEqual(host.command("close")["server"], "0")
            self.assertEqual(host.command("free"), {"loaded": "0"})
            # No server, no hold.
            self.assertEqual(host.command("load")["loaded"], "1")
            self.assertEqual(host.command("free"), {"loaded": "0"})
        finally:
            self.assertTrue(host.close(), "the host did not end cleanly")


if __name__ == "__main__":
    unittest.main()
