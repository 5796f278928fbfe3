// A raw HTTP/1.1 client over one loopback TCP connection, for tests that need
// to see the exact bytes a server sends or to send bytes no real client would.
// Every receive gives up after 30 seconds, so a broken server fails the test
// instead of hanging it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vlx::test {

struct THttpReply {
    int Status = 0;
    std::map<std::string, std::string> Headers;  // names in lower case
    std::string Body;
    // The value of a header, or "" when absent.
    std::string Header(const std::string& lowerName) const;
};

class TRawHttpConnection {
public:
    // Connects to 127.0.0.1 (or ::1 when ipv6) on port; Connected() tells.
    explicit TRawHttpConnection(int32_t port, bool ipv6 = false);
    // Connects to 127.0.0.1 on port from the local address source (such as
    // "127.0.0.2"), so that tests can play several clients.
    TRawHttpConnection(std::string_view source, int32_t port);
    ~TRawHttpConnection();
    TRawHttpConnection(const TRawHttpConnection&) = delete;
    TRawHttpConnection& operator=(const TRawHttpConnection&) = delete;

    bool Connected() const noexcept { return FSocket >= 0; }
    // Sends all bytes; false when the peer has gone.
    bool Send(std::string_view bytes);
    // Reads one response; nullopt when the connection ends before a whole
    // response arrived. headOnly: the response has no body (a HEAD request).
    std::optional<THttpReply> Receive(bool headOnly = false);
    // Sends a POST of body to target (with Content-Length) and reads the reply.
    std::optional<THttpReply> Post(std::string_view body, std::string_view target = "/RPC2");
    // Waits until the peer closes the connection (true) or sends bytes (false).
    bool WaitForClose();
    // True when the peer closes the connection within the time given; false
    // when it stays open (or sends bytes) for that long.
    bool ClosedWithin(int milliseconds);
    // True when nothing arrives, not even the end, within the time given.
    bool Quiet(int milliseconds);
    void Close();

private:
    bool Fill();
    int FSocket = -1;
    std::string FBuffer;
};

// The text of a simple POST request with Content-Length.
std::string PostRequest(std::string_view body, std::string_view target = "/RPC2");

}  // namespace vlx::test
