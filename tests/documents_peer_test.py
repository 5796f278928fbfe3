"""The documents the example program writes are read by Python's standard
XML-RPC reader as the same call and the same response."""
import os
import subprocess
import unittest
import xmlrpc.client


class DocumentsReadByPeer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        exe = os.path.join(os.environ["VLXMLRPC_BIN"], "examples", "documents", "documents_example")
        out = subprocess.run([exe], check=True, capture_output=True, timeout=60).stdout
        text = out.decode("latin-1")
        start = text.index('<?xml', 1)
        cls.request, cls.response = text[:start], text[start:]

    def test_lines_end_in_crlf(self):
        for doc in (self.request, self.response):
            self.assertNotIn("\n", doc.replace("\r\n", ""))
            self.assertTrue(doc.endswith("\r\n\r\n"))

    def test_call(self):
        params, method = xmlrpc.client.loads(self.request)
        self.assertEqual(method, "GetRecord")
        self.assertEqual(params, ({"VLXMLRPCKey": "my-access-key", "Index": 3},))

    def test_response(self):
        (record,), method = xmlrpc.client.loads(self.response)
        self.assertIsNone(method)
        self.assertEqual(record["Name"], "Ada & Charles <Analytical Engines>")
        self.assertEqual(record["Badge"], "1815-1852")
        n, x, flag, when, blob = record["Extras"]
        self.assertEqual((n, x, flag), (7, 2.5, True))
        self.assertEqual(when.value, "19980717T14:08:55")
        self.assertEqual(blob.data, b"badge bytes")


if __name__ == "__main__":
    unittest.main(verbosity=2)
