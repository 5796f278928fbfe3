"""A host written in Python: loads the library with ctypes, registers a Python
callback and is called through Python's own xmlrpc.client, the way an
integrator meets the library."""

import ctypes
import os
import socket
import struct
import sys
import threading
import unittest
import xmlrpc.client


def _reexec_with_preload():
    """A sanitized library needs its run-times preloaded into the interpreter."""
    if os.environ.get("VLXMLRPC_SANITIZED") != "1":
        return None
    preload = os.environ.get("VLXMLRPC_PRELOAD", "")
    if not preload:
        return "sanitized build without VLXMLRPC_PRELOAD"
    if os.environ.get("LD_PRELOAD") != preload:
        env = dict(os.environ, LD_PRELOAD=preload)
        os.execve(sys.executable, [sys.executable] + sys.argv, env)
    return None


SKIP_REASON = _reexec_with_preload()
LIB_PATH = os.environ.get("VLXMLRPC_LIB", "")
if not SKIP_REASON and not LIB_PATH:
    SKIP_REASON = "VLXMLRPC_LIB is not set"

KEY = b"PyHostKey0123456789ab"
CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_int32, ctypes.POINTER(ctypes.c_void_p))


class NameValueList(ctypes.Structure):
    _fields_ = [("count", ctypes.c_int32),
                ("names", ctypes.POINTER(ctypes.c_char_p)),
                ("values", ctypes.POINTER(ctypes.c_char_p))]


def load():
    lib = ctypes.CDLL(LIB_PATH)
    lib._getXMLServerStatus.restype = ctypes.c_uint8
    lib._setXMLServerStatus.argtypes = [ctypes.c_uint8]
    lib._getXMLServerPort.restype = ctypes.c_int32
    lib._setXMLServerPort.argtypes = [ctypes.c_int32]
    lib._setXMLAccessKey.argtypes = [ctypes.c_char_p]
    lib._setXMLServerCallBack.argtypes = [CALLBACK]
    lib._createBitmap.restype = ctypes.c_uint32
    lib._createBitmap.argtypes = [ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p,
                                  ctypes.c_void_p, ctypes.c_int32]
    lib._isBitmap.argtypes = [ctypes.c_uint32]
    return lib


class PythonHost:
    """Answers the library's callback from Python objects, keeping every
    answer alive until the next call of the same command."""

    def __init__(self, lib):
        self.lib = lib
        self.answers = {}   # command -> (result, kind, data)
        self.keep = {}      # command -> ctypes objects the slot points into
        self.calls = []     # (command, request pairs or None)
        self.lock = threading.Lock()
        self.inside = {}
        self.most_inside = 0
        self.hold = {}      # command -> threading.Event to wait for
        self.entered = {}   # command -> threading.Event set on entry
        self.callback = CALLBACK(self._answer)

    def _answer(self, command, slot):
        request = None
        if slot[0]:
            nv = ctypes.cast(slot[0], ctypes.POINTER(NameValueList)).contents
            request = [(nv.names[i], nv.values[i]) for i in range(nv.count)]
        with self.lock:
            self.calls.append((command, request))
            self.inside[command] = self.inside.get(command, 0) + 1
            self.most_inside = max(self.most_inside, sum(self.inside.values()))
        if command in self.entered:
            self.entered[command].set()
        if command in self.hold:
            self.hold[command].wait(30)
        with self.lock:
            self.inside[command] -= 1
        result, kind, data = self.answers.get(command, (0, None, None))
        if kind == "list":
            names = (ctypes.c_char_p * len(data))(*[n for n, _ in data])
            values = (ctypes.c_char_p * len(data))(*[v for _, v in data])
            nv = NameValueList(len(data), names, values)
            self.keep[command] = (names, values, nv)
            slot[0] = ctypes.cast(ctypes.pointer(nv), ctypes.c_void_p)
        elif kind in ("int32", "int8", "byte", "bitmap"):
            ctype = {"int32": ctypes.c_int32, "int8": ctypes.c_int8,
                     "byte": ctypes.c_uint8, "bitmap": ctypes.c_uint32}[kind]
            value = ctype(data)
            self.keep[command] = value
            slot[0] = ctypes.cast(ctypes.pointer(value), ctypes.c_void_p)
        return result


