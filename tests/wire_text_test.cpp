// Text on the wire: every byte value through our writers and both parsers,
// doubles that read back exactly, and our client against the servers of
// Perl's RPC::XML, Ruby's xmlrpc and Python's xmlrpc.server.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/TextCodec.h"
#include "support/client_support.h"
#include "support/parse_values.h"
#include "xmlrpc/XmlRpcClient.h"
#include "xmlrpc/XmlRpcClientParser.h"
#include "xmlrpc/XmlRpcServerParser.h"

// Sends text and doubles through the request and response writers and compares what comes back,
// first in memory and then over loopback connections to peer servers. The in-memory tests build a
// TRpcFunction, take its XML and give it to TRpcServerParser or TRpcClientParser. For the peers,
// TPeerServer starts an interpreter on one of the scripts below and waits for the port it prints.
// Echo can call only after that, and the server object has to outlive the calls. environ gives the
// child the test's own environment.
extern char** environ;

namespace vlx {
namespace {

// 259 bytes: 01 to FF in order, then a zero byte and "end". The tail is there so that text cut at
// the zero byte compares unequal.
std::string AllBytes() {
    std::string s;
    for (int b = 1; b < 256; ++b) s += static_cast<char>(b);
    return s + '\0' + "end";
}

// Every byte of 80 or above in the text starts a valid UTF-8 sequence.
bool IsUtf8(std::string_view text) {
    const char* p = text.data();
    const char* const e = p + text.size();
    // FindNonAscii skips to the next byte of 80 or above, or to e when there is none, so pure
    // ASCII and empty text pass without decoding.
    while ((p = FindNonAscii(p, e)) < e) {
        uint32_t cp = 0;
        const size_t len = DecodeUtf8(p, e, cp);
        // A length of 0 marks an invalid sequence. Going on with it would leave p where it is and
        // loop forever.
        if (len == 0) return false;
        p += len;
    }
    return true;
}

TEST(WireText, EveryByteValueSurvivesOurWritersAndParsers) {
    const std::string all = AllBytes();
    IRpcFunctionRef call(new TRpcFunction);
    call->SetObjectMethod(all);
    IRpcStructRef s(new TRpcStruct);
    // The same text is used as member name and as value, because both have to be escaped and
    // decoded.
    s->AddItem(all, all);
    call->AddItem(s);
    call->AddItem(all);
    const std::string request = call->GetRequestXML();
    EXPECT_TRUE(IsUtf8(request));
    // XML has no place for a raw zero byte, so the one in the text must travel in a written form
    // that the parsers turn back.
    EXPECT_EQ(request.find('\0'), std::string::npos);

    TRpcServerParser server;
    server.Parse(request);
    const auto params = server.GetParameters();
    EXPECT_EQ(server.GetMethodName(), all);
    ASSERT_EQ(params->Count(), 2);
    const IRpcStructRef got = params->Items(0)->GetAsStruct();
    ASSERT_EQ(got->Count(), 1);
    EXPECT_EQ(got->GetKeyList().Strings(0), all);
    EXPECT_EQ(got->GetItems(0)->GetAsString(), all);
    EXPECT_EQ(params->Items(1)->GetAsString(), all);

    IRpcFunctionRef response(new TRpcFunction);
    response->AddItem(s);
    TRpcClientParser client;
    client.Parse(response->GetResponseXML());
    const IRpcStructRef back = client.GetResult()->GetAsStruct();
    EXPECT_EQ(back->GetKeyList().Strings(0), all);
    EXPECT_EQ(back->GetItems(0)->GetAsString(), all);

    // The response still holds the struct added above; once an error is set, the XML is expected
    // to carry the fault. The client parser is reused too, so its earlier result must give way to
    // this one.
    response->SetError(7, all);
    const std::string fault = response->GetResponseXML();
    EXPECT_TRUE(IsUtf8(fault));
    client.Parse(fault);
    EXPECT_EQ(client.GetResult()->GetErrorMsg(), all);
    EXPECT_TRUE(IsUtf8(s->GetAsXML()));
}

TEST(WireText, TextIsWrittenAsUtf8AndAsciiStaysAsItWas) {
    TRpcFunction f;
    f.AddItem("Jos\xE9 \x80 \x81");
    const std::string xml = f.GetResponseXML();
    // Bytes are taken as Windows-1252: E9 becomes U+00E9 (C3 A9) and 80 becomes the euro sign
    // U+20AC (E2 82 AC). 81 has no character there and goes out as U+0081 (C2 81), which lets it
    // come back as the same byte.
    EXPECT_NE(xml.find("<value><string>Jos\xC3\xA9 \xE2\x82\xAC \xC2\x81</string></value>"),
              std::string::npos);
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\"?>\r\n", 0), 0u);
    TRpcFunction plain;
    plain.AddItem("a & b");
    EXPECT_NE(plain.GetResponseXML().find("<value><string>a &amp; b</string></value>\r\n\r\n"),
              std::string::npos);
}

