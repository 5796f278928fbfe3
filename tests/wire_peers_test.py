"""Wire text between our server (vlx_echo_server) and the clients that
integrators use: Python's xmlrpc.client, Perl's RPC::XML and Ruby's xmlrpc.

Non-ASCII text, empty values, markup characters and the extreme doubles go to
the echo handler and must come back as sent; raw documents check what no
client library shows: the bytes of the answer, CDATA sections (which Node's
client sends) and a US-ASCII declaration over UTF-8 text (which Perl sends).
"""
import http.client
import json
import os
import random
import struct
import subprocess
import sys
import unittest
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rpc_server_interop_test import EchoServer  # noqa: E402

TEXT = "Jos\u00e9 M\u00fcller \u20ac \u0152 \u0081\u009d"

PERL = r"""
use strict; use warnings; use utf8;
use RPC::XML; use RPC::XML::Client; use JSON::PP;
my $c = RPC::XML::Client->new($ARGV[0]);
my @out;
for my $v (RPC::XML::string->new("Jos\x{e9} M\x{fc}ller \x{20ac} \x{152} \x{81}\x{9d}"),
           RPC::XML::string->new(""), RPC::XML::string->new("R&D <lead>"),
           RPC::XML::double->new(3.141592653589793), RPC::XML::double->new(1.7976931348623157e308),
           RPC::XML::base64->new(""),
           RPC::XML::struct->new(a => RPC::XML::string->new(""), b => RPC::XML::array->new())) {
  my $r = $c->send_request('echo', $v);
  die "error: $r\n" unless ref $r;
  die "fault: " . $r->value->{faultString} . "\n" if $r->is_fault;
  push @out, $r->value;
}
binmode STDOUT;
print JSON::PP->new->ascii->canonical->encode(\@out), "\n";
"""

RUBY = r"""
require 'xmlrpc/client'
require 'json'
c = XMLRPC::Client.new2(ARGV[0])
sent = ["Jos\u00e9 M\u00fcller \u20ac \u0152 \u0081\u009d", "", "R&D <lead>", 3.141592653589793,
        1.7976931348623157e308, 2.2250738585072014e-308, XMLRPC::Base64.new(""),
        {"a" => "", "b" => []}]
out = sent.map { |v|
  r = c.call('echo', v)
  r.is_a?(XMLRPC::Base64) ? r.decoded : r
}
puts JSON.generate(out, ascii_only: true)
"""

EXPECTED = [TEXT, "", "R&D <lead>", 3.141592653589793, 1.7976931348623157e308,
            2.2250738585072014e-308, "", {"a": "", "b": []}]


class WirePeersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = EchoServer().__enter__()
        cls.url = "http://127.0.0.1:%d/RPC2" % cls.server.port

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def post(self, body):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        try:
            conn.request("POST", "/RPC2", body, {"Content-Type": "text/xml"})
            answer = conn.getresponse()
            self.assertEqual(answer.status, 200)
            return answer.read()
        finally:
            conn.close()

    def check(self, got, expected=EXPECTED):
        self.assertEqual(len(got), len(expected))
        for g, e in zip(got, expected):
            if isinstance(e, float):
                self.assertEqual(float(g), e)  # Perl hands doubles over as their text
            else:
                self.assertEqual(g, e)

    def run_peer(self, command, script):
        done = subprocess.run(command + [script, self.url], capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        return json.loads(done.stdout)

    def test_python_client(self):
        p = xmlrpc.client.ServerProxy(self.url)
        got = [p.echo(v) for v in [TEXT, "", "R&D <lead>", 3.141592653589793,
                                   1.7976931348623157e308, 2.2250738585072014e-308,
                                   xmlrpc.client.Binary(b""), {"a": "", "b": []}]]
        got[6] = got[6].data.decode()
        self.check(got)
        # Several parameters come back as one array value.
        self.assertEqual(p.echo(TEXT, 1), [TEXT, 1])

    def test_perl_client(self):
        # RPC::XML writes doubles with 20 decimals: the smallest normal one
        # would leave it as 0.0, so it is not sent.
        self.check(self.run_peer(["perl", "-e"], PERL), EXPECTED[:5] + EXPECTED[6:])

    def test_ruby_client(self):
        self.check(self.run_peer(["ruby", "-e"], RUBY))

    def test_random_doubles_come_back_exactly(self):
        rng = random.Random(1252)
        values = []
        while len(values) < 2000:
            v = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
            if v == v and abs(v) != float("inf"):
                values.append(v)
        values += [5e-324, -5e-324, 2.2250738585072014e-308, 1.7976931348623157e308]
        got = xmlrpc.client.ServerProxy(self.url).echo(values)
        self.assertEqual([v.hex() for v in got], [v.hex() for v in values])

    def test_answers_are_utf8_under_the_plain_declaration(self):
        body = xmlrpc.client.dumps((TEXT,), "echo").encode("utf-8")
        answer = self.post(body)
        self.assertTrue(answer.startswith(b'<?xml version="1.0"?>\r\n'), answer[:40])
        self.assertIn("<string>%s</string>" % TEXT, answer.decode("utf-8"))

    def test_documents_as_other_clients_send_them(self):
        cases = [
            # Node's client wraps text holding < or & in CDATA.
            ("<methodCall><methodName>echo</methodName><params><param><value><string>"
             "<![CDATA[EmployeeNumber < 100300 & R&D]]></string></value></param></params>"
             "</methodCall>", "EmployeeNumber < 100300 & R&D"),
            ("<methodCall><methodName>echo</methodName><params><param><value>a<![CDATA[<b>]]>c"
             "</value></param></params></methodCall>", "a<b>c"),
            # Perl's RPC::XML declares US-ASCII and sends UTF-8.
            ('<?xml version="1.0" encoding="us-ascii"?><methodCall><methodName>echo</methodName>'
             "<params><param><value><string>" + TEXT + "</string></value></param></params>"
             "</methodCall>", TEXT),
            # A numeric reference beyond Latin-1 that Windows-1252 holds.
            ("<methodCall><methodName>echo</methodName><params><param><value>&#x20AC;&#233;"
             "</value></param></params></methodCall>", "\u20ac\u00e9"),
        ]
        for body, expected in cases:
            with self.subTest(body=body[:60]):
                answer = xmlrpc.client.loads(self.post(body.encode("utf-8")))[0]
                self.assertEqual(answer, (expected,))

    def test_base64_text_cannot_carry_markup(self):
        body = ("<methodCall><methodName>echo</methodName><params><param><value><base64>"
                "aGk=&lt;/base64&gt;&lt;/value&gt;&lt;/param&gt;&lt;param&gt;&lt;value&gt;x"
                "</base64></value></param></params></methodCall>")
        answer = xmlrpc.client.loads(self.post(body.encode()))[0]
        self.assertEqual(len(answer), 1)
        self.assertIsInstance(answer[0], xmlrpc.client.Binary)
        self.assertEqual(answer[0].data, b"hi")


if __name__ == "__main__":
    unittest.main()
