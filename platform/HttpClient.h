// One HTTP or HTTPS POST per call, over a connection of its own.
//
// HttpPost sends the body with the headers Accept "*/*", Content-Type
// "text/xml", Connection "Keep-Alive" and Content-Length, follows no
// redirect, uses a proxy only when one is named (proxies of the environment
// are ignored), sends basic credentials with the request itself when asked,
// and always verifies the server's TLS certificate and host name. Re-entrant:
// separate calls may run on separate threads.
#pragma once

#include <cstdint>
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

// A failed POST. StatusCode is the answer's HTTP status (400 or more) when the
// server answered with an error status, 0 when there was no usable answer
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
    // TLS (https only): trusted roots (empty: the system's), the client's own
    // certificate and key (PEM files; empty: none), the protocol version.
    std::string SSLRootCertFile;
    std::string SSLCertFile;
    std::string SSLKeyFile;
    TSSLVersion SSLVersion = TSSLVersion::svNegotiate;
    // The largest answer body accepted, in bytes.
    int64_t MaxResponseSize = int64_t{256} * 1024 * 1024;
};

// POSTs body to settings.Url and returns the answer body as it arrived (its
// content type is not looked at). Raises EHttpError: "HTTP POST to <url>
// failed: <status> <reason>" for a status of 400 or more, "... failed:
// <transport error>" when no answer arrived, "... failed: the answer exceeds
// the limit of <n> bytes" above MaxResponseSize.
VLX_API std::string HttpPost(const THttpPostSettings& settings, std::string_view body);

}  // namespace vlx
