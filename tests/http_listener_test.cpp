// The HTTP listener over real loopback connections on ephemeral ports.
#include "platform/HttpListener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/server_http_client.h"

namespace vlx {
namespace {

using test::PostRequest;
using test::TRawHttpConnection;

// A listener whose handler echoes "<method> <target> <body>" and counts calls.
class HttpListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Listener.SetRequestHandler(
            [this](TConnectionThread&, const THttpRequest& request, THttpResponse& response) {
                ++Calls;
                if (request.Body == "throw") throw std::runtime_error("handler failed");
                if (OnCall) OnCall();
                response.ContentType = "text/xml";
                response.Server = "test-server/1";
                response.Body = std::string(request.Method) + " " + std::string(request.Target) +
                                " " + request.Body;
            });
    }
    void TearDown() override { Listener.SetActive(false); }

    int32_t Start() {
        Listener.SetDefaultPort(0);
        Listener.SetActive(true);
        return Listener.BoundPort();
    }

    THttpListener Listener;
    std::atomic<int> Calls{0};
    std::function<void()> OnCall;
};

TEST_F(HttpListenerTest, AnswersGetAndPostWithHeadersOnOneKeptAliveConnection) {
    const int32_t port = Start();
    ASSERT_GT(port, 0);
    TRawHttpConnection c(port);
    ASSERT_TRUE(c.Connected());
    auto r = c.Post("<x>\xE9&amp;</x>", "/RPC2");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Header("content-type"), "text/xml");
    EXPECT_EQ(r->Header("server"), "test-server/1");
    EXPECT_EQ(r->Body, "POST /RPC2 <x>\xE9&amp;</x>");
    ASSERT_TRUE(c.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
    r = c.Receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Body, "GET /x ");
    r = c.Post("");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, "POST /RPC2 ");
    EXPECT_EQ(Calls, 3);
}

TEST_F(HttpListenerTest, ServesIpv6LoopbackOnTheSamePort) {
    const int32_t port = Start();
    TRawHttpConnection c6(port, true);
    if (!c6.Connected()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    auto r = c6.Post("six");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, "POST /RPC2 six");
}

TEST_F(HttpListenerTest, RefusesOtherMethodsWith405AndStaysUsable) {
    const int32_t port = Start();
    TRawHttpConnection c(port);
    for (const char* method : {"PUT", "DELETE", "OPTIONS", "PATCH"}) {
        SCOPED_TRACE(method);
        ASSERT_TRUE(c.Send(std::string(method) +
                           " / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody"));
        auto r = c.Receive();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Status, 405);
    }
    ASSERT_TRUE(c.Send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto head = c.Receive(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Status, 405);
    EXPECT_EQ(Calls, 0);
    auto r = c.Post("after");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, "POST /RPC2 after");
}

TEST_F(HttpListenerTest, AHandlerExceptionIsA500AndTheConnectionGoesOn) {
    const int32_t port = Start();
    TRawHttpConnection c(port);
    auto r = c.Post("throw");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 500);
    EXPECT_EQ(r->Body, "handler failed");
    r = c.Post("ok");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Body, "POST /RPC2 ok");
}

TEST_F(HttpListenerTest, MalformedRequestsDoNotReachTheHandlerNorHurtTheServer) {
    const int32_t port = Start();
    // A request head larger than the per-connection buffer.
    const std::string hugeHead =
        "POST / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
    const std::string cases[] = {
        hugeHead,
        "GARBAGE\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n",
        "POST / HTTP/7.0\r\nHost: h\r\n\r\n",
        "\x01\x02\x03\r\n\r\n",
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.substr(0, 60));
        TRawHttpConnection bad(port);
        bad.Send(bytes);  // the server may close before it has all of it
        auto r = bad.Receive();
        // Either an error status or a closed connection; never a handler call.
        if (r) {
            EXPECT_GE(r->Status, 400);
        }
        TRawHttpConnection good(port);
        auto ok = good.Post("fine");
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->Body, "POST /RPC2 fine");
    }
    EXPECT_EQ(Calls, static_cast<int>(std::size(cases)));
}

