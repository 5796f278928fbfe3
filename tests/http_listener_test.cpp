// The HTTP listener over real loopback connections on ephemeral ports.
#include "platform/HttpListener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

TEST_F(HttpListenerTest, AResponseAfterALargeOneOnTheSameConnectionIsExact) {
    // The connection's request and response storage serve every request on
    // it: nothing of a large exchange may show in the next one.
    const int32_t port = Start();
    TRawHttpConnection c(port);
    const std::string large(300 * 1024, 'L');
    auto r = c.Post(large);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, "POST /RPC2 " + large);
    r = c.Post("s");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, "POST /RPC2 s");
    EXPECT_EQ(r->Header("content-length"), "12");
}

// ---------------------------------------------------------------------------
// Hostile clients

// A client that sends its request a few bytes at a time, to see when the
// listener cuts it. Every loop is bounded by its steps.
class TSlowClient {
public:
    TSlowClient(const char* source, int32_t port) {
        FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        if (FSocket >= 0 &&
            (::bind(FSocket, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
             ::connect(FSocket, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)) {
            ::close(FSocket);
            FSocket = -1;
        }
    }
    ~TSlowClient() {
        if (FSocket >= 0) ::close(FSocket);
    }
    bool Connected() const { return FSocket >= 0; }

    // Sends text in pieces of piece bytes, one every interval, until it is
    // all sent or the listener closes the connection. Returns how long the
    // connection lived, or nullopt when it outlived the whole text.
    std::optional<std::chrono::milliseconds> Trickle(std::string_view text, size_t piece,
                                                     std::chrono::milliseconds interval) {
        const auto start = std::chrono::steady_clock::now();
        const auto lived = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
        };
        while (!text.empty()) {
            const size_t n = std::min(piece, text.size());
            if (::send(FSocket, text.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
                return lived();
            text.remove_prefix(n);
            if (ClosedWithin(interval)) return lived();
        }
        return std::nullopt;
    }

    // True when the listener closes the connection (or sends anything, which
    // a cut connection never does) within the time given.
    bool ClosedWithin(std::chrono::milliseconds time) {
        pollfd p{FSocket, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(time.count())) <= 0) return false;
        char c;
        const ssize_t n = ::recv(FSocket, &c, 1, MSG_DONTWAIT);
        return n <= 0;
    }

private:
    int FSocket = -1;
};

TEST_F(HttpListenerTest, FramingThatCouldHideARequestIsRefusedAndTheConnectionClosed) {
    const int32_t port = Start();
    const std::string hidden = "POST /hidden HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx";
    const std::string body = "abcde" + hidden;
    struct TCase {
        const char* Name;
        std::string Request;
        int Status;   // 0: no answer expected at all
        bool Closed;  // the connection ends after the answer
        int Calls;    // handler calls
    } cases[] = {
        {"two different lengths",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body,
         400, true, 0},
        {"the same length twice",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nabcde", 200,
         false, 1},
        {"a blank before the colon of Content-Length",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length : 5\r\n\r\n" + body, 400, true, 0},
        {"a blank before the colon of Transfer-Encoding",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding\t: "
         "chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n" +
             hidden,
         400, true, 0},
        {"a folded Content-Length",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n 5\r\n\r\n" + body, 400, true, 0},
        {"a folded line elsewhere",
         "POST / HTTP/1.1\r\nHost: h\r\nX-A: a\r\n\tb\r\nContent-Length: 5\r\n\r\n" + body, 400,
         true, 0},
        {"a NUL in Content-Length",
         std::string("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\0 99\r\n\r\n", 51) + body,
         400, true, 0},
        {"a bare CR in a field",
         "POST / HTTP/1.1\r\nHost: h\r\nX-A: a\rb\r\nContent-Length: 5\r\n\r\n" + body, 400, true,
         0},
        {"two Host fields",
         "POST / HTTP/1.1\r\nHost: h\r\nHost: i\r\nContent-Length: 5\r\n\r\nabcde" + hidden, 400,
         true, 0},
        {"no Host in HTTP/1.1", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde" + hidden, 400,
         true, 0},
        {"no Host in HTTP/1.0", "POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\nabcde", 200, true, 1},
        {"Content-Length and Transfer-Encoding: read as chunked, then closed",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n" +
             hidden,
         200, true, 1},
        {"Transfer-Encoding in HTTP/1.0: read as chunked, then closed",
         "POST / HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n" +
             hidden,
         200, true, 1},
        {"a coding after chunked",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, "
         "identity\r\n\r\n5\r\nabcde\r\n0\r\n\r\n" +
             hidden,
         400, true, 0},
        {"chunked, then a second header",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
         "gzip\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
         400, true, 0},
        {"an unknown coding alone",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
         400, true, 0},
        {"a coding before chunked",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, "
         "chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
         501, true, 0},
        // Valid, but the HTTP layer decodes only an exact "chunked": refused
        // rather than read until the connection ends.
        {"blanks after chunked",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked "
         "\t\r\n\r\n5\r\nabcde\r\n0\r\n\r\n" +
             hidden,
         501, true, 0},
        {"chunked alone",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
         200, false, 1},
        {"no blank after the colon, a tab before the value",
         "POST / HTTP/1.1\r\nHost:h\r\nContent-Length:\t5\r\n\r\nabcde", 200, false, 1},
        {"lines ended by LF alone", "POST / HTTP/1.1\nHost: h\nContent-Length: 5\n\nabcde", 200,
         false, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Calls = 0;
        TRawHttpConnection conn(port);
        ASSERT_TRUE(conn.Send(c.Request));
        const auto start = std::chrono::steady_clock::now();
        auto r = conn.Receive();
        ASSERT_TRUE(r);
        // At once, not after a time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_EQ(r->Status, c.Status);
        if (c.Status == 200) {
            EXPECT_EQ(r->Body, "POST / abcde");
        }
        if (c.Closed) {
            EXPECT_TRUE(conn.WaitForClose());
        } else {
            EXPECT_EQ(conn.Post("again")->Body, "POST /RPC2 again");
        }
        EXPECT_EQ(Calls, c.Calls + (c.Closed ? 0 : 1));
    }
}

TEST_F(HttpListenerTest, BodiesPastTheBudgetAreRefusedUnreadUntilItIsFree) {
    // Of a budget of 1000 bytes the first 3 of each body are not counted.
    Listener.SetMaxBodiesInFlight(1000);
    Listener.SetMaxBodiesPerAddress(1000);
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    int inside = 0;
    OnCall = [&] {
        std::unique_lock<std::mutex> l(lock);
        ++inside;
        changed.notify_all();
        changed.wait_for(l, std::chrono::seconds(30), [&] { return release; });
    };
    const int32_t port = Start();
    // A body of 603 bytes is held in the handler: 400 bytes are left.
    std::thread holder([&] {
        TRawHttpConnection c(port);
        auto r = c.Post(std::string(603, 'a'));
        EXPECT_TRUE(r && r->Status == 200);
    });
    {
        std::unique_lock<std::mutex> l(lock);
        ASSERT_TRUE(changed.wait_for(l, std::chrono::seconds(30), [&] { return inside == 1; }));
    }
    {
        // Only the head is sent: the answer comes before any of the body.
        TRawHttpConnection c(port);
        ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 404\r\n\r\n"));
        auto r = c.Receive();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Status, 503);
        EXPECT_EQ(r->Header("retry-after"), "1");
        EXPECT_TRUE(c.WaitForClose());
    }
    {
        // A chunked body is counted as it arrives: cut once it passes.
        TSlowClient c("127.0.0.1", port);
        const std::string chunk = "12c\r\n" + std::string(300, 'b') + "\r\n";
        EXPECT_TRUE(c.Trickle("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                  chunk + chunk + chunk,
                              chunk.size(), std::chrono::milliseconds(100)));
    }
    {
        std::lock_guard<std::mutex> l(lock);
        release = true;
        changed.notify_all();
    }
    holder.join();
    EXPECT_EQ(Calls, 1);
    // The budget is whole again.
    TRawHttpConnection c(port);
    auto r = c.Post(std::string(1000, 'c'));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 200);
}

// Declared lengths count against the share of their client address (here a
// quarter of 8000 bytes, as the body limit is smaller), not against the whole budget: one address
// cannot take it, while other addresses' bodies come in beside.
TEST_F(HttpListenerTest, OneAddressGetsOnlyItsShareOfTheBodyBudget) {
    Listener.SetMaxBodiesInFlight(8000);
    Listener.SetMaxBodySize(1900);
    const int32_t port = Start();
    const auto head = [](int length) {
        return "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(length) +
               "\r\n\r\n";
    };
    // Two bodies from one address declare 1500 bytes and send 10 of them;
    // then a third of 501 bytes passes the share. (Should the third's head
    // come first, one of the two is refused instead: start again.)
    std::vector<std::unique_ptr<TRawHttpConnection>> pending;
    bool refused = false;
    for (int attempt = 1; attempt <= 20 && !refused; ++attempt) {
        pending.clear();
        for (int i = 0; i < 2; ++i) {
            pending.push_back(std::make_unique<TRawHttpConnection>("127.0.0.2", port));
            ASSERT_TRUE(pending.back()->Send(head(750) + std::string(10, 'p')));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
        TRawHttpConnection probe("127.0.0.2", port);
        ASSERT_TRUE(probe.Send(head(501) + std::string(501, 'x')));
        auto r = probe.Receive();
        ASSERT_TRUE(r);
        refused = r->Status == 503 && pending[0]->Quiet(0) && pending[1]->Quiet(0);
        if (refused) {
            EXPECT_EQ(r->Header("retry-after"), "1");
        }
    }
    ASSERT_TRUE(refused);
    const int before = Calls;
    {
        TRawHttpConnection small("127.0.0.2", port);
        auto r = small.Post(std::string(500, 's'));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Status, 200);  // 1500 + 500 fit the share of 2000
    }
    // Every other address has its own share, and the budget counts only
    // what has arrived.
    for (const char* other : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        TRawHttpConnection c(other, port);
        auto r = c.Post(std::string(1900, 'o'));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Status, 200) << other;
    }
    EXPECT_EQ(Calls, before + 4);
    // The share comes back when the bodies end.
    pending.clear();
    bool served = false;
    for (int attempt = 0; attempt < 200 && !served; ++attempt) {
        TRawHttpConnection c("127.0.0.2", port);
        auto r = c.Post(std::string(1900, 'b'));
        served = r && r->Status == 200;
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(served);
}

TEST_F(HttpListenerTest, SlowHeadsAndSlowBodiesAreCutWhileBriskClientsAreServed) {
    using std::chrono::milliseconds;
    Listener.SetHeadTimeout(400);
    Listener.SetMinBodyRate(2000);
    Listener.SetBodyRateGrace(400);
    const int32_t port = Start();
    const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Type: text/xml\r\n";
    struct TCase {
        const char* Name;
        std::string Text;
        size_t Piece;
        bool Cut;
    } cases[] = {
        // A byte of the head every 20 ms: every byte is fresh, but the head
        // never ends within its time.
        {"slow head", head + "X-Pad: " + std::string(200, 'p') + "\r\n", 1, true},
        // 50 bytes a second after a quick head, far below the minimum rate.
        {"slow body", head + "Content-Length: 4000\r\n\r\n" + std::string(4000, 'b'), 1, true},
        // A burst that is far ahead of the rate, then a byte every 20 ms:
        // the burst does not buy the stall.
        {"burst, then a stall",
         head + "Content-Length: 20000\r\n\r\n" + std::string(3000, 'b') + std::string(200, '~'), 1,
         true},
        // 100 bytes every 20 ms (5000 bytes a second) pass.
        {"brisk body", head + "Content-Length: 3000\r\n\r\n" + std::string(3000, 'b'), 100, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TSlowClient client("127.0.0.2", port);
        ASSERT_TRUE(client.Connected());
        // The slow body's head (and the burst) goes at once.
        const size_t quick = c.Piece != 1                            ? 0
                             : c.Text.find('~') != std::string::npos ? c.Text.find('~')
                             : c.Text.find("\r\n\r\n") != std::string::npos
                                 ? c.Text.find("\r\n\r\n") + 4
                                 : 0;
        ASSERT_FALSE(
            client.Trickle(std::string_view(c.Text).substr(0, quick), quick + 1, milliseconds(0)));
        const auto lived =
            client.Trickle(std::string_view(c.Text).substr(quick), c.Piece, milliseconds(20));
        if (c.Cut) {
            ASSERT_TRUE(lived);
            EXPECT_GE(lived->count(), 300);
            EXPECT_LT(lived->count(), 2000);
        } else {
            EXPECT_FALSE(lived);
        }
    }
    // A kept-alive connection gets the head time-out again from the end of
    // its last request: idle past it, it is closed, long before the session
    // time-out of 10 seconds.
    TRawHttpConnection kept("127.0.0.3", port);
    ASSERT_TRUE(kept.Post("a"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(kept.WaitForClose());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// The limit of one address holds once more than three quarters of the slots
// are taken; until then an address may use the room.
TEST_F(HttpListenerTest, OneAddressCannotTakeEverySlot) {
    struct TCase {
        int32_t Limit, PerAddress, Allowed, Others;
    } cases[] = {
        {8, 2, 2, 4},  // as set
        {6, 0, 3, 1},  // by default half the connection limit
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Limit << "/" << c.PerAddress);
        Listener.SetMaxConnections(c.Limit);
        Listener.SetMaxConnectionsPerAddress(c.PerAddress);
        const int32_t port = Start();
        std::vector<std::unique_ptr<TRawHttpConnection>> held;
        for (int32_t i = 0; i < c.Allowed; ++i) {
            held.push_back(std::make_unique<TRawHttpConnection>("127.0.0.2", port));
            ASSERT_TRUE(held.back()->Post("held"));
        }
        {
            TRawHttpConnection room("127.0.0.2", port);
            auto r = room.Post("room");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->Body, "POST /RPC2 room");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (int32_t i = 0; i < c.Others; ++i) {
            held.push_back(std::make_unique<TRawHttpConnection>("127.0.0.4", port));
            ASSERT_TRUE(held.back()->Post("held"));
        }
        // Clients behind one address learn why.
        TRawHttpConnection over("127.0.0.2", port);
        auto refused = over.Post("over");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->Status, 503);
        EXPECT_EQ(refused->Header("retry-after"), "5");
        EXPECT_TRUE(over.WaitForClose());
        TRawHttpConnection other("127.0.0.3", port);
        auto r = other.Post("other");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Body, "POST /RPC2 other");
        EXPECT_EQ(Calls, c.Allowed + c.Others + 2);
        Calls = 0;
        held.clear();
        Listener.SetActive(false);
    }
}

// A full house gives way: a newcomer takes the place of the connection idle
// longest, failing that of the slowest body; a connection whose handler runs
// is never cut, and when all of them run the newcomer is closed.
TEST_F(HttpListenerTest, AFullHouseLetsTheNewcomerIn) {
    using std::chrono::milliseconds;
    Listener.SetMaxConnections(3);
    Listener.SetMaxConnectionsPerAddress(3);
    std::mutex m;
    std::condition_variable cv;
    int entered = 0;
    bool release = false;
    OnCall = [&] {
        std::unique_lock<std::mutex> lock(m);
        ++entered;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    };
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    const int32_t port = Start();
    const auto served = [&](const char* source, const char* body) {
        TRawHttpConnection c(source, port);
        auto r = c.Post(body);
        return r && r->Body == std::string("POST /RPC2 ") + body;
    };
    {
        // Three idle connections; the oldest gives way, the others stay.
        auto oldest = std::make_unique<TRawHttpConnection>("127.0.0.2", port);
        ASSERT_TRUE(oldest->Post("1"));
        std::this_thread::sleep_for(milliseconds(20));
        TRawHttpConnection second("127.0.0.2", port);
        ASSERT_TRUE(second.Post("2"));
        TRawHttpConnection third("127.0.0.2", port);
        ASSERT_TRUE(third.Post("3"));
        EXPECT_TRUE(served("127.0.0.3", "new"));
        EXPECT_TRUE(oldest->WaitForClose());
        auto r = second.Post("again");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Body, "POST /RPC2 again");
    }
    {
        // No idle connection: the body that arrives most slowly gives way.
        TSlowClient slow("127.0.0.2", port);
        TSlowClient brisk("127.0.0.2", port);
        TRawHttpConnection waiting("127.0.0.4", port);  // keeps its slot while it works
        const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n";
        ASSERT_FALSE(slow.Trickle(head + std::string(10, 's'), 1000, milliseconds(0)));
        ASSERT_FALSE(brisk.Trickle(head + std::string(900, 'b'), 1000, milliseconds(0)));
        ASSERT_TRUE(waiting.Send(head + std::string(950, 'w')));
        std::this_thread::sleep_for(milliseconds(50));
        EXPECT_TRUE(served("127.0.0.3", "new"));
        EXPECT_TRUE(slow.ClosedWithin(milliseconds(2000)));
        EXPECT_FALSE(brisk.ClosedWithin(milliseconds(0)));
        ASSERT_TRUE(waiting.Send(std::string(50, 'w')));
        auto r = waiting.Receive();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Status, 200);
    }
    std::this_thread::sleep_for(milliseconds(50));
    {
        // Every handler runs: they all finish, the newcomer is closed.
        {
            std::lock_guard<std::mutex> lock(m);
            release = false;
            entered = 0;
        }
        std::vector<std::optional<test::THttpReply>> replies(3);
        std::vector<std::thread> clients;
        for (int i = 0; i < 3; ++i)
            clients.emplace_back([&, i] {
                TRawHttpConnection c("127.0.0.5", port);
                replies[i] = c.Post("busy");
            });
        {
            std::unique_lock<std::mutex> lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered == 3; }));
        }
        TRawHttpConnection newcomer("127.0.0.3", port);
        if (newcomer.Connected() && newcomer.Send(PostRequest("late"))) {
            EXPECT_FALSE(newcomer.Receive());
        }
        {
            std::lock_guard<std::mutex> lock(m);
            release = true;
            cv.notify_all();
        }
        for (auto& t : clients) t.join();
        for (const auto& r : replies) {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->Body, "POST /RPC2 busy");
        }
    }
}

