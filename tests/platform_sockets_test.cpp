// The listener's own sockets over loopback: binding, refusing a taken port,
// and a second handle of a connection that shuts it down for the peer.
// Built for Linux with the other tests and for Windows by tests/windows.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/Sockets.h"

namespace vlx {
namespace {

#if defined(_WIN32)
using TNative = SOCKET;
void CloseNative(TNative s) {
    closesocket(s);
}
#else
using TNative = int;
void CloseNative(TNative s) {
    ::close(s);
}
#endif

TNative ConnectLoopback(int32_t port) {
    const TNative s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
}

class SocketsTest : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(_WIN32)
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
#endif
        std::string reason;
        ASSERT_TRUE(OpenListenSocket(0, Listen, reason)) << reason;
    }
    void TearDown() override {
        CloseSocketHandle(Listen.Handle);
    }

    TListenSocket Listen;
};

TEST_F(SocketsTest, PortZeroBindsAFreePortThatAcceptsAndATakenPortIsRefused) {
    EXPECT_GT(Listen.Port, 0);
    EXPECT_NE(Listen.Handle, InvalidSocketHandle);
    const TNative client = ConnectLoopback(Listen.Port);
    const TNative server = ::accept(static_cast<TNative>(Listen.Handle), nullptr, nullptr);
    EXPECT_EQ(::send(client, "x", 1, 0), 1);
    char c = 0;
    EXPECT_EQ(::recv(server, &c, 1, 0), 1);
    EXPECT_EQ(c, 'x');
    CloseNative(client);
    CloseNative(server);

    TListenSocket second;
    std::string reason;
    EXPECT_FALSE(OpenListenSocket(Listen.Port, second, reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(second.Handle, InvalidSocketHandle);
}

TEST_F(SocketsTest, ADuplicateOutlivesTheOriginalAndItsShutdownEndsThePeersRead) {
    const TNative client = ConnectLoopback(Listen.Port);
    const TNative server = ::accept(static_cast<TNative>(Listen.Handle), nullptr, nullptr);
    const TSocketHandle copy = DuplicateSocketHandle(static_cast<TSocketHandle>(server));
    ASSERT_NE(copy, InvalidSocketHandle);
    CloseNative(server);
    // The connection lives on through the copy.
    EXPECT_EQ(::send(static_cast<TNative>(copy), "y", 1, 0), 1);
    char c = 0;
    EXPECT_EQ(::recv(client, &c, 1, 0), 1);
    EXPECT_EQ(c, 'y');

    // A read waiting in the peer returns once the copy shuts the connection.
    std::thread shutter([copy] { ShutdownSocketHandle(copy); });
    EXPECT_EQ(::recv(client, &c, 1, 0), 0);
    shutter.join();
    CloseSocketHandle(copy);
    CloseNative(client);
    EXPECT_EQ(DuplicateSocketHandle(InvalidSocketHandle), InvalidSocketHandle);
}

}  // namespace
}  // namespace vlx
