// HTTP or HTTPS POSTs: HttpPost over a connection of its own for each call,
// THttpSession over one connection kept for the next call to the same server.
//
// Both send the body with the headers Accept "*/*", Content-Type "text/xml",
// Connection "Keep-Alive" and Content-Length, follow no redirect, take only
// an answer of status 200 as an answer, use a proxy only when one is named
// (proxies of the environment are ignored), send basic credentials with the
// request itself when asked, always verify the server's TLS certificate and
// host name, give up after the connect, read and total time-outs, and never
// send a request twice. HttpPost is re-entrant: separate calls may run on separate
// threads. A THttpSession serves one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Exceptions.h"
#include "platform/Export.h"

namespace vlx {

// The TLS protocol versions a caller may ask for.
enum class TSSLVersion : uint8_t {
    svNegotiate,  // the best version both sides offer, TLS 1.2 or later
    svTLSv1_2,    // TLS 1.2 only
    svTLSv1_3,    // TLS 1.3 only
};

// A failed POST. StatusCode is the answer's HTTP status when the server
// answered with any status but 200 (a redirection included), 0 when there
// was no usable answer
// (no connection, a TLS failure, an answer above the size limit). The message
// names the URL and what happened.
class VLX_API EHttpError : public Exception {
public:
    EHttpError(std::string message, int32_t statusCode)
        : Exception(std::move(message)), FStatusCode(statusCode) {}
    int32_t StatusCode() const noexcept { return FStatusCode; }

private:
    int32_t FStatusCode;
};

struct THttpPostSettings {
    std::string Url;  // "http://..." or "https://..."; other schemes are refused
    // Proxy: used only when ProxyHost is not empty; credentials are sent with
    // the request only when ProxyBasicAuth is set.
    std::string ProxyHost;
    int32_t ProxyPort = 0;
    bool ProxyBasicAuth = false;
    std::string ProxyUserName;
    std::string ProxyPassword;
    // Basic authentication towards the server, sent with the request itself.
    bool BasicAuth = false;
    std::string UserName;
    std::string Password;
    // TLS (https only): trusted roots (empty: the system's; on Windows the
    // system's chain engine verifies the server then), the client's own
    // certificate and key (PEM files; empty: none), the protocol version.
    std::string SSLRootCertFile;
    std::string SSLCertFile;
    std::string SSLKeyFile;
    TSSLVersion SSLVersion = TSSLVersion::svNegotiate;
    // The largest answer body accepted, in bytes.
    int64_t MaxResponseSize = int64_t{256} * 1024 * 1024;
    // Seconds allowed for making the connection (with a proxy's tunnel and
    // the TLS handshake), and seconds allowed without a byte of the request
    // or the answer moving once it is made; 0 or less means no limit.
    int32_t ConnectTimeout = 30;
    int32_t ReadTimeout = 120;
    // Seconds allowed for the whole call, from its start to the last byte of
    // the answer; 0 or less means no limit.
    int32_t TotalTimeout = 0;
};

// POSTs body to settings.Url and returns the answer body as it arrived (its
// content type is not looked at). Raises EHttpError: "HTTP POST to <url>
// failed: <status> <reason>" for any status but 200, "... failed: <transport
// error>" when no answer arrived, "... failed: the answer exceeds the limit
// of <n> bytes" above MaxResponseSize, "... failed: no connection within the
// connect time-out of <n> s", "... failed: nothing received within the read
// time-out of <n> s" and "... failed: the call took longer than the total
// time-out of <n> s".
VLX_API std::string HttpPost(const THttpPostSettings& settings, std::string_view body);

// POSTs like HttpPost, but keeps the connection (and the TLS session) for the
// next Post to the same server: scheme, host and port of the URL, proxy and
// TLS settings all equal (the path may differ). A Post with other settings,
// and Close, drop the connection first. When the server has closed a kept
// connection while it was idle, a new one is opened before the request is
// sent. A request that was sent on a kept connection and got no answer at
// all is never sent again (the server may have carried it out): the Post
// raises "... failed: the kept connection closed without an answer after the
// request was sent; the server may have carried the call out, so it is not
// sent again". Raises what HttpPost raises too. One thread at a time;
// separate sessions may run in parallel.
class VLX_API THttpSession {
public:
    THttpSession();
    ~THttpSession();
    THttpSession(const THttpSession&) = delete;
    THttpSession& operator=(const THttpSession&) = delete;

    std::string Post(const THttpPostSettings& settings, std::string_view body);
    // Closes the kept connection, if any.
    void Close() noexcept;
    // How many connections this session has opened so far (for tests and
    // benchmarks that check the reuse).
    int64_t ConnectionsOpened() const noexcept;

private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
};

}  // namespace vlx