// Refused before they cost a thread: in a full house a newcomer whose
// address holds its fair share (the house divided among the addresses in
// it), and for a second after a 503 for too many connections, newcomers
// from that address.
TEST_F(HttpListenerTest, ClientsThatHoldTheirShareOrWereJustToldToWaitAreClosedAtOnce) {
    Listener.SetMaxConnections(4);
    Listener.SetMaxConnectionsPerAddress(3);
    const int32_t port = Start();
    const auto unanswered = [&](const char* source) {
        TRawHttpConnection c(source, port);
        return !c.Connected() || !c.Send(PostRequest("no")) || !c.Receive();
    };
    std::vector<std::unique_ptr<TRawHttpConnection>> held;
    for (const char* source : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3"}) {
        held.push_back(std::make_unique<TRawHttpConnection>(source, port));
        ASSERT_TRUE(held.back()->Post("held"));
    }
    const int calls = Calls;
    // Two addresses in a house of four: 127.0.0.2 holds more than its two.
    EXPECT_TRUE(unanswered("127.0.0.2"));
    EXPECT_EQ(Calls, calls);
    // A new address is let in, in the place of 127.0.0.2's oldest.
    TRawHttpConnection other("127.0.0.4", port);
    auto r = other.Post("new");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, "POST /RPC2 new");
    EXPECT_TRUE(held[0]->WaitForClose());
    held.clear();
    other.Close();
    Listener.SetActive(false);

    // One address beyond its limit of three in a house under pressure: a
    // 503, then a quiet second.
    const int32_t again = Start();
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<TRawHttpConnection>("127.0.0.2", again));
        ASSERT_TRUE(held.back()->Post("held"));
    }
    TRawHttpConnection over("127.0.0.2", again);
    r = over.Post("over");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 503);
    TRawHttpConnection quiet("127.0.0.2", again);
    EXPECT_TRUE(!quiet.Connected() || !quiet.Send(PostRequest("q")) || !quiet.Receive());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    TRawHttpConnection later("127.0.0.2", again);
    r = later.Post("later");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 503);
}