std::vector<double> SampleDoubles(size_t count) {
    // The constant seed gives the same values on every run, so a failing index can be looked up
    // again.
    std::mt19937_64 rng(4);
    std::vector<double> values = {std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::lowest(),
                                  std::numeric_limits<double>::min(),
                                  std::numeric_limits<double>::denorm_min(),
                                  3.141592653589793,
                                  0.1};
    while (values.size() < count) {
        uint64_t bits = rng();
        // The mask keeps the sign and the 52 fraction bits and clears the exponent. It applies
        // when the size is a multiple of 4 (8, 12, 16 and so on), as random bits alone would
        // hardly ever give a subnormal.
        if (values.size() % 4 == 0) bits &= 0x800FFFFFFFFFFFFFull;  // subnormal
        double v;
        std::memcpy(&v, &bits, sizeof v);
        // Infinities and NaNs are dropped. The size then stays the same and the loop draws again,
        // so the result still reaches count.
        if (std::isfinite(v)) values.push_back(v);
    }
    return values;
}

// Compares the bytes because == would accept 0.0 for -0.0 and so miss a lost sign.
bool SameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(WireText, DoublesReadBackExactlyThroughBothParsers) {
    const std::vector<double> values = SampleDoubles(20000);
    IRpcArrayRef a(new TRpcArray);
    IRpcFunctionRef f(new TRpcFunction);
    f->SetObjectMethod("m");
    for (double v : values) {
        a->AddItem(v);
        f->AddItem(v);
    }
    IRpcFunctionRef response(new TRpcFunction);
    response->AddItem(a);
    TRpcClientParser client;
    client.Parse(response->GetResponseXML());
    const IRpcArrayRef got = client.GetResult()->GetAsArray();
    // Must stop the test on a mismatch, since the loop below indexes up to values.size().
    ASSERT_EQ(got->Count(), static_cast<int32_t>(values.size()));
    for (size_t i = 0; i < values.size(); ++i)
        ASSERT_TRUE(SameBits(got->GetItems(static_cast<int32_t>(i))->GetAsFloat(), values[i])) << i;
    TRpcServerParser server;
    server.Parse(f->GetRequestXML());
    const auto params = server.GetParameters();
    ASSERT_EQ(params->Count(), static_cast<int32_t>(values.size()));
    for (size_t i = 0; i < values.size(); ++i)
        ASSERT_TRUE(SameBits(params->Items(static_cast<int32_t>(i))->GetAsFloat(), values[i])) << i;
}

// A peer server run as a child: it prints "PORT <n>" once it listens and is
// ended by its pid when the test is done (each script also stops by itself
// after two minutes).
class TPeerServer {
public:
    // Takes argv by value: posix_spawnp wants writable char pointers, and args points into these
    // strings, which live until the constructor ends.
    explicit TPeerServer(std::vector<std::string> argv) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const int rc = posix_spawnp(&FPid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up its write end so that the child's exit shows as end of file. With it
        // open, a child that died early would be waited for until the deadline.
        close(out[1]);
        if (rc != 0) {
            // A constructor that throws gets no destructor call, so the read end is closed by hand
            // here.
            close(out[0]);
            throw std::runtime_error("cannot start " + argv[0]);
        }
        FOut = out[0];
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (line.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            // Waiting at most one second at a time lets the loop look at the deadline even when
            // the child prints nothing.
            pollfd p{FOut, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) continue;
            char c;
            if (read(FOut, &c, 1) != 1) break;
            line += c;
        }
        // For "PORT 8080\n" the text from position 5 is "8080\n", and stoi stops at the line
        // break. Any other first line leaves the port at 0, which the test checks for.
        if (line.rfind("PORT ", 0) == 0) FPort = std::stoi(line.substr(5));
    }
    ~TPeerServer() {
        // The check matters: kill with a pid of -1 would signal every process the user may signal.
        if (FPid > 0) {
            kill(FPid, SIGTERM);
            int status = 0;
            // Reaps the child after the signal, so that no zombie stays behind and the next peer
            // starts with this one gone.
            waitpid(FPid, &status, 0);
        }
        if (FOut >= 0) close(FOut);
    }
    // A copy would signal the same pid and close the same descriptor a second time.
    TPeerServer(const TPeerServer&) = delete;
    TPeerServer& operator=(const TPeerServer&) = delete;
    int Port() const { return FPort; }

private:
    pid_t FPid = -1;
    int FOut = -1;
    int FPort = 0;
};

