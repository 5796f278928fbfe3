"""vlsim's console: the web page that shows the station and lets a person
answer its dialogs, tried in headless Chromium (chromium-driver and Selenium),
and the console's safety: token, Origin, Host and loopback.

Calls go to the station with Python's xmlrpc.client, as a script's would.
The browser test leaves screenshots in the build folder (console-1280x800.png
and console-narrow.png); VLSIM_CONSOLE_DOCS=path also writes the wide one
there (how docs/console.png is made).
"""
import hashlib
import http.client
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vlsim_harness import BIN, LIB, VLSIM, Station, bmp_header, child_env  # noqa: E402

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
WAIT = 20  # seconds for anything the page must show (sanitizer builds are slow)


def console_address(station):
    for line in station.banner:
        match = re.match(r"vlsim: console on (http://127\.0\.0\.1:(\d+)/\?token=(\w+)) ", line)
        if match:
            return match.group(1), int(match.group(2)), match.group(3)
    raise AssertionError("vlsim printed no console address: %r" % station.banner)


def request(port, method, path, headers=None, host="127.0.0.1"):
    """(status, headers, body) of one request on a new connection."""
    connection = http.client.HTTPConnection(host, port, timeout=WAIT)
    try:
        connection.request(method, path, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, dict(answer.getheaders()), answer.read()
    finally:
        connection.close()


def selenium_module():
    """Debian's python3-selenium, also when the tests run under another
    interpreter than the system's."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        sys.path.append("/usr/lib/python3/dist-packages")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    return webdriver, Service


class SafetyTest(unittest.TestCase):
    """What the console refuses, over plain HTTP."""

    def test_token_origin_and_host(self):
        with Station("--console", "0", "--operator", "wait") as s:
            url, port, token = console_address(s)
            good = {"X-Console-Token": token}
            page = {"Origin": "http://127.0.0.1:%d" % port}
            # (method, path, headers, expected status)
            cases = [
                ("GET", "/", {}, 403),
                ("GET", "/?token=" + token[:-1] + "x", {}, 403),
                ("GET", "/?token=" + token, {}, 200),
                ("GET", "/console.js", {}, 403),
                ("GET", "/api/state", {}, 403),
                ("GET", "/api/state?token=" + token, {}, 403),  # data needs the header
                ("GET", "/api/state", {"X-Console-Token": token.lower()}, 403),
                ("GET", "/api/state", {"Cookie": "token=" + token}, 403),
                ("GET", "/api/state", good, 200),
                ("GET", "/api/events", {}, 403),
                ("GET", "/api/badge", good, 200),
                ("GET", "/api/prints/..%2Fsample.IDC", good, 404),
                ("GET", "/api/state", dict(good, Host="evil.example:%d" % port), 421),
                ("GET", "/api/state", dict(good, Host="127.0.0.1.evil.example"), 421),
                ("OPTIONS", "/api/dialog", dict(page, **{"Access-Control-Request-Method": "POST"}),
                 405),
            ]
            for method, path, headers, status in cases:
                with self.subTest(method=method, path=path, headers=headers):
                    got, answer_headers, body = request(port, method, path, headers)
                    self.assertEqual(got, status, body)
                    self.assertFalse([h for h in answer_headers
                                      if h.lower().startswith("access-control-")])
                    if status == 200 and path.startswith("/api/state"):
                        self.assertNotIn(s.key.encode(), body)
            # The event stream starts with the state at once.
            stream = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
            stream.request("GET", "/api/events", headers=good)
            answer = stream.getresponse()
            self.assertEqual(answer.getheader("Content-Type"), "text/event-stream")
            self.assertEqual(answer.readline(), b"event: state\n")
            self.assertTrue(answer.readline().startswith(b'data: {"open":true,'))
            stream.close()
            status, headers, body = request(port, "GET", "/?token=" + token)
            self.assertIn("script-src 'self'", headers["Content-Security-Policy"])
            self.assertEqual(bmp_header(request(port, "GET", "/api/badge", good)[2]),
                             (1012, 638, 24))

            # A dialog waits; only a request from the console's page answers it.
            self.assertIs(s.call("Print"), True)
            for headers in [good, dict(page), dict(good, Origin="http://evil.example"),
                            dict(good, Origin="null"),
                            dict(good, **page, **{"Sec-Fetch-Site": "cross-site"})]:
                with self.subTest(post=headers):
                    status, _, _ = request(port, "POST", "/api/dialog?answer=ok", headers)
                    self.assertEqual(status, 403)
                    self.assertIs(s.call("IsBusy"), True)
            big = dict(good, **page, **{"Content-Length": str(2 << 20)})
            self.assertEqual(request(port, "POST", "/api/dialog?answer=ok", big)[0], 413)
            self.assertIs(s.call("IsBusy"), True)
            status, _, _ = request(port, "POST", "/api/dialog?answer=ok&id=999", dict(good, **page))
            self.assertEqual(status, 409)  # not the dialog that is open
            self.assertIs(s.call("IsBusy"), True)
            status, _, body = request(port, "POST", "/api/dialog?answer=ok", dict(good, **page))
            self.assertEqual((status, body), (200, b'{"answered":true}'))
            s.wait_until(lambda: not s.call("IsBusy"), "the print")
            self.assertEqual(s.call("GetLastCommandError"), 0)
            self.assertEqual(len(os.listdir(os.path.join(s.data, "prints"))), 1)

    def test_loopback_only_by_default(self):
        with Station("--console", "0") as s:
            _, port, token = console_address(s)
            others = ["127.0.0.2"]
            try:
                outside = socket.gethostbyname(socket.gethostname())
                if not outside.startswith("127."):
                    others.append(outside)
            except OSError:
                pass
            for address in others:
                with self.subTest(address=address), self.assertRaises(ConnectionRefusedError):
                    socket.create_connection((address, port), timeout=WAIT).close()
            self.assertEqual(request(port, "GET", "/api/state", {"X-Console-Token": token})[0], 200)

    def test_bad_console_options(self):
        for args, message in [(["--console", "x"], "--console takes a port"),
                              (["--console", "0", "--console-address", "localhost"],
                               "not an IPv4 or IPv6 address"),
                              (["--console-address", "::1"], "--console-address needs --console"),
                              (["--operator", "maybe"], "--operator takes accept, cancel or wait")]:
            with self.subTest(args=args):
                data = tempfile.mkdtemp(prefix="vlsim-test-")
                try:
                    done = subprocess.run([VLSIM, "--lib", LIB, "--port", "0", "--data", data] + args,
                                          capture_output=True, text=True, timeout=WAIT,
                                          env=child_env())
                finally:
                    shutil.rmtree(data, ignore_errors=True)
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stderr)


class OperatorTest(unittest.TestCase):
    """--operator without a browser: what closes a dialog no one answers."""

    def test_policies(self):
        # (policy, the capture is stored, GetLastCommandError afterwards)
        for policy, stored, error in [("accept", True, 0), ("cancel", False, 5)]:
            with self.subTest(policy=policy), Station("--operator", policy, dialog_ms=150) as s:
                s.call("Update", Datakey="E1001", Signature="No")
                s.call("Startlog")
                self.assertIs(s.call("Signature"), True)
                self.assertEqual(s.fault("Print")[0], 1)  # one dialog at a time
                s.wait_until(lambda: not s.call("IsBusy"), "the dialog to close")
                self.assertEqual(s.call("GetLastCommandError"), error)
                self.assertEqual(s.call("GetCurrent")["Signature"], "Yes" if stored else "No")
                with open(os.path.join(s.data, "events.log")) as log:
                    self.assertEqual("Signature capture" in log.read(), stored)

    def test_wait_holds_until_answered(self):
        with Station("--operator", "wait", dialog_ms=50) as s:
            self.assertIs(s.call("Print"), True)
            time.sleep(0.5)  # ten dialog times
            self.assertIs(s.call("IsBusy"), True)
            self.assertEqual(s.call("GetStatus")["PendingCommand"], "Print")
            s.close_dialog()  # SIGUSR1 accepts
            s.wait_until(lambda: not s.call("IsBusy"), "the print")
            self.assertEqual(s.call("GetLastCommandError"), 0)
            self.assertEqual(len(os.listdir(os.path.join(s.data, "prints"))), 1)


class BrowserTest(unittest.TestCase):
    """The page in headless Chromium while a script drives the station."""

    def setUp(self):
        if not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
            # scripts/install-deps.sh installs both, so a missing browser is a
            # failure; only an explicit VLSIM_SKIP_BROWSER=1 skips the test.
            message = "chromium and chromium-driver are needed (scripts/install-deps.sh)"
            if os.environ.get("VLSIM_SKIP_BROWSER") == "1":
                self.skipTest(message)
            self.fail(message)
        webdriver, Service = selenium_module()
        self.profile = tempfile.mkdtemp(prefix="vlsim-chromium-")
        self.addCleanup(shutil.rmtree, self.profile, ignore_errors=True)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ["--headless", "--disable-gpu", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--disable-dev-shm-usage", "--window-size=1280,800",
                    "--user-data-dir=" + self.profile]:
            options.add_argument(arg)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium's sandbox refuses root
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)  # the sanitizer run-times are not Chromium's
        service = Service(CHROMEDRIVER, env=env)
        self.driver = webdriver.Chrome(service=service, options=options)
        self.addCleanup(self.driver.quit)
        self.driver.set_page_load_timeout(WAIT)

    def until(self, predicate, what):
        deadline = time.monotonic() + WAIT
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError("the page did not show " + what)
            time.sleep(0.05)

    def js(self, script):
        return self.driver.execute_script(script)

    def stamp(self):
        return self.js("const i = document.getElementById('badge');"
                       "return i.hidden || !i.complete ? null : i.dataset.stamp;")

    def shown_badge(self):
        """SHA-256 of the pixels of the badge the page shows (the BMP after
        its 54-byte header)."""
        return self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch(document.getElementById('badge').src).then(r => r.arrayBuffer())
              .then(b => crypto.subtle.digest('SHA-256', b.slice(54)))
              .then(h => done([...new Uint8Array(h)].map(x => x.toString(16).padStart(2, '0'))
                              .join('')))
              .catch(e => done('error ' + e));""")

    def drawn_badge(self, s):
        """SHA-256 of the pixels GetBadgeImage gives for the current badge."""
        return hashlib.sha256(s.call("GetBadgeImage").data[54:]).hexdigest()

    def current_row(self):
        return self.js("const r = document.querySelector('#rows tr.current');"
                       "return r ? [...r.cells].map(c => c.textContent) : null;")

    def dialog(self):
        return self.js("const d = document.getElementById('dialog');"
                       "return d.hidden ? null : d.dataset.dialog;")

    def shown_calls(self):
        return self.js("return [...document.querySelectorAll('#calls tbody tr')]"
                       ".map(r => r.cells[2].textContent);")

    def no_overflow(self):
        return self.js("return document.documentElement.scrollWidth <= window.innerWidth;")

    def viewport(self, width, height):
        """The page's own size, whatever room the browser's frame takes."""
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def screenshot(self, name):
        path = os.path.join(BIN, name)
        self.assertTrue(self.driver.save_screenshot(path), path)
        return path

    def test_console_follows_a_script_and_answers_its_dialogs(self):
        with Station("--console", "0", "--operator", "wait") as s:
            url, _, _ = console_address(s)
            driver = self.driver
            self.viewport(1280, 800)
            driver.get(url)
            self.until(lambda: self.js("return document.getElementById('live').dataset.live")
                       == "yes", "that it is live")
            driver.set_script_timeout(WAIT)
            first = self.until(self.stamp, "the badge")
            self.assertEqual(self.shown_badge(), self.drawn_badge(s))
            self.assertEqual(self.current_row()[1], "E1001")
            self.assertIn("Current 1 · Selected 25 · Total 25",
                          driver.find_element("id", "counts").text)

            # Next: the row moves and the badge is redrawn.
            s.call("Next")
            began = time.monotonic()
            self.until(lambda: self.current_row()[1] == "E1002", "the row move to E1002")
            second = self.until(lambda: self.stamp() not in (None, first) and self.stamp(),
                                "the next badge")
            moved = time.monotonic() - began
            self.assertEqual(self.shown_badge(), self.drawn_badge(s))
            # Update: the row and the badge show the new department.
            s.call("Update", Datakey="E1002", Department="Research Lab")
            self.until(lambda: self.current_row()[4] == "Research Lab", "the updated row")
            self.until(lambda: self.stamp() not in (None, second), "the updated badge")
            self.assertEqual(self.shown_badge(), self.drawn_badge(s))
            s.call("Startlog")

            # Print with the operator waiting: the panel appears, the script
            # sees a busy station; Cancel in the page cancels the print.
            self.assertIs(s.call("Print"), True)
            self.until(lambda: self.dialog() == "Print", "the print dialog")
            self.assertIs(s.call("IsBusy"), True)
            self.assertTrue(self.no_overflow(), "the page is wider than 1280")
            # The panel's buttons come first in the focus order.
            driver.find_element("tag name", "body").send_keys("\ue004")  # Tab
            self.assertEqual(self.js("return document.activeElement.id"), "dialog-ok")
            wide = self.screenshot("console-1280x800.png")
            if os.environ.get("VLSIM_CONSOLE_DOCS"):
                shutil.copyfile(wide, os.environ["VLSIM_CONSOLE_DOCS"])
            driver.find_element("id", "dialog-cancel").click()
            s.wait_until(lambda: not s.call("IsBusy"), "the cancelled print")
            self.assertEqual(s.call("GetLastCommandError"), 5)  # No data for execution command
            self.assertFalse(os.path.exists(os.path.join(s.data, "prints"))
                             and os.listdir(os.path.join(s.data, "prints")))
            self.until(lambda: self.dialog() is None, "the panel close")

            # A photo capture: the panel shows the photo that "take" stores.
            photo = s.call("GetRecord", Datakey="E1002")["Photos"]
            before_take = self.stamp()
            self.assertIs(s.call("Video"), True)
            self.until(lambda: self.dialog() == "Video", "the capture dialog")
            self.until(lambda: self.js("return !document.getElementById('dialog-figure').hidden"
                                       " && document.getElementById('dialog-image')"
                                       ".naturalWidth > 0"), "the photo to take")
            self.assertEqual(driver.find_element("id", "dialog-ok").text, "Take photo")
            driver.find_element("id", "dialog-ok").click()
            s.wait_until(lambda: not s.call("IsBusy"), "the capture")
            self.assertEqual(s.call("GetLastCommandError"), 0)
            self.assertEqual(s.call("GetRecord", Datakey="E1002")["Photos"],
                             str(max(int(photo or 0), 1)))
            self.until(lambda: self.stamp() not in (None, before_take), "the new photo's badge")
            self.assertEqual(self.shown_badge(), self.drawn_badge(s))

            # Print accepted: a thumbnail that opens the printed badge.
            s.call("Print")
            self.until(lambda: self.dialog() == "Print", "the second print dialog")
            driver.find_element("id", "dialog-ok").click()
            link = self.until(lambda: self.js(
                "const a = document.querySelector('#prints a');"
                "return a && a.querySelector('img').naturalWidth > 0 ? a.href : null;"),
                "the print thumbnail")
            self.assertTrue(link.startswith("blob:"))
            self.assertEqual(len(os.listdir(os.path.join(s.data, "prints"))), 1)
            self.until(lambda: any("Video capture" in li.text for li in
                                   driver.find_elements("css selector", "#events li")),
                       "the capture in the event log")

            # The call log, newest first, and its filter.
            calls = self.until(lambda: "Next" in self.shown_calls() and self.shown_calls(),
                               "the call log")
            numbers = self.js("return [...document.querySelectorAll('#calls tbody tr')]"
                              ".map(r => Number(r.cells[0].textContent));")
            self.assertEqual(numbers, sorted(numbers, reverse=True))  # newest first
            self.assertEqual(numbers[-1], 1)
            box = driver.find_element("id", "call-filter")
            box.send_keys("startLOG")
            self.assertEqual(self.shown_calls(), ["Startlog"])
            box.clear()
            box.send_keys(" ")  # clear() sends no input event; an empty filter shows all
            self.assertGreaterEqual(len(self.shown_calls()), len(calls))

            # Accessible: every table has column headers, the filter a label,
            # the badge an alternative text; the key appears nowhere.
            self.assertFalse(self.js(
                "return [...document.querySelectorAll('table')].filter(t =>"
                " t.querySelectorAll('thead th[scope=col]').length < 5).length;"))
            self.assertEqual(self.js("return document.querySelector('label[for=call-filter]')"
                                     ".textContent"), "Filter")
            self.assertIn("E1002", driver.find_element("id", "badge").get_attribute("alt"))
            self.assertNotIn(s.key, driver.page_source)
            self.assertNotIn(s.key, self.js("return JSON.stringify(window.performance"
                                            ".getEntries().map(e => e.name))"))

            # A narrow window: one column, nothing wider than the window.
            self.viewport(420, 900)
            self.until(self.no_overflow, "a page that fits 420 pixels")
            self.screenshot("console-narrow.png")
            print("row moved and badge redrawn %.0f ms after Next" % (moved * 1000))


if __name__ == "__main__":
    unittest.main(verbosity=2)