def free_port():
    # Asked of a dual-stack socket on every address, since the listener binds
    # [::] with IPv4 mapped: a port free on 127.0.0.1 alone may be taken there.
    with socket.socket(socket.AF_INET6) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


def decode_bmp(data):
    """Width, height, depth and the top-down rows of 0xRRGGBB of a 24-bit BMP."""
    assert data[:2] == b"BM"
    offset, = struct.unpack_from("<I", data, 10)
    info, width, height, planes, bpp = struct.unpack_from("<IiiHH", data, 14)
    assert info == 40 and planes == 1
    stride = (width * bpp + 31) // 32 * 4
    rows = []
    for y in range(height):
        row = data[offset + (height - 1 - y) * stride:]
        rows.append([row[3 * x + 2] << 16 | row[3 * x + 1] << 8 | row[3 * x]
                     for x in range(width)])
    return width, height, bpp, rows


@unittest.skipIf(SKIP_REASON, SKIP_REASON or "")
class PythonHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = load()
        cls.host = PythonHost(cls.lib)
        cls.lib._createXMLServer()
        cls.lib._setXMLServerCallBack(cls.host.callback)
        cls.lib._setXMLAccessKey(KEY)
        for _ in range(10):
            cls.port = free_port()
            cls.lib._setXMLServerPort(cls.port)
            cls.lib._setXMLServerStatus(1)
            if cls.lib._getXMLServerStatus():
                break
        assert cls.lib._getXMLServerStatus(), "could not switch the server on"

    @classmethod
    def tearDownClass(cls):
        cls.lib._closeXMLServer()

    def setUp(self):
        self.host.answers.clear()
        self.host.calls.clear()
        self.host.hold.clear()
        self.host.entered.clear()
        self.host.most_inside = 0
        self.proxies = []

    def tearDown(self):
        for proxy in self.proxies:
            proxy("close")()

    def proxy(self):
        proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % self.port)
        self.proxies.append(proxy)
        return proxy

    def data(self, **members):
        return dict(VLXMLRPCKey=KEY.decode(), **members)

    def test_struct_answers_arrive_as_dicts(self):
        self.host.answers[7] = (0, "list", [(b"Current", b"1"), (b"Selected", b"5"),
                                            (b"", b"empty name"), (b"a&b", b"<x>")])
        self.assertEqual(self.proxy().GetCount(self.data()),
                         {"Current": "1", "Selected": "5", "": "empty name", "a&b": "<x>"})
        self.assertEqual(self.host.calls, [(7, None)])

    def test_scalar_kinds_and_commands(self):
        self.host.answers[1] = (0, "byte", 2)
        self.host.answers[2] = (0, "int8", -1)
        self.host.answers[12] = (0, "int32", 123456)
        self.host.answers[21] = (-1, None, None)
        p = self.proxy()
        self.assertIs(p.IsBusy(self.data()), True)
        self.assertEqual(p.GetLastCommandError(self.data()), -1)
        self.assertEqual(p.GetVLHandle(self.data()), 123456)
        self.assertIs(p.Close(self.data()), True)
        self.assertIs(p.First(self.data()), False)

    def test_faults_carry_their_codes_and_messages(self):
        self.host.answers[20] = (2, None, None)
        p = self.proxy()
        cases = [
            (lambda: p.Close(self.data()), 2, "Database not open"),
            (lambda: p.Close({"VLXMLRPCKey": "wrong"}), 42, "Invalid access key"),
            (lambda: p.Next({}), 42, "Invalid access key"),
            (lambda: p.GetErrorMessage(self.data(ErrorCode="44")), 33, "No such error code found"),
            (lambda: p.IsBusy(5), 999, "Item is not a struct type"),
            (lambda: p.Close(self.data(Count=5)), 999, "Item is not a string type"),
            (lambda: p.NoSuchMethod(self.data()), 999,
             "Requested method was not registered on the server"),
        ]
        for call, code, message in cases:
            with self.subTest(code=code, message=message):
                with self.assertRaises(xmlrpc.client.Fault) as raised:
                    call()
                self.assertEqual(raised.exception.faultCode, code)
                self.assertEqual(raised.exception.faultString, message)
        self.assertEqual([c for c, _ in self.host.calls], [20])

    def test_the_host_reads_the_request_in_its_code_page(self):
        self.proxy().Add(self.data(FirstName="Zo\u00eb", LastName='"M\u00fcller"'))
        self.assertEqual(self.host.calls, [(28, [(b"VLXMLRPCKey", KEY),
                                                 (b"FirstName", b"Zo\xeb"),
                                                 (b"LastName", b"M\xfcller")])])

    def test_get_error_message_and_introspection(self):
        p = self.proxy()
        self.assertEqual(p.GetErrorMessage(self.data(ErrorCode="28")), "Invalid template number")
        methods = p.system.listMethods()
        self.assertEqual(len(methods), 57)
        self.assertEqual(methods[:3], ["GetErrorMessage", "IsBusy", "GetLastCommandError"])
        self.assertEqual(methods[53:], ["Kelvorn", "system.listMethods", "system.methodHelp",
                                        "system.methodSignature"])
        self.assertEqual(p.system.methodSignature("Update"), [["int Update(struct record)"]])
        self.assertTrue(p.system.methodHelp("Update").startswith("This command revises"))
        self.assertEqual(self.host.calls, [])

    def test_images_arrive_as_files(self):
        width, height = 5, 3
        stride = (width * 24 + 31) // 32 * 4
        colours = [[(x * 40) << 16 | (y * 80) << 8 | (x + y) * 20 for x in range(width)]
                   for y in range(height)]
        pixels = bytearray(stride * height)
        for y in range(height):
            for x in range(width):
                c = colours[y][x]
                pixels[y * stride + 3 * x:y * stride + 3 * x + 3] = bytes(
                    [c & 0xFF, (c >> 8) & 0xFF, c >> 16])
        buffer = (ctypes.c_uint8 * len(pixels)).from_buffer(pixels)
        p = self.proxy()
        for command, method in [(15, p.GetBadgeImage), (18, p.GetFingerprintImage)]:
            for image_type in ["bmp", "JPG"]:
                with self.subTest(command=command, image_type=image_type):
                    handle = self.lib._createBitmap(width, height, 24, buffer, None, 0)
                    self.assertNotEqual(handle, 0)
                    self.host.answers[command] = (0, "bitmap", handle)
                    blob = method(self.data(ImageType=image_type))
                    self.assertIsInstance(blob, xmlrpc.client.Binary)
                    self.assertEqual(self.lib._isBitmap(handle), 0)
                    if image_type == "bmp":
                        self.assertEqual(decode_bmp(blob.data), (width, height, 24, colours))
                    else:
                        self.assertEqual(blob.data[:2], b"\xff\xd8")
                        self.assertEqual(blob.data[6:11], b"JFIF\x00")
                        self.assertEqual(blob.data[-2:], b"\xff\xd9")

    def test_the_callback_runs_concurrently_for_different_commands(self):
        release = threading.Event()
        self.host.hold = {21: release, 24: release}
        self.host.entered = {21: threading.Event(), 24: threading.Event()}
        results = {}

        def run(name):
            results[name] = getattr(self.proxy(), name)(self.data())

        threads = [threading.Thread(target=run, args=(n,)) for n in ("First", "Last")]
        for t in threads:
            t.start()
        try:
            self.assertTrue(self.host.entered[21].wait(30))
            self.assertTrue(self.host.entered[24].wait(30))
            self.assertEqual(self.host.most_inside, 2)
        finally:
            release.set()
            for t in threads:
                t.join(60)
        self.assertEqual(results, {"First": True, "Last": True})


if __name__ == "__main__":
    unittest.main(verbosity=2)
