// The bridge as a host meets it, through the exported C functions only: the
// lifecycle and its defaults, reading the request (key, de-quoting, faults),
// every result kind and what the host's answer becomes, GetErrorMessage, and
// the threads: key replacement while calls run, per-method exclusion, and
// closing while slow calls run.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "bridge/XMLServer.h"
#include "support/bridge_host.h"
#include "support/server_fixture.h"
#include "vlxmlrpc_config.h"

namespace vlx::test {
namespace {

constexpr int32_t kGetRecord = 5, kGetCount = 7, kClose = 20, kFirst = 21, kLast = 24;

// A call on a new connection to port; "no answer" when nothing listens.
std::string AskOnce(int32_t port, std::string_view name, const TPairs& members) {
    TBridgeClient client(port);
    if (!client.Connected()) return "no answer";
    return Describe(client.Call(name, members));
}

// True when a call on the kept-alive probe connection gets no 200 answer:
// the listener has stopped taking calls. (A new connection would wait in the
// listen queue instead of being answered.)
bool ListenerRefuses(TRawHttpConnection& probe) {
    const std::optional<THttpReply> reply = probe.Post(CallXml("system.listMethods"));
    return !reply || reply->Status != 200;
}

// Replaces the server object's form resource while it lives.
struct TFormResource {
    explicit TFormResource(std::string_view text) { TXMLServer::SetFormResource(text); }
    ~TFormResource() { TXMLServer::SetFormResource({}); }
};

// ---------------------------------------------------------------------------
// Lifecycle

TEST(BridgeLifecycle, WithoutAServerTheExportsDoNothing) {
    // Start from no callback at all: the callback outlives servers.
    _createXMLServer();
    _setXMLServerCallBack(nullptr);
    _closeXMLServer();
    _closeXMLServer();  // twice is harmless
    ASSERT_EQ(_XMLServer, nullptr);

    EXPECT_EQ(_getXMLServerPort(), -1);
    EXPECT_EQ(_getXMLServerStatus(), 0);
    _setXMLServerPort(1234);
    _setXMLServerStatus(1);
    _setXMLAccessKey("lost");
    _setXMLServerCallBack(&TScriptedHost::Callback);  // not kept
    EXPECT_EQ(_XMLServer, nullptr);
    EXPECT_EQ(_getXMLServerPort(), -1);
    EXPECT_EQ(_getXMLServerStatus(), 0);

    _createXMLServer();
    ASSERT_NE(_XMLServer, nullptr);
    EXPECT_EQ(_getXMLServerPort(), 8080);
    EXPECT_EQ(_getXMLServerStatus(), 0);
    const int32_t port = SwitchOnAtAFreePort();
    ASSERT_NE(port, 0);
    // The key set before creation was lost too; the default key holds.
    EXPECT_EQ(AskOnce(port, "Close", {{"VLXMLRPCKey", "lost"}}), "err(42:Invalid access key)");
    EXPECT_EQ(AskOnce(port, "Close", {{"VLXMLRPCKey", VLXMLRPC_DEFAULT_ACCESS_KEY}}),
              "err(999:No host callback is registered)");
    // GetErrorMessage needs no host.
    EXPECT_EQ(AskOnce(port, "GetErrorMessage",
                      {{"VLXMLRPCKey", VLXMLRPC_DEFAULT_ACCESS_KEY}, {"ErrorCode", "2"}}),
              "s'Database not open'");
    _closeXMLServer();
    EXPECT_EQ(_XMLServer, nullptr);
    EXPECT_EQ(AskOnce(port, "Close", {}), "no answer");
}

TEST(BridgeLifecycle, ASecondCreateKeepsTheServerAndCloseCreateRestoresTheDefaults) {
    TScriptedHost::Instance().Reset();
    _createXMLServer();
    void* const first = _XMLServer;
    _setXMLServerCallBack(&TScriptedHost::Callback);
    _setXMLAccessKey("HostKey");
    const int32_t port = SwitchOnAtAFreePort();
    ASSERT_NE(port, 0);

    _createXMLServer();  // changes nothing
    EXPECT_EQ(_XMLServer, first);
    EXPECT_EQ(_getXMLServerPort(), port);
    EXPECT_NE(_getXMLServerStatus(), 0);
    EXPECT_EQ(AskOnce(port, "Close", {{"VLXMLRPCKey", "HostKey"}}), "b:1");

    _closeXMLServer();
    _createXMLServer();
    EXPECT_EQ(_getXMLServerPort(), 8080);
    EXPECT_EQ(_getXMLServerStatus(), 0);
    const int32_t again = SwitchOnAtAFreePort();
    ASSERT_NE(again, 0);
    EXPECT_EQ(AskOnce(again, "Close", {{"VLXMLRPCKey", "HostKey"}}), "err(42:Invalid access key)");
    // The callback survived the cycle.
    EXPECT_EQ(AskOnce(again, "Close", {{"VLXMLRPCKey", VLXMLRPC_DEFAULT_ACCESS_KEY}}), "b:1");
    _closeXMLServer();
}

TEST(BridgeLifecycle, DefaultAccessKeyHasItsForm) {
    const std::string key = VLXMLRPC_DEFAULT_ACCESS_KEY;
    ASSERT_EQ(key.size(), 21u);
    for (char c : key) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << key;
}

TEST(BridgeLifecycle, AFailedCreationReportsOneErrorLineAndLeavesNoServer) {
    _closeXMLServer();
    TFormResource broken("VLServer.ListenPort = 'eighty'\n");
    ::testing::internal::CaptureStderr();
    _createXMLServer();
    const std::string output = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(_XMLServer, nullptr);
    EXPECT_EQ(_getXMLServerPort(), -1);
    EXPECT_EQ(_getXMLServerStatus(), 0);
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(output.rfind("Error: ", 0), 0u) << output;
    EXPECT_EQ(output.find('\n'), output.size() - 1) << output;  // one line
    EXPECT_NE(output.find("ListenPort"), std::string::npos) << output;
}

TEST_F(BridgeTest, ANewPortIsStoredAtOnceAndUsedFromTheNextStart) {
    const int32_t next = FreeLoopbackPort();
    ASSERT_NE(next, Port);
    _setXMLServerPort(next);
    EXPECT_EQ(_getXMLServerPort(), next);
    EXPECT_EQ(Ask("Close"), "b:1");  // still on the old port
    EXPECT_EQ(AskOnce(next, "Close", {{"VLXMLRPCKey", kKey}}), "no answer");
    _setXMLServerStatus(0);
    EXPECT_EQ(_getXMLServerStatus(), 0);
    _setXMLServerStatus(1);
    ASSERT_NE(_getXMLServerStatus(), 0);
    EXPECT_EQ(AskOnce(next, "Close", {{"VLXMLRPCKey", kKey}}), "b:1");
}

TEST_F(BridgeTest, PortsThatCannotBeBoundLeaveTheStatusOff) {
    _setXMLServerStatus(0);
    for (int32_t port : {0, -1, 65536, INT32_MIN, INT32_MAX}) {
        _setXMLServerPort(port);
        _setXMLServerStatus(1);
        EXPECT_EQ(_getXMLServerStatus(), 0) << port;
        EXPECT_EQ(_getXMLServerPort(), port);  // stored unchanged
    }
    // A port another socket holds.
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    _setXMLServerPort(ntohs(addr.sin6_port));
    _setXMLServerStatus(1);
    EXPECT_EQ(_getXMLServerStatus(), 0);
    ::close(fd);
    // The server can still be switched on afterwards.
    EXPECT_NE(Start(), 0);
    EXPECT_EQ(Ask("Close"), "b:1");
}

// ---------------------------------------------------------------------------
// Reading the request

TEST_F(BridgeTest, TheKeyIsCheckedBeforeTheHostIsCalled) {
    struct Case {
        TPairs members;
        const char* expected;
    } cases[] = {
        {{}, "err(42:Invalid access key)"},
        {{{"VLXMLRPCKey", "testkey0123456789ABCD"}}, "err(42:Invalid access key)"},
        {{{"VLXMLRPCKey", std::string(kKey) + " "}}, "err(42:Invalid access key)"},
        {{{"VLXMLRPCKey", ""}}, "err(42:Invalid access key)"},
        {{{"vlxmlrpckey", kKey}}, "b:1"},                             // the name in any case
        {{{"VLXMLRPCKEY", std::string("\"") + kKey + "\""}}, "b:1"},  // de-quoted
        {{{"Other", "1"}, {"VLXMLRPCKey", kKey}}, "b:1"},
        {{{"VLXMLRPCKey", "wrong"}, {"vlxmlrpckey", kKey}},
         "err(42:Invalid access key)"},  // first wins
    };
    for (const Case& c : cases) {
        Host.Reset();
        EXPECT_EQ(Describe(Client->Call("Close", c.members)), c.expected);
        // GetFingerprintImage says (void) and still needs the key.
        if (std::string(c.expected) != "b:1") {
            EXPECT_EQ(Describe(Client->Call("GetFingerprintImage", c.members)), c.expected);
        }
        EXPECT_EQ(Host.Calls().size(), std::string(c.expected) == "b:1" ? 1u : 0u);
    }
}

TEST_F(BridgeTest, AnEmptyKeyAdmitsAnEmptyMemberOnly) {
    // An empty string travels as [NULL]: an empty string element carries no
    // value at all.
    _setXMLAccessKey(nullptr);
    EXPECT_EQ(Describe(Client->Call("Close", {{"VLXMLRPCKey", "[NULL]"}})), "b:1");
    EXPECT_EQ(Describe(Client->Call("Close", {{"VLXMLRPCKey", "\"\""}})),
              "err(42:Invalid access key)");
    EXPECT_EQ(Describe(Client->Call("Close", {{"Other", "[NULL]"}})), "err(42:Invalid access key)");
    EXPECT_EQ(Describe(Client->Call("Close", {{"VLXMLRPCKey", kKey}})),
              "err(42:Invalid access key)");
}

TEST_F(BridgeTest, ARequestThatIsNoStructOfStringsIsAServerFault) {
    const IRpcResultRef none = Client->CallWith("IsBusy", nullptr);
    ASSERT_TRUE(none);
    ASSERT_TRUE(none->IsError()) << Describe(none);
    EXPECT_EQ(none->GetErrorCode(), 999);
    EXPECT_FALSE(none->GetErrorMsg().empty());

    EXPECT_EQ(Describe(Client->CallWith("IsBusy", [](TRpcFunction& f) { f.AddItem(int32_t{5}); })),
              "err(999:Item is not a struct type)");
    // A member that is no string fails before the key is looked at.
    const auto withInteger = [](const char* key) {
        return [key](TRpcFunction& f) {
            IRpcStructRef data = new TRpcStruct;
            data->AddItem("VLXMLRPCKey", key);
            data->AddItem("Count", int32_t{5});
            f.AddItem(data);
        };
    };
    EXPECT_EQ(Describe(Client->CallWith("Close", withInteger("wrong"))),
              "err(999:Item is not a string type)");
    EXPECT_EQ(Describe(Client->CallWith("Close", withInteger(kKey))),
              "err(999:Item is not a string type)");
    // Parameters after the struct are ignored.
    EXPECT_EQ(Describe(Client->CallWith("Close",
                                        [](TRpcFunction& f) {
                                            IRpcStructRef data = new TRpcStruct;
                                            data->AddItem("VLXMLRPCKey", kKey);
                                            f.AddItem(data);
                                            f.AddItem(int32_t{7});
                                            f.AddItem("more");
                                        })),
              "b:1");
    EXPECT_EQ(Host.Calls().size(), 1u);
    // The method object recovers from every failure.
    EXPECT_EQ(Ask("Close"), "b:1");
}

TEST_F(BridgeTest, TheHostReceivesEveryMemberInOrderDeQuoted) {
    Call("GetRecord", {{"Datakey", "\"7\""},
                       {"Name", "first"},
                       {"name", "second"},  // differs only in case: keeps its own value
                       {"Quoted", "\"say \"\"hi\"\"\" rest"},
                       {"Open", "\"never closed"},
                       {"Pair", "\"\""},
                       {"Empty", "[NULL]"},
                       {"Markup", "a&b<c>"}});
    const std::vector<THostCall> calls = Host.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Command, kGetRecord);
    const TPairs expected = {
        {"VLXMLRPCKey", kKey},    {"Datakey", "7"},           {"Name", "first"}, {"name", "second"},
        {"Quoted", "say \"hi\""}, {"Open", "\"never closed"}, {"Pair", "\"\""},  {"Empty", ""},
        {"Markup", "a&b<c>"}};
    EXPECT_EQ(calls[0].Request, expected);
}

// ---------------------------------------------------------------------------
// Result kinds

TEST_F(BridgeTest, EveryResultKindMapsTheHostsAnswer) {
    struct Case {
        const char* method;
        int32_t command;
        THostAnswer answer;
        const char* expected;
    };
    const Case cases[] = {
        {"GetCount", kGetCount, THostAnswer::Struct({{"Current", "1"}, {"Selected", "5"}}),
         "{Current=s'1',Selected=s'5'}"},
        {"GetCount", kGetCount, THostAnswer::Struct({}), "{}"},
        {"GetCount", kGetCount, THostAnswer::Struct({{"a", "1"}, {"a", "2"}}), "{a=s'1',a=s'2'}"},
        {"GetCount", kGetCount, THostAnswer::Struct({{"a&b", "<x> \"q\""}}), "{a&b=s'<x> \"q\"'}"},
        {"GetCount", kGetCount, THostAnswer::Struct({{"n", "v"}}, -1), "{n=s'v'}"},
        {"GetCount", kGetCount, THostAnswer::Struct({{"n", "v"}}, INT32_MIN), "{n=s'v'}"},
        {"GetVLHandle", 12, THostAnswer::Integer(-5), "i:-5"},
        {"GetEditCount", 13, THostAnswer::Integer(INT32_MAX), "i:2147483647"},
        {"GetLastCommandError", 2, THostAnswer::Small(-1), "i:-1"},  // the byte 0xFF
        {"GetLastCommandError", 2, THostAnswer::Small(127), "i:127"},
        {"IsBusy", 1, THostAnswer::Byte(2), "b:1"},
        {"IsBusy", 1, THostAnswer::Byte(0), "b:0"},
        {"Close", kClose, THostAnswer::Code(0), "b:1"},
        {"Close", kClose, THostAnswer::Code(-1), "b:0"},
        {"Close", kClose, THostAnswer::Code(2), "err(2:Database not open)"},
        {"Update", 29, THostAnswer::Code(1),
         "err(1:Server already has a command waiting to execute)"},
        {"GetCount", kGetCount, THostAnswer::Code(42), "err(42:Invalid access key)"},
        {"GetCount", kGetCount, THostAnswer::Code(43),
         "err(43:Feature not available in this version)"},
        {"Close", kClose, THostAnswer::Code(44), "err(44:Unknown host error 44)"},
        {"IsBusy", 1, THostAnswer::Code(INT32_MAX),
         "err(2147483647:Unknown host error 2147483647)"},
        // Success without the answer the kind needs.
        {"IsBusy", 1, THostAnswer::Code(0), "err(999:The host answered without data)"},
        {"GetLastCommandError", 2, THostAnswer::Code(-1),
         "err(999:The host answered without data)"},
        {"GetVLHandle", 12, THostAnswer::Code(0), "err(999:The host answered without data)"},
        {"GetCount", kGetCount, THostAnswer::Code(0), "err(999:The host answered without data)"},
        {"GetBadgeImage", 15, THostAnswer::Code(0), "err(999:The host answered without data)"},
        {"GetPhotoImage", 16,
         [] {
             THostAnswer a = THostAnswer::Code(0);
             a.Data = THostData::hdNull;
             return a;
         }(),
         "err(999:The host answered without data)"},
        // The request list left in place is a struct answer of its own.
        {"GetRecord", kGetRecord, THostAnswer::Code(0),
         "{VLXMLRPCKey=s'TestKey0123456789abcd',Datakey=s'9'}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        Host.Reset();
        Host.SetAnswer(c.command, c.answer);
        EXPECT_EQ(Ask(c.method, {{"Datakey", "9"}}), c.expected) << c.method;
        ASSERT_EQ(Host.Calls().size(), 1u);
        EXPECT_EQ(Host.Calls()[0].Command, c.command);
    }
}

TEST_F(BridgeTest, EmptyAndNullTextsOfTheHostBecomeEmptyMembers) {
    // Names are passed through as they are, the empty one included.
    Host.SetAnswer(kGetCount, THostAnswer::Struct({{"", "3"}, {"x", ""}}));
    std::string text = Client->CallText("GetCount", {{"VLXMLRPCKey", kKey}});
    EXPECT_NE(text.find("      <name></name>\r\n      <value><string>3</string></value>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("      <name>x</name>\r\n      <value><string></string></value>"),
              std::string::npos)
        << text;
    THostAnswer nulls = THostAnswer::Struct({{"x", "y"}});
    nulls.NullStrings = true;
    Host.SetAnswer(kGetCount, nulls);
    text = Client->CallText("GetCount", {{"VLXMLRPCKey", kKey}});
    EXPECT_NE(text.find("      <name></name>\r\n      <value><string></string></value>"),
              std::string::npos)
        << text;
}

TEST_F(BridgeTest, GetErrorMessageAnswersFromTheTableAlone) {
    _setXMLServerCallBack(nullptr);  // never needed
    struct Case {
        const char* code;
        const char* expected;
    } cases[] = {
        {"42", "s'Invalid access key'"},
        {"0", "s'No Error'"},
        {"8", "s'Invalid template number'"},
        {"28", "s'Invalid template number'"},
        {"43", "s'Feature not available in this version'"},
        {"\"12\"", "s'File not found'"},
        {"12abc", "s'File not found'"},
        {"  7", "s'Too many characters in field data'"},
        {"abc", "s'No Error'"},
        {"[NULL]", "s'No Error'"},
        {"44", "err(33:No such error code found)"},
        {"-1", "err(33:No such error code found)"},
        {"4294967338", "err(33:No such error code found)"},  // 2^32 + 42
        {"18446744073709551658", "err(33:No such error code found)"},
        {"-4294967254", "err(33:No such error code found)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Ask("GetErrorMessage", {{"errorcode", c.code}}), c.expected) << c.code;
    EXPECT_EQ(Ask("GetErrorMessage"), "err(33:No such error code found)");
    EXPECT_EQ(Describe(Client->Call("GetErrorMessage", {{"ErrorCode", "1"}})),
              "err(42:Invalid access key)");
    EXPECT_EQ(Host.Calls().size(), 0u);
}

TEST_F(BridgeTest, WithoutACallbackHostMethodsFail) {
    _setXMLServerCallBack(nullptr);
    EXPECT_EQ(Ask("GetCount"), "err(999:No host callback is registered)");
    EXPECT_EQ(Ask("Close"), "err(999:No host callback is registered)");
    _setXMLServerCallBack(&TScriptedHost::Callback);
    EXPECT_EQ(Ask("Close"), "b:1");
}

// ---------------------------------------------------------------------------
// Threads

TEST_F(BridgeTest, KeyReplacementWhileCallsRunGivesOldOrNewKeyNeverAMixture) {
    constexpr const char* keyA = "AAAAAAAAAAAAAAAAAAAAA";
    constexpr const char* keyB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
    _setXMLAccessKey(keyA);
    std::atomic<int> odd{0}, passed{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            TBridgeClient client(Port);
            for (int i = 0; i < 150; ++i) {
                const char* key = (i + t) % 2 ? keyA : keyB;
                const std::string answer = Describe(client.Call("Close", {{"VLXMLRPCKey", key}}));
                if (answer == "b:1")
                    ++passed;
                else if (answer != "err(42:Invalid access key)")
                    ++odd;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) _setXMLAccessKey(i % 2 ? keyA : keyB);
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(odd.load(), 0);
    EXPECT_EQ(static_cast<size_t>(passed.load()), Host.Calls().size());
    _setXMLAccessKey(keyB);
    EXPECT_EQ(Describe(Client->Call("Close", {{"VLXMLRPCKey", keyB}})), "b:1");
    EXPECT_EQ(Describe(Client->Call("Close", {{"VLXMLRPCKey", keyA}})),
              "err(42:Invalid access key)");
}

TEST_F(BridgeTest, TheCallbackOverlapsForDifferentCommandsOnly) {
    // Different commands are inside the host at the same time.
    Host.Hold(kClose);
    Host.Hold(kFirst);
    std::thread close([&] { EXPECT_EQ(AskOnce(Port, "Close", {{"VLXMLRPCKey", kKey}}), "b:1"); });
    std::thread first([&] { EXPECT_EQ(AskOnce(Port, "First", {{"VLXMLRPCKey", kKey}}), "b:1"); });
    EXPECT_TRUE(Host.WaitInside(kClose, 1));
    EXPECT_TRUE(Host.WaitInside(kFirst, 1));
    EXPECT_GE(Host.MaxInsideAll(), 2);
    Host.Release(kClose);
    Host.Release(kFirst);
    close.join();
    first.join();

    // Calls of one command wait for each other, while other methods go on.
    Host.Reset();
    Host.Hold(kLast);
    std::vector<std::thread> lasts;
    for (int i = 0; i < 4; ++i)
        lasts.emplace_back([&] {
            EXPECT_EQ(AskOnce(Port, "Last", {{"VLXMLRPCKey", kKey}}), "b:1");
        });
    ASSERT_TRUE(Host.WaitInside(kLast, 1));
    // Round trips of other methods while the first call is held give the
    // other three calls every chance to reach the host if nothing kept them.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(Ask("Close"), "b:1");
    Host.Release(kLast);
    for (std::thread& t : lasts) t.join();
    EXPECT_EQ(Host.MaxInsideSame(kLast), 1);
    int lastCalls = 0;
    for (const THostCall& call : Host.Calls()) lastCalls += call.Command == kLast;
    EXPECT_EQ(lastCalls, 4);
}

TEST_F(BridgeTest, EachCallHandsTheHostARequestListOfItsOwn) {
    // While one GetRecord is inside the host, a second one is read and
    // flattened; the first must still see (and answer with) its own members.
    Host.Hold(kGetRecord);
    std::string first, second;
    std::thread a([&] {
        first = AskOnce(Port, "GetRecord", {{"VLXMLRPCKey", kKey}, {"Datakey", "first"}});
    });
    ASSERT_TRUE(Host.WaitInside(kGetRecord, 1));
    std::thread b([&] {
        second = AskOnce(Port, "GetRecord", {{"VLXMLRPCKey", kKey}, {"Datakey", "second one"}});
    });
    // Round trips of another method give the second call every chance to be
    // flattened before the first leaves the host.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(Ask("Close"), "b:1");
    Host.Release(kGetRecord);
    a.join();
    b.join();
    EXPECT_EQ(first, std::string("{VLXMLRPCKey=s'") + kKey + "',Datakey=s'first'}");
    EXPECT_EQ(second, std::string("{VLXMLRPCKey=s'") + kKey + "',Datakey=s'second one'}");
    EXPECT_EQ(Host.MaxInsideSame(kGetRecord), 1);
}

TEST_F(BridgeTest, BodiesAboveOneMebibyteAreRefusedUnread) {
    TRawHttpConnection big(Port);
    ASSERT_TRUE(big.Send("POST /RPC2 HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\n\r\n"));
    const std::optional<THttpReply> reply = big.Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 413);
    // A call just under the limit is served.
    const std::string padding(1024 * 1024 - 1024, 'p');
    EXPECT_EQ(Ask("Close", {{"Padding", padding}}), "b:1");
}

TEST_F(BridgeTest, TheCallbackCannotCloseOrSwitchOffTheServerItRunsIn) {
    // Either would wait for the very call that asks.
    THostAnswer exit = THostAnswer::Code(0);
    exit.During = [] {
        _setXMLServerStatus(0);
        _closeXMLServer();
    };
    Host.SetAnswer(30, exit);
    EXPECT_EQ(Ask("Exit"), "b:1");
    EXPECT_NE(_XMLServer, nullptr);
    EXPECT_NE(_getXMLServerStatus(), 0);
    EXPECT_EQ(Ask("Close"), "b:1");
    // Reading exports from there is fine.
    int32_t port = 0;
    THostAnswer read = THostAnswer::Code(0);
    read.During = [&] { port = _getXMLServerPort(); };
    Host.SetAnswer(30, read);
    EXPECT_EQ(Ask("Exit"), "b:1");
    EXPECT_EQ(port, Port);
}

TEST_F(BridgeTest, ClosingWhileSlowCallsRunReturnsAfterTheyAreAnswered) {
    Host.Hold(kClose);
    Host.Hold(kGetCount);
    Host.SetAnswer(kGetCount, THostAnswer::Struct({{"Total", "25"}}));
    // A held call answered while the server closes still meets that server:
    // a create changes nothing, a new callback is stored, and the status and
    // port read as before.
    bool serverSeen = false;
    vlx_bool8 statusSeen = 0;
    int32_t portSeen = 0;
    THostAnswer probeExports = THostAnswer::Code(0);
    probeExports.During = [&] {
        serverSeen = _XMLServer != nullptr;
        statusSeen = _getXMLServerStatus();
        portSeen = _getXMLServerPort();
        _createXMLServer();
        _setXMLServerCallBack(nullptr);
    };
    Host.SetAnswer(kClose, probeExports);
    std::string closeAnswer, countAnswer;
    std::thread close([&] { closeAnswer = AskOnce(Port, "Close", {{"VLXMLRPCKey", kKey}}); });
    std::thread count([&] { countAnswer = AskOnce(Port, "GetCount", {{"VLXMLRPCKey", kKey}}); });
    ASSERT_TRUE(Host.WaitInside(kClose, 1));
    ASSERT_TRUE(Host.WaitInside(kGetCount, 1));

    TRawHttpConnection probe(Port);
    ASSERT_FALSE(ListenerRefuses(probe));
    std::atomic<bool> closed{false};
    Client.reset();
    std::thread closer([&] {
        _closeXMLServer();
        closed = true;
    });
    // Wait until the listener has stopped taking calls: then the close is
    // under way, and it must still be waiting for the two held calls.
    bool stopped = false;
    for (int i = 0; i < 5000 && !stopped; ++i) {
        stopped = ListenerRefuses(probe);
        if (!stopped) std::this_thread::yield();
    }
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(closed.load());
    Host.Release(kClose);
    Host.Release(kGetCount);
    closer.join();
    close.join();
    count.join();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(closeAnswer, "b:1");
    EXPECT_EQ(countAnswer, "{Total=s'25'}");
    EXPECT_EQ(_XMLServer, nullptr);
    EXPECT_TRUE(serverSeen);
    EXPECT_NE(statusSeen, 0);
    EXPECT_EQ(portSeen, Port);

    // The callback removed from inside the call stayed removed.
    _createXMLServer();
    ASSERT_NE(Start(), 0);
    EXPECT_EQ(AskOnce(Port, "Close", {{"VLXMLRPCKey", VLXMLRPC_DEFAULT_ACCESS_KEY}}),
              "err(999:No host callback is registered)");
}

}  // namespace
}  // namespace vlx::test
