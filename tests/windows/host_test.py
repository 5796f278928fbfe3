"""vlxmlrpc.dll under Wine, driven from Linux with Python's xmlrpc.client.

The Windows test host (win_test_host.exe) loads the DLL by name, registers
its cdecl callback and serves on a loopback port; its standard input takes
the host's own calls (create, close, on, off, port, key). The Linux build of
the library, loaded with ctypes, answers the same introspection calls and
encodes the same JPEG picture, so both builds are compared side by side.

Environment: VLX_WIN_HOST, VLX_WIN_DLL, VLX_WIN_MINIMAL_HOST, VLX_WIN_CLIENT (Windows
paths are derived), VLX_LINUX_LIB (libvlxmlrpc.so), VLX_JPEG_TO_RGB (the
Linux decoder helper), WINE (default "wine")."""

import base64
import ctypes
import os
import queue
import socket
import struct
import subprocess
import threading
import time
import unittest
import xmlrpc.client
import xmlrpc.server

WINE = os.environ.get("WINE", "wine")
HOST = os.environ["VLX_WIN_HOST"]
DLL = os.environ["VLX_WIN_DLL"]
MINIMAL_HOST = os.environ["VLX_WIN_MINIMAL_HOST"]
LINUX_LIB = os.environ["VLX_LINUX_LIB"]
JPEG_TO_RGB = os.environ["VLX_JPEG_TO_RGB"]
CLIENT = os.environ["VLX_WIN_CLIENT"]

KEY = "WineHostKey0123456789"
DEFAULT_KEY_PROBE = "not-the-default-key"


def free_port():
    # Asked of a dual-stack socket on every address, since the listener binds
    # [::] with IPv4 mapped: a port free on 127.0.0.1 alone may be taken there.
    with socket.socket(socket.AF_INET6) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def proxy(port):
    return xmlrpc.client.ServerProxy("http://127.0.0.1:%d/" % port)