TEST_F(HttpListenerTest, ABodyOverTheLimitIs413BeforeItIsRead) {
    Listener.SetMaxBodySize(1000);
    const int32_t port = Start();
    {
        TRawHttpConnection c(port);
        auto r = c.Post(std::string(1000, 'a'));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Status, 200);
        EXPECT_EQ(Calls, 1);
    }
    {
        // Only the headers are sent: the refusal cannot wait for the body.
        TRawHttpConnection c(port);
        ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1001\r\n\r\n"));
        auto r = c.Receive();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Status, 413);
        EXPECT_TRUE(c.WaitForClose());
    }
    {
        TRawHttpConnection c(port);
        ASSERT_TRUE(
            c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 107374182400\r\n"
                   "Expect: 100-continue\r\n\r\n"));
        auto r = c.Receive();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Status, 413);
    }
    {
        // A chunked body has no declared size: it is cut when it grows past
        // the limit.
        TRawHttpConnection c(port);
        ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"));
        const std::string chunk = "200\r\n" + std::string(0x200, 'b') + "\r\n";
        bool sent = true;
        for (int i = 0; i < 4 && sent; ++i) sent = c.Send(chunk);
        c.Send("0\r\n\r\n");
        auto r = c.Receive();
        if (r) {
            EXPECT_GE(r->Status, 400);
        }
    }
    EXPECT_EQ(Calls, 1);
    TRawHttpConnection c(port);
    auto r = c.Post("small");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, "POST /RPC2 small");
}

