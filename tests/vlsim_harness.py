"""Starts vlsim on a free port with a fresh data folder, for the vlsim tests.

The station is a real process loading the real libvlxmlrpc.so; calls go over
loopback HTTP with Python's standard XML-RPC client. Every wait is bounded.
"""
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import xmlrpc.client

BIN = os.environ.get("VLXMLRPC_BIN", os.path.join(os.path.dirname(__file__), "..", "build"))
LIB = os.environ.get("VLXMLRPC_LIB", os.path.join(BIN, "libvlxmlrpc.so"))
VLSIM = os.path.join(BIN, "tools", "vlsim", "vlsim")
VLRPC = os.path.join(BIN, "tools", "vlrpc", "vlrpc")
KEY = "Sim4Tests0123456789ab"
START_TIMEOUT = 60  # seconds: generous for sanitizer builds


def child_env():
    env = dict(os.environ)
    # vlsim is a program of its own build; it needs no preloaded run-times.
    env.pop("LD_PRELOAD", None)
    return env


class Station:
    """One running vlsim. Use as a context manager; it always ends the process."""

    def __init__(self, *extra, key=KEY, dialog_ms=600000):
        self.data = tempfile.mkdtemp(prefix="vlsim-test-")
        args = [VLSIM, "--lib", LIB, "--port", "0", "--data", self.data,
                "--dialog-ms", str(dialog_ms)]
        if key is not None:
            args += ["--key", key]
        args += list(extra)
        self.key = key
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=child_env(), text=True, errors="replace")
        self.lines = queue.Queue()
        self.output = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.port = None
        self.banner = []
        deadline = time.monotonic() + START_TIMEOUT
        while self.port is None:
            line = self.next_line(deadline - time.monotonic())
            self.banner.append(line)
            if line.startswith("vlsim: listening on"):
                self.port = int(line.rsplit("port ", 1)[1].rstrip(")"))
        # The banner ends with the line about stopping.
        while not self.banner[-1].startswith("vlsim: Ctrl-C"):
            self.banner.append(self.next_line(deadline - time.monotonic()))
        if key is None:
            for line in self.banner:
                if line.startswith("vlsim: access key "):
                    self.key = line.split()[3]
        self.url = "http://127.0.0.1:%d/" % self.port
        self.proxy = xmlrpc.client.ServerProxy(self.url)

    def _read(self):
        for line in self.process.stdout:
            self.output.append(line.rstrip("\n"))
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next_line(self, timeout=START_TIMEOUT):
        try:
            line = self.lines.get(timeout=max(timeout, 0.1))
        except queue.Empty:
            raise AssertionError("vlsim printed nothing for %.0f s" % timeout)
        if line is None:
            raise AssertionError("vlsim ended: %s" % self.process.stderr.read())
        return line

    def call(self, method, **members):
        """Calls method with the key and the members; returns the result."""
        params = {"VLXMLRPCKey": self.key}
        params.update(members)
        return getattr(self.proxy, method)(params)

    def fault(self, method, **members):
        """Calls method and returns (faultCode, faultString); fails if no fault."""
        try:
            result = self.call(method, **members)
        except xmlrpc.client.Fault as f:
            return f.faultCode, f.faultString
        raise AssertionError("%s(%r) answered %r, expected a fault" % (method, members, result))

    def log_line(self, method):
        """The next line vlsim printed for a call of method (other lines skipped)."""
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            line = self.next_line(deadline - time.monotonic())
            if line.startswith(method + "("):
                return line

    def wait_until(self, predicate, what, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for " + what)
            time.sleep(0.02)

    def close_dialog(self):
        self.process.send_signal(signal.SIGUSR1)

    def wait(self, timeout=START_TIMEOUT):
        return self.process.wait(timeout=timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        """Stops vlsim (SIGTERM: a clean shutdown) and fails unless it ended with
        status 0 and printed nothing on standard error."""
        hung = False
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=START_TIMEOUT)
            except subprocess.TimeoutExpired:
                hung = True
                self.process.kill()
                self.process.wait()
        errors = self.process.stderr.read()
        self.reader.join(timeout=START_TIMEOUT)  # it ends with the process's output
        self.process.stdout.close()
        self.process.stderr.close()
        shutil.rmtree(self.data, ignore_errors=True)
        if exc[0] is None:
            if hung:
                raise AssertionError("vlsim did not stop on SIGTERM")
            if self.process.returncode != 0 or errors:
                raise AssertionError("vlsim ended with status %d: %s" % (self.process.returncode, errors))
        return False


def bmp_header(data):
    """(width, height, bits per pixel) of a BMP file; raises on anything else."""
    if data[:2] != b"BM" or len(data) < 54:
        raise AssertionError("not a BMP file: %r" % data[:8])
    width = int.from_bytes(data[18:22], "little", signed=True)
    height = int.from_bytes(data[22:26], "little", signed=True)
    bits = int.from_bytes(data[28:30], "little")
    return width, abs(height), bits


def jpeg_size(data):
    """(width, height) from a JPEG's start-of-frame; raises when there is none."""
    if data[:2] != b"\xff\xd8":
        raise AssertionError("not a JPEG file: %r" % data[:8])
    at = 2
    while at + 9 < len(data):
        if data[at] != 0xFF:
            raise AssertionError("bad JPEG marker at %d" % at)
        marker = data[at + 1]
        length = int.from_bytes(data[at + 2:at + 4], "big")
        if marker in (0xC0, 0xC1, 0xC2):
            return (int.from_bytes(data[at + 7:at + 9], "big"),
                    int.from_bytes(data[at + 5:at + 7], "big"))
        at += 2 + length
    raise AssertionError("JPEG without a frame header")