def wait_for_port(port, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise AssertionError("nothing listens on port %d" % port)


class WinHost:
    """The Windows test host under Wine, with its command channel."""

    def __init__(self, port):
        self.port = port
        self.proc = subprocess.Popen(
            [WINE, HOST, windows_path(DLL), str(port), KEY],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.first = self.reply(60)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def reply(self, timeout=30):
        line = self.lines.get(timeout=timeout)
        if line is None:
            raise AssertionError("the host ended (exit %s)" % self.proc.wait())
        return dict(item.split("=") for item in line.split()[1:])

    def command(self, text, timeout=30):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.reply(timeout)

    def quit(self):
        """Ends the host, which closes the server first; True when it ended
        by itself with exit code 0 (a close that hangs is killed)."""
        if self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                return False
        return self.proc.returncode == 0


# ---- the Linux build, for comparison

CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_int32, ctypes.POINTER(ctypes.c_void_p))


class LinuxServer:
    def __init__(self):
        self.lib = ctypes.CDLL(LINUX_LIB)
        lib = self.lib
        lib._setXMLServerStatus.argtypes = [ctypes.c_uint8]
        lib._setXMLServerPort.argtypes = [ctypes.c_int32]
        lib._setXMLAccessKey.argtypes = [ctypes.c_char_p]
        lib._setXMLServerCallBack.argtypes = [CALLBACK]
        lib._getXMLServerStatus.restype = ctypes.c_uint8
        lib._createBitmap.restype = ctypes.c_uint32
        lib._createBitmap.argtypes = [ctypes.c_int32, ctypes.c_int32, ctypes.c_int32,
                                      ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32]
        self.bitmap = ctypes.c_uint32(0)
        self.callback = CALLBACK(self._answer)
        lib._createXMLServer()
        lib._setXMLServerCallBack(self.callback)
        lib._setXMLAccessKey(KEY.encode())
        # A free port can be taken by someone else before it is bound again.
        for _ in range(5):
            self.port = free_port()
            lib._setXMLServerPort(self.port)
            lib._setXMLServerStatus(1)
            if lib._getXMLServerStatus() == 1:
                break
        assert lib._getXMLServerStatus() == 1, "the Linux build does not listen"

    def _answer(self, command, slot):
        slot[0] = ctypes.cast(ctypes.pointer(self.bitmap), ctypes.c_void_p)
        return 0

    def smooth_jpeg(self):
        """The host's gradient (draw_smooth) as the Linux build encodes it."""
        rows = b"".join(smooth_row(y) for y in range(SMOOTH_H))
        self.bitmap.value = self.lib._createBitmap(SMOOTH_W, SMOOTH_H, 24, rows, None, 0)
        assert self.bitmap.value != 0
        return proxy(self.port).GetPhotoImage(
            {"VLXMLRPCKey": KEY, "ImageType": "jpg"}).data

    def close(self):
        self.lib._closeXMLServer()


# ---- what the host draws (win_test_host.c: pattern_byte, pattern_colour,
# draw_smooth, draw_compatible)

PATTERN_W, PATTERN_H = 13, 7
SMOOTH_W, SMOOTH_H = 64, 48
DDB_LEFT, DDB_RIGHT = (200, 10, 30), (20, 150, 240)


def pattern_row(depth, y):
    """Row y (0 = top) as the BMP must hold it: the drawn bytes with the
    padding, the bits past the last pixel, the fourth byte of 32-bit pixels
    and the top bit of 16-bit words cleared."""
    stride = (PATTERN_W * depth + 31) // 32 * 4
    row = bytearray((y * 31 + i * 7 + depth * 3) & 0xFF for i in range(stride))
    bits = PATTERN_W * depth
    used = (bits + 7) // 8
    if bits % 8:
        row[used - 1] &= (0xFF00 >> (bits % 8)) & 0xFF
    for i in range(used, stride):
        row[i] = 0
    if depth == 32:
        for x in range(PATTERN_W):
            row[4 * x + 3] = 0
    if depth == 16:
        for x in range(PATTERN_W):
            row[2 * x + 1] &= 0x7F
    return bytes(row)


def pattern_palette(depth):
    return [((k * 13 + 5) & 0xFF, (k * 91) & 0xFF, (k * 37 + depth) & 0xFF, 0)
            for k in range(1 << depth)]  # B, G, R, 0 as the file stores them


def smooth_row(y):
    row = bytearray()
    for x in range(SMOOTH_W):
        row += bytes((128, (y * 5) & 0xFF, (x * 4) & 0xFF))
    return bytes(row)


def parse_bmp(data):
    assert data[:2] == b"BM", data[:16]
    size, _, offset = struct.unpack_from("<IIII", data, 2)[:3]
    (info, width, height, planes, bpp, compression, image_size, _, _,
     used, _) = struct.unpack_from("<IiiHHIIiiII", data, 14)
    assert size == len(data) and info == 40 and planes == 1 and compression == 0
    colours = 1 << bpp if bpp <= 8 else 0
    palette = [tuple(data[54 + 4 * k:58 + 4 * k]) for k in range(colours)]
    stride = (width * bpp + 31) // 32 * 4
    assert offset == 54 + 4 * colours and len(data) == offset + stride * abs(height)
    rows = [data[offset + i * stride:offset + (i + 1) * stride] for i in range(abs(height))]
    if height > 0:
        rows.reverse()  # bottom-up in the file
    return width, abs(height), bpp, palette, rows


def decode_jpeg(data):
    out = subprocess.run([JPEG_TO_RGB], input=data, capture_output=True, check=True).stdout
    head, _, pixels = out.partition(b"\n")
    width, height = map(int, head.split())
    return width, height, pixels


def pixel_of(bpp, row, x):
    """The colour (R, G, B) of pixel x in a row at 24 or 32 bits."""
    n = bpp // 8
    b, g, r = row[n * x:n * x + 3]
    return r, g, b


class WindowsHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.linux = LinuxServer()
        for _ in range(5):
            cls.port = free_port()
            cls.host = WinHost(cls.port)
            if cls.host.first["status"] == "1":
                break
            cls.host.quit()
        assert cls.host.first["status"] == "1", "the Windows host does not listen"
        wait_for_port(cls.port)
        cls.rpc = proxy(cls.port)

    @classmethod
    def tearDownClass(cls):
        ended = cls.host.quit()
        cls.linux.close()
        # Closing after every kind of call must not hang.
        assert ended, "the host did not close the server and end within 20 s"

    def key(self, **members):
        return dict(members, VLXMLRPCKey=KEY)

    def status(self):
        return {k: int(v) for k, v in self.rpc.GetStatus(self.key()).items()}

    def assertFault(self, code, call, message=None):
        with self.assertRaises(xmlrpc.client.Fault) as caught:
            call()
        self.assertEqual(caught.exception.faultCode, code)
        if message is not None:
            self.assertEqual(caught.exception.faultString, message)
        return caught.exception

    def test_every_result_kind(self):
        rpc = self.rpc
        self.assertEqual(rpc.GetCount(self.key()), {"Current": "3", "Selected": "1", "Total": "42"})
        self.assertIs(rpc.IsBusy(self.key()), True)
        self.assertEqual(rpc.GetLastCommandError(self.key()), -5)
        self.assertEqual(rpc.GetVLHandle(self.key()), 123456789)
        self.assertIs(rpc.First(self.key()), True)
        linux = proxy(self.linux.port)
        for code in ("0", "5", "43"):
            self.assertEqual(rpc.GetErrorMessage(self.key(ErrorCode=code)),
                             linux.GetErrorMessage(self.key(ErrorCode=code)))

    def test_faults(self):
        rpc = self.rpc
        self.assertFault(42, lambda: rpc.GetCount({"VLXMLRPCKey": KEY.lower()}))
        self.assertFault(42, lambda: rpc.GetCount({}))
        self.assertFault(33, lambda: rpc.GetErrorMessage(self.key(ErrorCode="44")),
                         "No such error code found")
        self.assertFault(999, lambda: rpc.NoSuchMethod(self.key()))
        # A host error carries the message of the error table, as on Linux.
        message = proxy(self.linux.port).GetErrorMessage(self.key(ErrorCode="7"))
        self.assertFault(7, lambda: rpc.Next(self.key()), message)

    def test_introspection_matches_the_linux_build(self):
        linux = proxy(self.linux.port)
        names = self.rpc.system.listMethods()
        self.assertEqual(names, linux.system.listMethods())
        self.assertEqual(len([n for n in names if not n.startswith("system.")]), 54)
        for name in names:
            with self.subTest(name=name):
                self.assertEqual(self.rpc.system.methodHelp(name), linux.system.methodHelp(name))
                self.assertEqual(self.rpc.system.methodSignature(name),
                                 linux.system.methodSignature(name))

    def test_bmp_of_dib_sections_at_every_depth(self):
        methods = ["GetBadgeImage", "GetPhotoImage", "GetSignatureImage", "GetFingerprintImage"]
        for i, depth in enumerate((1, 4, 8, 16, 24, 32)):
            method = methods[i % 4]
            with self.subTest(depth=depth, method=method):
                before = self.status()
                data = getattr(self.rpc, method)(self.key(ImageIndex=str(depth))).data
                width, height, bpp, palette, rows = parse_bmp(data)
                self.assertEqual((width, height, bpp), (PATTERN_W, PATTERN_H, depth))
                if depth <= 8:
                    self.assertEqual(palette, pattern_palette(depth))
                for y in range(PATTERN_H):
                    self.assertEqual(rows[y], pattern_row(depth, y), "row %d" % y)
                after = self.status()
                self.assertEqual(after["Given"], before["Given"] + 1)
                self.assertEqual(after["Live"], 0, "the DLL deleted the handle")

    def test_bmp_of_a_compatible_bitmap_at_screen_depth(self):
        for image_type in ("bmp", "BMP", "jpeg", ""):
            with self.subTest(image_type=image_type):
                data = self.rpc.GetBadgeImage(self.key(ImageIndex="ddb", ImageType=image_type)).data
                width, height, bpp, _, rows = parse_bmp(data)
                self.assertEqual((width, height), (16, 8))
                self.assertEqual(bpp, self.status()["ScreenDepth"])
                self.assertIn(bpp, (24, 32))
                for row in rows:
                    for x in range(16):
                        self.assertEqual(pixel_of(bpp, row, x), DDB_LEFT if x < 8 else DDB_RIGHT)
                self.assertEqual(self.status()["Live"], 0)

    def test_jpeg(self):
        linux_file = self.linux.smooth_jpeg()
        linux_jpeg = decode_jpeg(linux_file)
        for image_type, method in (("jpg", "GetPhotoImage"), ("JPG", "GetFingerprintImage"),
                                   ("jPg", "GetSignatureImage")):
            with self.subTest(image_type=image_type):
                data = getattr(self.rpc, method)(self.key(ImageIndex="smooth",
                                                          ImageType=image_type)).data
                self.assertEqual(data[:2], b"\xff\xd8")
                width, height, pixels = decode_jpeg(data)
                self.assertEqual((width, height), (SMOOTH_W, SMOOTH_H))
                drawn = b"".join(bytes(reversed(smooth_row(y)[3 * x:3 * x + 3]))
                                 for y in range(SMOOTH_H) for x in range(SMOOTH_W))
                worst = max(abs(a - b) for a, b in zip(pixels, drawn))
                self.assertLessEqual(worst, 12, "decoded vs drawn")
                # The same encoder, settings and SIMD code as the Linux build:
                # the very same file.
                self.assertEqual(data, linux_file, "the Linux build's JPEG")
                self.assertEqual(self.status()["Live"], 0)
        data = self.rpc.GetBadgeImage(self.key(ImageIndex="ddb", ImageType="jpg")).data
        width, height, pixels = decode_jpeg(data)
        self.assertEqual((width, height), (16, 8))
        # Away from the edge between the halves the colours come back closely.
        for y in range(8):
            for x, want in ((1, DDB_LEFT), (14, DDB_RIGHT)):
                got = pixels[3 * (y * 16 + x):3 * (y * 16 + x) + 3]
                self.assertLessEqual(max(abs(a - b) for a, b in zip(got, want)), 12, (x, y))

    def test_a_handle_that_is_no_bitmap_is_refused_and_left_alone(self):
        before = self.status()
        self.assertFault(999, lambda: self.rpc.GetPhotoImage(self.key(ImageIndex="brush")),
                         "Invalid bitmap handle")
        self.assertEqual(self.status()["ForeignLive"], 1, "the brush was not deleted")
        self.assertEqual(self.status()["Given"], before["Given"])


    def test_a_bitmap_still_selected_into_a_device_context_is_refused_and_left_alone(self):
        message = "Bitmap is still selected into a device context"
        for i in range(200):
            self.assertFault(999, lambda: self.rpc.GetBadgeImage(self.key(ImageIndex="selected")),
                             message)
        status = self.status()
        self.assertEqual(status["Selected"], 200)
        self.assertEqual(status["SelectedLive"], 200, "each handle is still alive")
        self.assertEqual(status["SelectedUsable"], 200, "each can still be drawn into")
        # Selected out of its device context, the same bitmap is read and deleted.
        data = self.rpc.GetBadgeImage(self.key(ImageIndex="deselected")).data
        width, height, bpp, _, rows = parse_bmp(data)
        self.assertEqual((width, height, bpp), (PATTERN_W, PATTERN_H, 24))
        for y in range(PATTERN_H):
            want = bytearray(pattern_row(24, y))
            if y == 2:
                # The pixel (3, 2) that the status check drew: RGB(199, 77, 200).
                want[9:12] = bytes((200, 77, 199))
            self.assertEqual(rows[y], bytes(want), "row %d" % y)
        status = self.status()
        self.assertEqual(status["DeselectedLive"], 0, "the DLL deleted it")
        self.assertEqual((status["Selected"], status["SelectedLive"], status["SelectedUsable"]),
                         (199, 199, 199))


class WindowsLifecycleTest(unittest.TestCase):
    """The host's own calls while remote calls run: switching off and on,
    closing while a call is in the callback, creating anew."""

    def test_close_while_a_call_runs_then_create_and_switch(self):
        port = free_port()
        host = WinHost(port)
        try:
            self.assertEqual(host.first, {"server": "1", "status": "1", "port": str(port)})
            wait_for_port(port)
            rpc = proxy(port)
            key = {"VLXMLRPCKey": KEY}

            # off and on: the listener goes and comes back on the same port.
            self.assertEqual(host.command("off")["status"], "0")
            with self.assertRaises(OSError):
                proxy(port).GetCount(key)
            self.assertEqual(host.command("on")["status"], "1")
            self.assertEqual(rpc.GetCount(key)["Total"], "42")

            # close while GetFields sleeps 1.5 s in the callback: the close
            # waits for it, and the call gets its whole answer.
            answer = {}

            def slow_call():
                try:
                    answer["fields"] = proxy(port).GetFields(key)
                except Exception as e:  # reported below
                    answer["error"] = e

            caller = threading.Thread(target=slow_call)
            caller.start()
            time.sleep(0.5)
            started = time.time()
            self.assertEqual(host.command("close"), {"server": "0", "status": "0", "port": "-1"})
            waited = time.time() - started
            caller.join(10)
            self.assertNotIn("error", answer)
            self.assertEqual(answer["fields"]["Datakey"], "D0001")
            self.assertGreater(waited, 0.5, "close returned before the running call ended")
            with self.assertRaises(OSError):
                proxy(port).GetCount(key)
            # Without a server the exports do nothing.
            self.assertEqual(host.command("on"), {"server": "0", "status": "0", "port": "-1"})

            # create anew: defaults again (port 8080, not listening, the
            # default key), while the callback registered before stays.
            self.assertEqual(host.command("create"), {"server": "1", "status": "0", "port": "8080"})
            port2 = free_port()
            host.command("port %d" % port2)
            self.assertEqual(host.command("on"), {"server": "1", "status": "1", "port": str(port2)})
            wait_for_port(port2)
            with self.assertRaises(xmlrpc.client.Fault) as caught:
                proxy(port2).GetCount(key)
            self.assertEqual(caught.exception.faultCode, 42)
            host.command("key " + KEY)
            self.assertEqual(proxy(port2).GetCount(key)["Total"], "42")
        finally:
            ended = host.quit()
        self.assertTrue(ended, "the host did not close the server and end within 20 s")


class MinimalHostTest(unittest.TestCase):
    def test_minimal_host_serves_and_exits(self):
        port = free_port()
        # Linked with the DLL's import library: Wine finds the DLL on its path.
        env = dict(os.environ, WINEPATH=windows_path(os.path.dirname(DLL)))
        proc = subprocess.Popen([WINE, MINIMAL_HOST, str(port), "WineKey"],
                                stdout=subprocess.PIPE, text=True, env=env)
        try:
            self.assertEqual(proc.stdout.readline().strip(),
                             "minimal_host: listening on port %d" % port)
            wait_for_port(port)
            rpc = proxy(port)
            key = {"VLXMLRPCKey": "WineKey"}
            self.assertEqual(rpc.GetCount(key), {"Current": "1", "Selected": "1", "Total": "1"})
            self.assertEqual(rpc.GetCurrent(key)["FirstName"], "Ada")
            self.assertIs(rpc.IsBusy(key), False)
            with self.assertRaises(xmlrpc.client.Fault) as caught:
                rpc.First(key)
            self.assertEqual(caught.exception.faultCode, 43)
            self.assertIs(rpc.Exit(key), True)
            self.assertEqual(proc.wait(30), 0)
            self.assertEqual(proc.stdout.readline().strip(), "minimal_host: stopped")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


class WindowsClientTest(unittest.TestCase):
    """The toolkit's client inside Wine (client_call.exe) against Python's
    server on the Linux side."""

    def test_calls_and_a_fault_reach_a_python_server(self):
        server = xmlrpc.server.SimpleXMLRPCServer(("127.0.0.1", 0), logRequests=False,
                                                  allow_none=False)
        seen = []

        def echo(record):
            seen.append(sorted(record))
            return record

        def fail(code):
            raise xmlrpc.client.Fault(code, "seven <&>")

        server.register_function(sum, "sum")
        server.register_function(echo, "echo")
        server.register_function(fail, "fail")
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            run = subprocess.run([WINE, CLIENT, str(server.server_address[1])],
                                 stdout=subprocess.PIPE, text=True, timeout=60)
        finally:
            server.shutdown()
            server.server_close()
        self.assertEqual(run.stdout.splitlines(),
                         ["sum 5050", 'echo a<b>&"c" 2.5 1 200000', "fail 1 7 seven <&>"])
        self.assertEqual(run.returncode, 0)
        self.assertEqual(seen, [["flag", "float", "large", "text"]])


if __name__ == "__main__":
    unittest.main()
