// The caller's connection over real loopback sockets: the connect and read
// time-outs against servers that go silent, and the kept-alive connection
// against our own server, Python's and scripted servers that close it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/client_support.h"
#include "support/client_values.h"
#include "support/server_fixture.h"
#include "xmlrpc/RPCClient.h"
#include "xmlrpc/XmlRpcClient.h"

namespace vlx {
namespace {

using test::KeptAliveAnswer;
using test::TScriptedServer;
using TClock = std::chrono::steady_clock;

std::string IntResponse(int32_t n) {
    return test::ResponseXml([n](TRpcFunction& f) { f.AddItem(n); });
}

IRpcFunctionRef Call(int32_t n) {
    IRpcFunctionRef f(new TRpcFunction);
    f->SetObjectMethod("m");
    f->AddItem(n);
    return f;
}

void Aim(TRpcCaller& caller, int port) {
    caller.HostName = "127.0.0.1";
    caller.HostPort = port;
    caller.EndPoint = "/RPC2";
}

// Answers every request on a connection with the integer of the connection's
// number, keeping the connection, until the client closes it; counts the
// connections the client closed.
struct TKeepAnswering {
    std::atomic<int> Closed{0};
    TScriptedServer::THandler Handler() {
        return [this](TScriptedServer& s, int fd, int connection) {
            while (s.ReadRequest(fd))
                if (!s.Send(fd, KeptAliveAnswer(IntResponse(connection)))) break;
            ++Closed;
        };
    }
};

bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = TClock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (TClock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// --- Time-outs -----------------------------------------------------------------

TEST(CallerTimeouts, DefaultsAreThirtyAndHundredTwentySecondsWithoutKeepAlive) {
    TRpcCaller caller;
    EXPECT_EQ(caller.ConnectTimeout, 30);
    EXPECT_EQ(caller.ReadTimeout, 120);
    EXPECT_FALSE(caller.KeepAlive);
    TRPCClient client;
    client.setConnectTimeout(5);
    client.setReadTimeout(0);
    client.setKeepAlive(true);
    EXPECT_EQ(client.getCaller().ConnectTimeout, 5);
    EXPECT_EQ(client.getCaller().ReadTimeout, 0);
    EXPECT_TRUE(client.getCaller().KeepAlive);
}

// Servers that stop: silent once the request is in, silent half-way through
// the answer's body, silent half-way through its head. Each call gives up
// after the read time-out, with a message naming it and the URL, with and
// without a kept connection.
TEST(CallerTimeouts, ASilentServerRunsIntoTheReadTimeout) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 1000";
    const struct {
        const char* Name;
        std::string Sent;  // what the server sends before it goes silent
    } servers[] = {
        {"silent", ""},
        {"half a body", head + "\r\n\r\n" + IntResponse(1).substr(0, 60)},
        {"half a head", head.substr(0, 30)},
    };
    for (const auto& server : servers)
        for (const bool keepAlive : {false, true}) {
            TScriptedServer s([&server](TScriptedServer& srv, int fd, int) {
                if (srv.ReadRequest(fd) && srv.Send(fd, server.Sent)) srv.Hold(fd);
            });
            TRpcCaller caller;
            Aim(caller, s.Port());
            caller.ReadTimeout = 1;
            caller.KeepAlive = keepAlive;
            const IRpcFunctionRef f = Call(7);
            const auto start = TClock::now();
            try {
                caller.Execute(f);
                ADD_FAILURE() << server.Name << ": no time-out";
            } catch (const EHttpError& e) {
                EXPECT_EQ(std::string(e.what()),
                          "HTTP POST to " + caller.GetUrl() +
                              " failed: nothing received within the read time-out of 1 s")
                    << server.Name;
                EXPECT_EQ(e.StatusCode(), 0);
            }
            EXPECT_GE(TClock::now() - start, std::chrono::seconds(1)) << server.Name;
            EXPECT_EQ(f->Count(), 1) << "a failed call keeps its function";
        }
}

// The limit is on silence, not on the whole call: an answer that trickles in
// over three times the read time-out arrives whole.
TEST(CallerTimeouts, AnAnswerThatKeepsMovingIsNotCut) {
    const std::string answer = test::HttpAnswer(IntResponse(42));
    TScriptedServer s([&answer](TScriptedServer& srv, int fd, int) {
        if (!srv.ReadRequest(fd)) return;
        const size_t step = answer.size() / 10 + 1;
        for (size_t at = 0; at < answer.size(); at += step) {
            if (!srv.Send(fd, answer.substr(at, step))) return;
            srv.Pause(300);
        }
    });
    TRPCClient client;
    client.setHostName("127.0.0.1");
    client.setHostPort(s.Port());
    client.setReadTimeout(1);
    client.setMethodName("m");
    EXPECT_FALSE(client.Execute());
    EXPECT_EQ(client.getLastResult()->GetAsInteger(), 42);
}

// The total time-out bounds the whole call: an answer that trickles in
// faster than the read time-out, and would never end, is cut off after it.
TEST(CallerTimeouts, TheTotalTimeOutEndsAnAnswerThatNeverEnds) {
    TScriptedServer s([](TScriptedServer& srv, int fd, int) {
        if (!srv.ReadRequest(fd)) return;
        if (!srv.Send(fd,
                      "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: "
                      "100000000\r\n\r\n<?xml version=\"1.0\"?>"))
            return;
        for (int i = 0; i < 100 && srv.Send(fd, " "); ++i) srv.Pause(200);
    });
    for (const bool keepAlive : {false, true}) {
        TRPCClient client;
        client.setHostName("127.0.0.1");
        client.setHostPort(s.Port());
        client.setReadTimeout(1);
        client.setTotalTimeout(2);
        client.setKeepAlive(keepAlive);
        client.setMethodName("m");
        const auto start = TClock::now();
        try {
            client.Execute();
            ADD_FAILURE() << "no time-out";
        } catch (const EHttpError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "HTTP POST to " + client.getCaller().GetUrl() +
                          " failed: the call took longer than the total time-out of 2 s");
        }
        const auto took = TClock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(1900));
        EXPECT_LT(took, std::chrono::seconds(10));
        EXPECT_EQ(client.getTotalTimeout(), 2);
    }
    EXPECT_EQ(TRpcCaller().TotalTimeout, 0);
}

