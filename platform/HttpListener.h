// The HTTP listener: an HTTP/1.1 server that serves every connection on a
// thread of its own and hands each GET or POST request to one request handler.
//
// Bound on all local interfaces (IPv6 and IPv4 on one socket where the system
// has IPv6, IPv4 alone otherwise). Connections are kept alive between
// requests. What never reaches the request handler is answered here: other
// methods with 405, a declared body above the body limit with 413 (before the
// body is read), a request that arrives while the listener switches off with
// 503, malformed HTTP with whatever status the HTTP layer chooses. A chunked
// body that grows past the limit closes the connection. Connections beyond
// the connection limit are closed as soon as they are accepted. A connection
// idle for the session time-out is closed.
//
// Threads: the settings, SetActive and the destructor belong to the thread
// that controls the listener; the request handler runs concurrently on the
// connection threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Exceptions.h"
#include "platform/Export.h"
#include "platform/RefCounted.h"

namespace vlx {

// A listener that cannot be switched on; the message names the port and the
// reason, e.g. "Could not bind socket to port 8080: Address already in use".
class VLX_API ESocketError : public Exception {
public:
    using Exception::Exception;
};

// The thread object of the connection a request arrived on. Passed through to
// request handlers, which treat it as opaque; valid only during the request.
class VLX_API TConnectionThread : public TObject {
public:
    TConnectionThread(const TConnectionThread&) = delete;
    TConnectionThread& operator=(const TConnectionThread&) = delete;

private:
    friend class THttpListener;
    TConnectionThread() = default;
};

// One received request. Body is the posted entity as 8-bit bytes (empty for
// a request without one).
struct THttpRequest {
    std::string_view Method;  // "GET" or "POST"
    std::string_view Target;  // the request target, e.g. "/RPC2"
    std::string Body;
};

// The response the request handler fills; sent when the handler returns. An
// empty ContentType or Server sends no such header.
struct THttpResponse {
    int32_t Status = 200;
    std::string ContentType;
    std::string Server;
    std::string Body;
};

// The request handler. Any exception it lets out is answered with 500 and the
// exception's text; the connection stays usable.
using THttpRequestHandler = std::function<void(
    TConnectionThread& thread, const THttpRequest& request, THttpResponse& response)>;

class VLX_API THttpListener {
public:
    static constexpr int32_t kDefaultSessionTimeout = 10000;          // milliseconds
    static constexpr int64_t kDefaultMaxBodySize = 16 * 1024 * 1024;  // bytes
    static constexpr int32_t kDefaultMaxConnections = 256;

    THttpListener();
    // Switches the listener off first (see SetActive).
    ~THttpListener();
    THttpListener(const THttpListener&) = delete;
    THttpListener& operator=(const THttpListener&) = delete;

    // The port bound by the next switch-on. 0 asks the system for a free port
    // (BoundPort tells which).
    void SetDefaultPort(int32_t port) noexcept { FDefaultPort = port; }
    int32_t DefaultPort() const noexcept { return FDefaultPort; }

    // The handler called for each GET and POST request. Set it while inactive.
    void SetRequestHandler(THttpRequestHandler handler) { FHandler = std::move(handler); }

    // Idle time after which a connection is closed, in milliseconds (used in
    // whole seconds, rounded up; 0 or less: never). Default 10000.
    void SetSessionTimeout(int32_t milliseconds) noexcept { FSessionTimeout = milliseconds; }
    int32_t SessionTimeout() const noexcept { return FSessionTimeout; }
    // Largest accepted request body in bytes. Default 16 MiB.
    void SetMaxBodySize(int64_t bytes) noexcept { FMaxBodySize = bytes; }
    int64_t MaxBodySize() const noexcept { return FMaxBodySize; }
    // Most connections served at once (at least 1). Default 256.
    void SetMaxConnections(int32_t count) noexcept { FMaxConnections = count; }
    int32_t MaxConnections() const noexcept { return FMaxConnections; }
    // The settings above are used from the next switch-on.

    // On: binds DefaultPort on all interfaces and starts accepting; raises
    // ESocketError naming the port and the reason when the port cannot be
    // bound (or is outside 0..65535), and stays off. Off: stops accepting,
    // waits until every request whose handler has begun has been answered
    // (requests completed meanwhile get 503 and never reach the handler),
    // then closes the remaining connections and joins their threads; called
    // from one of its own requests it raises ESocketError instead of waiting
    // for itself. Same state: nothing.
    void SetActive(bool value);
    bool Active() const noexcept { return FDaemon != nullptr; }

    // The port actually bound while active (the chosen one when DefaultPort
    // is 0); 0 while inactive.
    int32_t BoundPort() const noexcept { return FBoundPort; }

private:
    struct TState;
    void Start();
    void Stop();

    int32_t FDefaultPort = 0;
    int32_t FSessionTimeout = kDefaultSessionTimeout;
    int64_t FMaxBodySize = kDefaultMaxBodySize;
    int32_t FMaxConnections = kDefaultMaxConnections;
    int32_t FBoundPort = 0;
    THttpRequestHandler FHandler;
    void* FDaemon = nullptr;
    std::unique_ptr<TState> FState;
};

}  // namespace vlx
