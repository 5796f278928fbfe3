"""The README's commands are the ones that really run.

- Its first section's two commands are scripts/run.sh and scripts/test.sh, and
  the vlsim line of run.sh starts a station that answers.
- The tour's shell lines and Python snippet run against a fresh vlsim and
  print what the README shows.
- The minimal host's commands run as written; the C and C++ snippets are
  taken from sources that the build compiles and the tests run.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.request
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vlsim_harness import BIN, LIB, START_TIMEOUT, Station, child_env, jpeg_size  # noqa: E402

SRC = os.environ.get("VLXMLRPC_SRC", os.path.join(os.path.dirname(__file__), ".."))
README = open(os.path.join(SRC, "README.md"), encoding="utf-8").read()


def section(title):
    start = README.index("\n## " + title)
    end = README.find("\n## ", start + 1)
    return README[start:end if end >= 0 else len(README)]


def blocks(text, language):
    return re.findall(r"```" + language + r"\n(.*?)```", text, re.S)


def code_lines(text, comment):
    """The lines of a snippet without comments and blanks, stripped."""
    if comment == "c":
        text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
        text = re.sub(r"//[^\n]*", "", text)
    return [line.strip() for line in text.splitlines() if line.strip() and "..." not in line]


def assert_in_order(test, lines, source, what):
    at = 0
    for line in lines:
        found = next((i for i in range(at, len(source)) if source[i] == line), None)
        test.assertIsNotNone(found, "%s: %r not found (in order) in the source" % (what, line))
        at = found + 1


def free_port():
    # Asked of a dual-stack socket on every address, since the listener binds
    # [::] with IPv4 mapped: a port free on 127.0.0.1 alone may be taken there.
    with socket.socket(socket.AF_INET6) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


def shell(script, cwd):
    """Runs script with bash -e; build/ means the build under test."""
    script = script.replace("build/", BIN.rstrip("/") + "/")
    return subprocess.run(["bash", "-e", "-c", script], cwd=cwd, capture_output=True, text=True,
                          env=child_env(), timeout=300)


class FirstSectionTest(unittest.TestCase):
    def test_the_two_commands_are_the_run_and_test_scripts(self):
        first = README[:README.index("\n## ")]
        commands = [line.split("#")[0].strip() for line in blocks(first, "sh")[0].splitlines()]
        self.assertEqual(commands, ["bash scripts/run.sh", "bash scripts/test.sh"])
        run = open(os.path.join(SRC, "scripts", "run.sh")).read()
        test = open(os.path.join(SRC, "scripts", "test.sh")).read()
        for script in (run, test):
            self.assertIn("bash scripts/install-deps.sh", script)
            self.assertIn("bash scripts/build.sh", script)
            self.assertIn("BUILD_DIR=${BUILD_DIR:-build}", script)
        self.assertRegex(test, r"ctest --test-dir \"\$BUILD_DIR\"")
        # The tour's paths and port are the ones run.sh uses.
        self.assertIn('"${PORT:-8080}"', run)
        self.assertIn("http://127.0.0.1:8080/", section("A five-minute tour"))
        self.assertIn('"$BUILD_DIR/tools/vlsim/vlsim"', run)

    def test_run_sh_starts_a_station_that_answers(self):
        script = open(os.path.join(SRC, "scripts", "run.sh")).read().replace("\\\n", " ")
        line = next(l for l in script.splitlines()
                    if l.strip().startswith("exec ") and "tools/vlsim/vlsim" in l)
        command = line.strip()[len("exec "):]
        self.assertIn('--console "${CONSOLE_PORT:-8081}"', command)
        data = tempfile.mkdtemp(prefix="readme-run-")
        self.addCleanup(shutil.rmtree, data, True)
        env = child_env()
        env.update(BUILD_DIR=BIN, PORT="0", CONSOLE_PORT="0")
        station = subprocess.Popen(["bash", "-c", "exec " + command, "run.sh", "--data", data,
                                    "--key", "RunShKey"], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, env=env)
        try:
            port = console = None
            for _ in range(50):
                out = station.stdout.readline()
                if not out or out.startswith("vlsim: Ctrl-C"):
                    break
                match = re.match(r"vlsim: listening on http://127.0.0.1:(\d+)/", out)
                if match:
                    port = int(match.group(1))
                match = re.match(r"vlsim: console on (http://127.0.0.1:\d+/\?token=\w+) ", out)
                if match:
                    console = match.group(1)
            self.assertIsNotNone(port, station.stderr.read() if station.poll() is not None else "")
            # The console's address as printed opens its page.
            self.assertIsNotNone(console)
            direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            with direct.open(console, timeout=START_TIMEOUT) as page:
                self.assertIn(b"<title>vlsim console</title>", page.read())
            proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/" % port)
            self.assertEqual(proxy.GetCount({"VLXMLRPCKey": "RunShKey"})["Total"], "25")
            self.assertIs(proxy.Exit({"VLXMLRPCKey": "RunShKey"}), True)
            self.assertEqual(station.wait(timeout=START_TIMEOUT), 0)
        finally:
            if station.poll() is None:
                station.kill()
                station.wait()
            station.stdout.close()
            station.stderr.close()


class TourTest(unittest.TestCase):
    def setUp(self):
        self.station = Station(key="TourKey0123456789abcd").__enter__()
        self.addCleanup(self.station.__exit__, None, None, None)
        self.cwd = tempfile.mkdtemp(prefix="readme-tour-")
        self.addCleanup(shutil.rmtree, self.cwd, True)
        self.tour = section("A five-minute tour")

    def prepare(self, text):
        return (text.replace("PASTE-THE-KEY-HERE", self.station.key)
                .replace("127.0.0.1:8080", "127.0.0.1:%d" % self.station.port))

    def test_vlrpc_lines_print_what_the_readme_shows(self):
        sh = blocks(self.tour, "sh")
        run = shell(self.prepare(sh[0]), self.cwd)
        self.assertEqual(run.returncode, 0, run.stderr)
        expected = blocks(self.tour, "text")[1]
        shown = [l for l in expected.splitlines() if l != "..."]
        for line in shown:
            if line.startswith("wrote "):
                self.assertRegex(run.stdout, r"wrote \d+ bytes \(JPEG image 1012x638\) to badge.jpg")
            else:
                self.assertIn(line + "\n", run.stdout)
        with open(os.path.join(self.cwd, "badge.jpg"), "rb") as f:
            self.assertEqual(jpeg_size(f.read()), (1012, 638))
        # vlsim's lines for these calls, as the README shows them.
        for line in blocks(self.tour, "text")[2].splitlines():
            self.assertEqual(self.station.log_line(line.split("(")[0]), line)

    def test_error_and_introspection_lines(self):
        sh = blocks(self.tour, "sh")
        setup = "\n".join(sh[0].splitlines()[:2])
        for line in sh[1].splitlines():
            command, _, comment = line.partition("#")
            run = shell(self.prepare(setup + "\n" + command), self.cwd)
            if comment.strip().startswith("fault "):
                self.assertEqual(run.returncode, 1, line)
                self.assertEqual(run.stderr.strip(), comment.strip())
            else:
                self.assertEqual(run.returncode, 0, line + run.stderr)
                self.assertNotEqual(run.stdout, "")

    def test_batch_and_json_lines(self):
        sh = blocks(self.tour, "sh")
        setup = "\n".join(sh[0].splitlines()[:2])
        run = shell(self.prepare(setup + "\n" + sh[2]), self.cwd)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, blocks(self.tour, "text")[3])

    def test_python_snippet(self):
        (snippet,) = blocks(self.tour, "python")
        printed = []
        here = os.getcwd()
        os.chdir(self.cwd)
        try:
            exec(compile(self.prepare(snippet), "README", "exec"), {"print": printed.append})
        finally:
            os.chdir(here)
        self.assertEqual(printed, [{"Current": "1", "Selected": "25", "Total": "25"}, "O'Connor"])
        with open(os.path.join(self.cwd, "badge.jpg"), "rb") as f:
            self.assertEqual(jpeg_size(f.read()), (1012, 638))


class HostDevelopersTest(unittest.TestCase):
    def setUp(self):
        self.text = section("For host developers")

    def test_minimal_host_commands(self):
        start, calls = blocks(self.text, "sh")
        for _ in range(5):  # should another program take the free port first
            port = free_port()
            command = start.strip().replace("8090", str(port)).replace("build/", BIN.rstrip("/") + "/")
            host = subprocess.Popen(command.split(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True, env=child_env())
            if host.stdout.readline().startswith("minimal_host: listening"):
                break
            host.wait(timeout=START_TIMEOUT)
        try:
            cwd = tempfile.mkdtemp(prefix="readme-host-")
            self.addCleanup(shutil.rmtree, cwd, True)
            lines = calls.replace("8090", str(port)).splitlines()
            run = shell(lines[0], cwd)
            self.assertEqual((run.returncode, run.stdout), (0, "Current   1\nSelected  1\nTotal     1\n"))
            run = shell(lines[1], cwd)
            self.assertEqual((run.returncode, run.stdout), (0, "true\n"))
            self.assertEqual(host.wait(timeout=START_TIMEOUT), 0)
        finally:
            if host.poll() is None:
                host.kill()
                host.wait()
            host.stdout.close()
            host.stderr.close()

    def test_snippets_come_from_built_sources(self):
        (c,) = blocks(self.text, "c")
        source = open(os.path.join(SRC, "examples", "minimal_host", "minimal_host.c")).read()
        assert_in_order(self, code_lines(c, "c"), code_lines(source, "c"), "minimal_host.c")
        cpp = open(os.path.join(SRC, "tests", "readme_toolkit_test.cpp")).read()
        for snippet in blocks(self.text, "cpp"):
            lines = [l for l in code_lines(snippet, "c") if not l.startswith(("#include", "using "))]
            assert_in_order(self, lines, code_lines(cpp, "c"), "readme_toolkit_test.cpp")


if __name__ == "__main__":
    unittest.main(verbosity=2)