// A listener whose queue is full takes no further connection: the SYN goes
// unanswered as it would to a host that is down.
TEST(CallerTimeouts, AConnectionThatIsNeverMadeRunsIntoTheConnectTimeout) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    TRPCClient client;
    client.setHostName("127.0.0.1");
    client.setHostPort(ntohs(addr.sin_port));
    client.setEndPoint("/RPC2");
    client.setConnectTimeout(1);
    client.setMethodName("m");
    try {
        client.Execute();
        ADD_FAILURE() << "connected to a full queue";
    } catch (const EHttpError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "HTTP POST to http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                      "/RPC2 failed: no connection within the connect time-out of 1 s");
    }
    EXPECT_FALSE(client.hasPendingCall());
    close(filler);
    close(listener);
}

// --- The kept-alive connection ---------------------------------------------------

TEST(KeepAlive, OneConnectionServesEveryCallToOurServer) {
    test::TLoopbackServer server;
    server.Register("echo", test::EchoMethod);
    const int32_t port = server.Start();
    for (const bool keepAlive : {false, true}) {
        TRpcCaller caller;
        Aim(caller, port);
        caller.KeepAlive = keepAlive;
        for (int i = 0; i < 5; ++i) {
            IRpcFunctionRef f(new TRpcFunction);
            f->SetObjectMethod("echo");
            f->AddItem(i);
            EXPECT_EQ(caller.Execute(f)->GetAsInteger(), i);
        }
        EXPECT_EQ(caller.ConnectionsOpened(), keepAlive ? 1 : 0);
    }
}

// Python's server, in HTTP/1.1 mode, reports the port of the connection each
// call came on.
TEST(KeepAlive, PythonsServerSeesOneConnectionOnlyWhenItIsOn) {
    test::TPythonPeer python({"xmlrpc", "http/1.1"});
    for (const bool keepAlive : {false, true}) {
        TRPCClient client;
        client.setHostName("127.0.0.1");
        client.setHostPort(python.Port());
        client.setEndPoint("/RPC2");
        client.setKeepAlive(keepAlive);
        std::set<int32_t> ports;
        for (int i = 0; i < 4; ++i) {
            client.setMethodName("peerport");
            ASSERT_FALSE(client.Execute());
            ports.insert(client.getLastResult()->GetAsInteger());
        }
        EXPECT_EQ(ports.size(), keepAlive ? 1u : 4u);
    }
}