TEST_F(HttpListenerTest, ChunkedBodiesWithinTheLimitArriveWhole) {
    const int32_t port = Start();
    TRawHttpConnection c(port);
    ASSERT_TRUE(
        c.Send("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
               "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    auto r = c.Receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, "POST /c abcde");
}

TEST_F(HttpListenerTest, ConnectionsBeyondTheLimitAreClosedAndLaterOnesServed) {
    Listener.SetMaxConnections(2);
    Listener.SetMaxConnectionsPerAddress(2);  // all come from one address
    const int32_t port = Start();
    auto first = std::make_unique<TRawHttpConnection>(port);
    TRawHttpConnection second(port);
    ASSERT_TRUE(first->Post("1"));
    ASSERT_TRUE(second.Post("2"));
    TRawHttpConnection third(port);
    // Accepted by the kernel, then closed by the listener without an answer
    // (or refused outright).
    if (third.Connected() && third.Send(PostRequest("3"))) {
        EXPECT_FALSE(third.Receive());
    }
    EXPECT_EQ(Calls, 2);
    first.reset();
    // The listener notices the closed connection on its own thread; retry a
    // bounded number of times until the freed slot is taken.
    bool served = false;
    for (int attempt = 0; attempt < 200 && !served; ++attempt) {
        TRawHttpConnection next(port);
        auto r = next.Post("4");
        served = r && r->Body == "POST /RPC2 4";
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(served);
}

TEST_F(HttpListenerTest, IdleAndSlowClientsAreCutByTheSessionTimeout) {
    Listener.SetSessionTimeout(1000);
    const int32_t port = Start();
    TRawHttpConnection idle(port);
    TRawHttpConnection slow(port);
    ASSERT_TRUE(slow.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-"));
    TRawHttpConnection kept(port);
    ASSERT_TRUE(kept.Post("a"));
    EXPECT_TRUE(idle.WaitForClose());
    EXPECT_TRUE(slow.WaitForClose());
    EXPECT_TRUE(kept.WaitForClose());
    EXPECT_EQ(Calls, 1);
}

TEST_F(HttpListenerTest, APortInUseRaisesNamingPortAndReasonAndAnotherPortWorks) {
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
    const int32_t busy = ntohs(a.sin_port);

    Listener.SetDefaultPort(busy);
    try {
        Listener.SetActive(true);
        FAIL() << "bound a port in use";
    } catch (const ESocketError& e) {
        EXPECT_EQ(std::string(e.what()), "Could not bind socket to port " + std::to_string(busy) +
                                             ": Address already in use");
    }
    EXPECT_FALSE(Listener.Active());
    EXPECT_EQ(Listener.BoundPort(), 0);
    ::close(blocker);

    for (int32_t bad : {-1, 65536}) {
        Listener.SetDefaultPort(bad);
        EXPECT_THROW(Listener.SetActive(true), ESocketError);
        EXPECT_FALSE(Listener.Active());
    }

    const int32_t port = Start();
    TRawHttpConnection c(port);
    auto r = c.Post("x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 200);
}

TEST_F(HttpListenerTest, RestartsOnTheSamePortAfterStop) {
    const int32_t port = Start();
    {
        TRawHttpConnection c(port);
        ASSERT_TRUE(c.Post("a"));
    }
    Listener.SetActive(false);
    EXPECT_FALSE(Listener.Active());
    EXPECT_FALSE(TRawHttpConnection(port).Connected());
    Listener.SetDefaultPort(port);
    Listener.SetActive(true);
    EXPECT_EQ(Listener.BoundPort(), port);
    TRawHttpConnection c(port);
    auto r = c.Post("b");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, "POST /RPC2 b");
}

// Switching off while slow requests run: every one of them is answered, the
// switch-off returns only after they finished, idle connections are closed and
// no new connection is accepted.
TEST_F(HttpListenerTest, SwitchingOffLetsRunningRequestsFinishThenClosesIdleOnes) {
    constexpr int kSlow = 6;
    std::mutex m;
    std::condition_variable cv;
    int entered = 0;
    bool stopping = false;
    std::atomic<int> finished{0};
    OnCall = [&] {
        std::unique_lock<std::mutex> lock(m);
        ++entered;
        cv.notify_all();
        cv.wait(lock, [&] { return stopping; });
        lock.unlock();
        // Give the switch-off time to reach its wait; the result does not
        // depend on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ++finished;
    };
    const int32_t port = Start();
    TRawHttpConnection idle(port);
    ASSERT_TRUE(idle.Connected());
    std::vector<std::optional<test::THttpReply>> replies(kSlow);
    std::vector<std::thread> clients;
    for (int i = 0; i < kSlow; ++i)
        clients.emplace_back([&, i] {
            TRawHttpConnection c(port);
            replies[i] = c.Post("slow" + std::to_string(i));
        });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered == kSlow; }));
        stopping = true;
        cv.notify_all();
    }
    Listener.SetActive(false);
    EXPECT_EQ(finished, kSlow);
    for (auto& t : clients) t.join();
    for (int i = 0; i < kSlow; ++i) {
        ASSERT_TRUE(replies[i]) << i;
        EXPECT_EQ(replies[i]->Status, 200);
        EXPECT_EQ(replies[i]->Body, "POST /RPC2 slow" + std::to_string(i));
    }
    EXPECT_TRUE(idle.WaitForClose());
    EXPECT_FALSE(TRawHttpConnection(port).Connected());
}

TEST_F(HttpListenerTest, ARequestCannotSwitchItsOwnListenerOff) {
    std::atomic<bool> stopSelf{true};
    OnCall = [&] {
        if (stopSelf) Listener.SetActive(false);
    };
    const int32_t port = Start();
    TRawHttpConnection c(port);
    auto r = c.Post("x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 500);
    EXPECT_EQ(r->Body, "The HTTP listener cannot be switched off by one of its own requests");
    EXPECT_TRUE(Listener.Active());
    stopSelf = false;
    r = c.Post("y");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, "POST /RPC2 y");
}

TEST_F(HttpListenerTest, DestroyingAnActiveListenerSwitchesItOff) {
    auto listener = std::make_unique<THttpListener>();
    listener->SetRequestHandler(
        [](TConnectionThread&, const THttpRequest&, THttpResponse& r) { r.Body = "x"; });
    listener->SetActive(true);
    const int32_t port = listener->BoundPort();
    TRawHttpConnection c(port);
    ASSERT_TRUE(c.Post("a"));
    listener.reset();
    EXPECT_TRUE(c.WaitForClose());
    EXPECT_FALSE(TRawHttpConnection(port).Connected());
}

}  // namespace
}  // namespace vlx