// Port 0 lets the system pick a free port, which is then printed. Output to a pipe is buffered, so
// $| is set before the print, or the parent would not see the line. The handler returns $_[1]
// because $_[0] is the server object.
const char* const kPerlServer = R"(
use strict; use warnings;
use RPC::XML::Server;
alarm 120;
my $s = RPC::XML::Server->new(host => '127.0.0.1', port => 0);
die "no server: $s\n" unless ref $s;
$s->add_method({name => 'echo', signature => ['string string'], code => sub { return $_[1]; }});
$| = 1;
print "PORT ", $s->port, "\n";
$s->server_loop;
)";

// The port is read from the listening socket because the one asked for was 0. The log goes to the
// null device.
const char* const kRubyServer = R"(
require 'xmlrpc/server'
require 'webrick'
Thread.new { sleep 120; exit! }
s = XMLRPC::Server.new(0, '127.0.0.1', 4, File.open(File::NULL, 'w'))
s.add_handler('echo') { |v| v }
STDOUT.sync = true
puts "PORT #{s.instance_variable_get(:@server).listeners[0].addr[1]}"
s.serve
)";

// os._exit ends the whole process from the timer's thread, where sys.exit would end only that
// thread. The flush sends the port line before serve_forever blocks.
const char* const kPythonServer = R"(
import threading, xmlrpc.server
threading.Timer(120, lambda: __import__('os')._exit(0)).start()
s = xmlrpc.server.SimpleXMLRPCServer(('127.0.0.1', 0), logRequests=False, allow_none=True)
s.register_function(lambda v: v, 'echo')
print('PORT', s.server_address[1], flush=True)
s.serve_forever()
)";

// One call to "echo" with the parameters that add puts in, returned as Describe's text. The raw
// pointer exists because add wants the concrete class; f keeps the object alive during the call.
std::string Echo(int port, const std::function<void(TRpcFunction&)>& add) {
    TRpcCaller caller;
    caller.HostName = "127.0.0.1";
    caller.HostPort = port;
    caller.EndPoint = "/RPC2";
    TRpcFunction* call = new TRpcFunction;
    IRpcFunctionRef f(call);
    f->SetObjectMethod("echo");
    add(*call);
    const IRpcResultRef r = caller.Execute(f);
    return parsetest::Describe(*dynamic_cast<TRpcResult*>(r.get()));
}

TEST(WireText, OurClientAgainstPeerServers) {
    // 80 and 8C are characters that lie above FF in Unicode, while 81 and 9D are undefined in
    // Windows-1252. Both kinds must survive the peer's own decoding and encoding.
    const std::string text = "Jos\xE9 M\xFCller \x80 \x8C \x81\x9D";
    struct Peer {
        const char* name;
        std::vector<std::string> argv;
        bool allValues;  // RPC::XML's server is given strings only (its echo is typed)
    };
    const Peer peers[] = {
        {"perl", {"perl", "-e", kPerlServer}, false},
        {"ruby", {"ruby", "-e", kRubyServer}, true},
        {"python", {"python3", "-c", kPythonServer}, true},
    };
    for (const Peer& peer : peers) {
        SCOPED_TRACE(peer.name);
        // Lives for one turn of the loop, so its destructor ends this peer before the next one
        // starts.
        TPeerServer server(peer.argv);
        ASSERT_GT(server.Port(), 0);
        const int port = server.Port();
        EXPECT_EQ(Echo(port, [&](TRpcFunction& f) { f.AddItem(text); }),
                  "s'" + parsetest::Printable(text) + "'");
        // An empty string must come back as a string, not as a missing value.
        EXPECT_EQ(Echo(port, [](TRpcFunction& f) { f.AddItem(""); }), "s''");
        EXPECT_EQ(Echo(port, [](TRpcFunction& f) { f.AddItem("R&D <lead>"); }), "s'R&D <lead>'");
        if (!peer.allValues) continue;
        for (double v : {3.141592653589793, std::numeric_limits<double>::max(),
                         std::numeric_limits<double>::min(), 5e-324}) {
            EXPECT_EQ(Echo(port, [&](TRpcFunction& f) { f.AddItem(v); }), "f:" + FloatToStr(v));
        }
        // The members are expected in the order they were added: sorted by bytes, "Jos..." would
        // come before "empty".
        EXPECT_EQ(
            Echo(port,
                 [&](TRpcFunction& f) {
                     IRpcStructRef s(new TRpcStruct);
                     s->AddItem("empty", "");
                     s->AddItem(text, text);
                     f.AddItem(s);
                 }),
            "{empty=s''," + parsetest::Printable(text) + "=s'" + parsetest::Printable(text) + "'}");
    }
}

}  // namespace
}  // namespace vlx