// A kept connection that the server closed while it was idle is replaced
// before the next request goes out: the caller never notices.
TEST(KeepAlive, AConnectionTheServerClosedWhileIdleIsReplacedTransparently) {
    TScriptedServer s([](TScriptedServer& srv, int fd, int connection) {
        for (int step = 0;; ++step) {
            if (!srv.ReadRequest(fd)) return;
            if (!srv.Send(fd, KeptAliveAnswer(IntResponse(connection)))) return;
            if (connection == 0 && step == 1) return;  // closes after its second answer
        }
    });
    TRpcCaller caller;
    Aim(caller, s.Port());
    caller.KeepAlive = true;
    std::vector<int32_t> results;
    for (int32_t i = 0; i < 3; ++i) {
        results.push_back(caller.Execute(Call(i))->GetAsInteger());
        // Let the close reach the client before the next call.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(results, (std::vector<int32_t>{0, 0, 1}));
    std::vector<int> connections;
    for (const auto& [connection, request] : s.Requests()) connections.push_back(connection);
    EXPECT_EQ(connections, (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(caller.ConnectionsOpened(), 2);
}

// A server that read a call (an Add) and closed without answering may have
// carried it out: the call is never sent again, on a kept connection or a
// new one, and fails with a message that says so; the next call goes out on
// a new connection.
TEST(KeepAlive, ACallThatGotNoAnswerIsNeverSentAgain) {
    const struct {
        const char* Name;
        bool Kept;  // the unanswered call goes out on a kept connection
        const char* Message;
    } rows[] = {
        {"new connection", false, "Empty reply from server"},
        {"kept connection", true,
         "failed: the kept connection closed without an answer after the request was sent; the "
         "server may have carried the call out, so it is not sent again"},
    };
    for (const auto& row : rows) {
        std::atomic<int> adds{0};
        TScriptedServer s([&](TScriptedServer& srv, int fd, int connection) {
            for (int step = 0;; ++step) {
                const std::optional<std::string> request = srv.ReadRequest(fd);
                if (!request) return;
                const bool add = request->find("<methodName>Add</methodName>") != std::string::npos;
                if (add) ++adds;
                // Carries the Add out, then closes without answering.
                if (add && connection == 0) return;
                if (!srv.Send(fd, KeptAliveAnswer(IntResponse(connection)))) return;
            }
        });
        TRpcCaller caller;
        Aim(caller, s.Port());
        caller.KeepAlive = true;
        if (row.Kept) {
            EXPECT_EQ(caller.Execute(Call(1))->GetAsInteger(), 0) << row.Name;
        }
        IRpcFunctionRef add(new TRpcFunction);
        add->SetObjectMethod("Add");
        add->AddItem(5);
        try {
            caller.Execute(add);
            ADD_FAILURE() << row.Name << ": an unanswered call succeeded";
        } catch (const EHttpError& e) {
            EXPECT_NE(std::string(e.what()).find(row.Message), std::string::npos)
                << row.Name << ": " << e.what();
            EXPECT_EQ(e.StatusCode(), 0);
        }
        EXPECT_EQ(adds, 1) << row.Name;
        EXPECT_EQ(add->Count(), 1) << "a failed call keeps its function";
        // (curl makes the new connection before it finds that the request
        // cannot be sent again, and drops it unused.)
        EXPECT_GE(caller.Execute(Call(2))->GetAsInteger(), 1) << row.Name;
        EXPECT_EQ(s.Requests().size(), row.Kept ? 3u : 2u) << row.Name;
    }
}

// Settings that name another connection (host, port, proxy) close the kept
// one; the path and the credentials do not.
TEST(KeepAlive, TheConnectionIsDroppedWhenTheServerOrTheRouteChanges) {
    TKeepAnswering a, b;
    TScriptedServer serverA(a.Handler()), serverB(b.Handler());
    TRpcCaller caller;
    Aim(caller, serverA.Port());
    caller.KeepAlive = true;
    caller.ReadTimeout = 5;  // a connection wrongly kept would block serverA's next accept

    const struct {
        const char* Name;
        std::function<void()> Change;
        int32_t Result;  // the number of serverA's answering connection, or -1 for serverB
        int ClosedAtA;
    } steps[] = {
        {"first call", [] {}, 0, 0},
        {"another end point", [&] { caller.EndPoint = "/other"; }, 0, 0},
        {"basic authentication",
         [&] {
             caller.BasicAuth = true;
             caller.UserName = "u";
         },
         0, 0},
        {"another port", [&] { caller.HostPort = serverB.Port(); }, -1, 1},
        {"back again", [&] { caller.HostPort = serverA.Port(); }, 1, 1},
        {"through a proxy",
         [&] {
             caller.ProxyName = "127.0.0.1";
             caller.ProxyPort = serverA.Port();
         },
         2, 2},
        // The call's own connection closes after it too.
        {"kept-alive off", [&] { caller.KeepAlive = false; }, 3, 4},
    };
    for (const auto& step : steps) {
        step.Change();
        const int32_t got = caller.Execute(Call(0))->GetAsInteger();
        // serverB answers with the number of its own first connection.
        EXPECT_EQ(got, step.Result < 0 ? 0 : step.Result) << step.Name;
        EXPECT_TRUE(WaitFor([&] { return a.Closed >= step.ClosedAtA; })) << step.Name;
        EXPECT_EQ(a.Closed, step.ClosedAtA) << step.Name;
    }
    EXPECT_EQ(serverB.Connections(), 1);
}

}  // namespace
}  // namespace vlx