// Above three quarters of the slots, connections that wait for a first head
// or idle between requests get the shorter deadlines, until the pressure is
// off again.
TEST_F(HttpListenerTest, UnderPressureIdleAndWaitingConnectionsAreCutSooner) {
    using std::chrono::milliseconds;
    Listener.SetMaxConnections(4);
    Listener.SetPressureHeadTimeout(300);
    Listener.SetPressureIdleTimeout(300);
    const int32_t port = Start();
    {
        // Three of four slots: no pressure, nobody is cut within a second.
        TSlowClient waiting("127.0.0.2", port);
        TRawHttpConnection idle("127.0.0.2", port);
        TRawHttpConnection other("127.0.0.3", port);
        ASSERT_TRUE(idle.Post("a"));
        ASSERT_TRUE(other.Post("a"));
        EXPECT_FALSE(waiting.ClosedWithin(milliseconds(1000)));
        auto r = idle.Post("b");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Body, "POST /RPC2 b");
    }
    std::this_thread::sleep_for(milliseconds(50));
    // Four of four: one goes, soon; the three left are no pressure.
    std::vector<std::unique_ptr<TSlowClient>> waiting;
    for (const char* source : {"127.0.0.2", "127.0.0.3"})
        waiting.push_back(std::make_unique<TSlowClient>(source, port));
    std::vector<std::unique_ptr<TRawHttpConnection>> idle;
    for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
        idle.push_back(std::make_unique<TRawHttpConnection>(source, port));
        ASSERT_TRUE(idle.back()->Post("x"));
    }
    int closed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::vector<bool> gone(4, false);
    while (closed == 0 && std::chrono::steady_clock::now() < deadline) {
        for (size_t i = 0; i < 2; ++i)
            if (!gone[i] && waiting[i]->ClosedWithin(milliseconds(10))) gone[i] = true, ++closed;
        for (size_t i = 0; i < 2; ++i)
            if (!gone[2 + i] && idle[i]->ClosedWithin(10)) gone[2 + i] = true, ++closed;
    }
    EXPECT_EQ(closed, 1);
    std::this_thread::sleep_for(milliseconds(700));
    for (size_t i = 0; i < 2; ++i) {
        if (!gone[i]) {
            EXPECT_FALSE(waiting[i]->ClosedWithin(milliseconds(0)));
        }
        if (!gone[2 + i]) {
            EXPECT_FALSE(idle[i]->ClosedWithin(0));
        }
    }
}

