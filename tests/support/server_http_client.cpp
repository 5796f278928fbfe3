/*
 * Speaks just enough HTTP over a blocking socket to send raw bytes and watch how a server answers
 * or closes. Fill appends what arrives to FBuffer; Receive cuts one reply off its front and, when
 * the length is known, leaves the rest for the next call. The closing checks look at FBuffer
 * before the socket, because bytes already read no longer show there. Constructors do not throw: a
 * failed connection leaves FSocket at -1, and later calls report it.
 */
#include "support/server_http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vlx::test {

std::string THttpReply::Header(const std::string& lowerName) const {
    auto it = Headers.find(lowerName);
    return it == Headers.end() ? std::string() : it->second;
}

TRawHttpConnection::TRawHttpConnection(int32_t port, bool ipv6) {
    FSocket = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FSocket < 0) return;
    // Thirty seconds each way, so a server that hangs makes a call fail instead of blocking the
    // test for good.
    timeval timeout{30, 0};
    ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(FSocket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Sends small pieces at once instead of letting the system gather them, which matters when a
    // test sends a request in parts.
    const int one = 1;
    ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc;
    if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        rc = ::connect(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        rc = ::connect(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) Close();
}

// Binds to source, a numeric IPv4 address, before connecting, so the server sees it as the peer.
// The zero port in from lets the system choose one.
TRawHttpConnection::TRawHttpConnection(std::string_view source, int32_t port) {
    FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FSocket < 0) return;
    timeval timeout{30, 0};
    ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(FSocket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const int one = 1;
    ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    const std::string text(source);
    if (::inet_pton(AF_INET, text.c_str(), &from.sin_addr) != 1 ||
        ::bind(FSocket, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        Close();
        return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Close();
}

TRawHttpConnection::~TRawHttpConnection() {
    Close();
}

// Resetting to -1 makes a second call do nothing, so the destructor cannot close a descriptor
// number that has since been reused.
void TRawHttpConnection::Close() {
    if (FSocket >= 0) ::close(FSocket);
    FSocket = -1;
}

bool TRawHttpConnection::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        if (FSocket < 0) return false;
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(FSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool TRawHttpConnection::Fill() {
    if (FSocket < 0) return false;
    char chunk[16384];
    const ssize_t n = ::recv(FSocket, chunk, sizeof chunk, 0);
    // Close, time-out and error all look the same to the caller.
    if (n <= 0) return false;
    FBuffer.append(chunk, static_cast<size_t>(n));
    return true;
}

std::optional<THttpReply> TRawHttpConnection::Receive(bool headOnly) {
    size_t end;
    // The head can arrive in pieces, even split inside the blank line, so the whole buffer is
    // searched again after each read.
    while ((end = FBuffer.find("\r\n\r\n")) == std::string::npos)
        if (!Fill()) return std::nullopt;
    THttpReply reply;
    const std::string head = FBuffer.substr(0, end);
    FBuffer.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    const size_t space = statusLine.find(' ');
    if (statusLine.rfind("HTTP/1.", 0) != 0 || space == std::string::npos) return std::nullopt;
    // In "HTTP/1.1 200 OK" the space is at 8; atoi starts at 9 and stops at the next blank, giving
    // 200.
    reply.Status = std::atoi(statusLine.c_str() + space + 1);
    while (lineEnd != std::string::npos) {
        const size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line =
            head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Header looks names up in lower case. When a name repeats, the last value stays.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        reply.Headers[name] = line.substr(v);
    }
    // A reply to HEAD may state a Content-Length without sending a body, and waiting for one would
    // run into the time-out.
    if (headOnly) return reply;
    const std::string length = reply.Header("content-length");
    if (!length.empty()) {
        const size_t n = std::strtoull(length.c_str(), nullptr, 10);
        while (FBuffer.size() < n)
            if (!Fill()) return std::nullopt;
        reply.Body = FBuffer.substr(0, n);
        FBuffer.erase(0, n);
    } else {
        // Without a length the body runs until the connection ends, so nothing more can follow it.
        while (Fill()) {
        }
        reply.Body = std::move(FBuffer);
        FBuffer.clear();
    }
    return reply;
}

std::optional<THttpReply> TRawHttpConnection::Post(std::string_view body, std::string_view target) {
    if (!Send(PostRequest(body, target))) return std::nullopt;
    return Receive();
}

// A byte that does arrive is consumed and gives false, so call this only when no further reply is
// to be read.
bool TRawHttpConnection::WaitForClose() {
    if (!FBuffer.empty()) return false;
    char c;
    const ssize_t n = FSocket < 0 ? 0 : ::recv(FSocket, &c, 1, 0);
    // 0: orderly close; an error other than the receive time-out: reset.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool TRawHttpConnection::ClosedWithin(int milliseconds) {
    if (!FBuffer.empty() || FSocket < 0) return FSocket < 0;
    pollfd p{FSocket, POLLIN, 0};
    // poll reports a close as readable just like data; WaitForClose then tells them apart without
    // blocking.
    if (::poll(&p, 1, milliseconds) <= 0) return false;
    return WaitForClose();
}

bool TRawHttpConnection::Quiet(int milliseconds) {
    if (!FBuffer.empty() || FSocket < 0) return false;
    pollfd p{FSocket, POLLIN, 0};
    // Only a full wait without any event counts: a close ends the quiet as much as data does.
    return ::poll(&p, 1, milliseconds) == 0;
}

std::string PostRequest(std::string_view body, std::string_view target) {
    std::string r = "POST ";
    r += target;
    r += " HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\nContent-Length: ";
    r += std::to_string(body.size());
    r += "\r\n\r\n";
    r += body;
    return r;
}

}  // namespace vlx::test