// Memory running out in the listener's own code (here a body growing in a
// process whose address space is nearly used up, as in a 32-bit host) drops
// that one connection; nothing unwinds into the HTTP layer, which would end
// the process.
TEST_F(HttpListenerTest, RunningOutOfMemoryDropsTheConnectionAndTheServerServesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#else
    const auto run = [this] {
        Listener.SetMaxBodySize(int64_t{1} << 30);
        Listener.SetMaxBodiesInFlight(0);
        Listener.SetMaxBodiesPerAddress(0);
        const int32_t port = Start();
        const std::string piece(1 << 20, 'b');
        // What the process has mapped now, and 128 MiB more.
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        if (pages == 0) std::_Exit(3);
        const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (128u << 20);
        const rlimit r{limit, limit};
        if (::setrlimit(RLIMIT_AS, &r) != 0) std::_Exit(4);
        {
            TRawHttpConnection c(port);
            if (!c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1073741824\r\n\r\n"))
                std::_Exit(5);
            // The body grows until its storage cannot; then the connection ends.
            int sent = 0;
            while (sent < 512 && c.Send(piece)) ++sent;
            if (sent == 512) std::_Exit(6);
        }
        for (int attempt = 0; attempt < 500; ++attempt) {
            TRawHttpConnection c(port);
            auto reply = c.Post("after");
            if (reply && reply->Body == "POST /RPC2 after") std::_Exit(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::_Exit(7);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace vlx
