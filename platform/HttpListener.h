// The HTTP listener: an HTTP/1.1 server that serves every connection on a
// thread of its own and hands each GET or POST request to one request handler.
//
// Bound on all local interfaces (IPv6 and IPv4 on one socket where the system
// has IPv6, IPv4 alone otherwise). Connections are kept alive between
// requests. What never reaches the request handler is answered here, and the
// connection is closed after the answer unless noted:
// - other methods: 405 (the connection stays usable);
// - two Content-Length headers with different values: 400, since either
//   reading of the body would let a second request hide inside the first;
// - a transfer coding other than chunked alone: 501, at once;
// - a declared body above the body limit: 413, before the body is read;
// - a declared body that would take the bodies in flight on all connections
//   past the body budget: 503 with Retry-After, before the body is read;
// - a request that arrives while the listener switches off: 503;
// - malformed HTTP: whatever status the HTTP layer chooses.
// A chunked body that grows past the body limit or the budget closes the
// connection. Connections beyond the connection limit, or beyond the limit
// of one client address, are closed as soon as they are accepted. A
// connection is also closed when a request head is not complete within the
// head time-out (counted from the connection's opening or from the end of the
// previous request on it), when a body arrives more slowly than the minimum
// body rate once its grace time has passed, and when it is idle for the
// session time-out. Together these keep slow clients from holding every slot.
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

#include "platform/AddressSpaceDefaults.h"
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

    // An object the layer above keeps for the life of the connection (the
    // dispatcher keeps its parser here, made for the connection's first
    // request and reused for every later one); null until set. Destroyed
    // with the connection. Only the connection's own requests, one at a
    // time, reach it.
    TObject* GetLocal() const noexcept { return FLocal.get(); }
    void SetLocal(std::unique_ptr<TObject> local) noexcept { FLocal = std::move(local); }

private:
    friend class THttpListener;
    TConnectionThread() = default;

    std::unique_ptr<TObject> FLocal;
};

// One received request. Body is the posted entity as 8-bit bytes (empty for
// a request without one).
struct THttpRequest {
    std::string_view Method;  // "GET" or "POST"
    std::string_view Target;  // the request target, e.g. "/RPC2"
    std::string Body;
};

// The response the request handler fills; sent when the handler returns. An
// empty ContentType or Server sends no such header. The listener reuses one
// response per connection: a handler finds Body empty but may find capacity
// left from the connection's earlier answers, which it is welcome to use.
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
    // 256 and 64 MiB; 64 and 16 MiB in a 32-bit process (AddressSpaceDefaults.h).
    static constexpr int32_t kDefaultMaxConnections = kAddressSpaceDefaults.MaxConnections;
    static constexpr int64_t kDefaultMaxBodiesInFlight = kAddressSpaceDefaults.MaxBodiesInFlight;
    static constexpr int32_t kDefaultHeadTimeout = 10000;    // milliseconds
    static constexpr int32_t kDefaultMinBodyRate = 4096;     // bytes per second
    static constexpr int32_t kDefaultBodyRateGrace = 10000;  // milliseconds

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
    // Most connections served at once (at least 1). Default 256 (64 in a
    // 32-bit process).
    void SetMaxConnections(int32_t count) noexcept { FMaxConnections = count; }
    int32_t MaxConnections() const noexcept { return FMaxConnections; }
    // Most connections from one client address at once; 0 or less: half the
    // connection limit (at least 1). Default 0.
    void SetMaxConnectionsPerAddress(int32_t count) noexcept { FMaxPerAddress = count; }
    int32_t MaxConnectionsPerAddress() const noexcept { return FMaxPerAddress; }
    // The body budget: the most bytes of request bodies held at once across
    // all connections, from the head's arrival until the answer is sent. A
    // declared length is counted whole when its head arrives, a chunked body
    // as it arrives. 0 or less: no budget. Default 64 MiB (16 MiB in a 32-bit
    // process).
    void SetMaxBodiesInFlight(int64_t bytes) noexcept { FMaxBodiesInFlight = bytes; }
    int64_t MaxBodiesInFlight() const noexcept { return FMaxBodiesInFlight; }
    // Time a request head may take, in milliseconds (0 or less: no limit).
    // Default 10000.
    void SetHeadTimeout(int32_t milliseconds) noexcept { FHeadTimeout = milliseconds; }
    int32_t HeadTimeout() const noexcept { return FHeadTimeout; }
    // The least rate at which a body must arrive once its head is in, in
    // bytes per second (0 or less: no minimum), and the grace time before it
    // applies, in milliseconds: a body may take the grace time plus one
    // second for every MinBodyRate bytes received. Defaults 4096 and 10000.
    void SetMinBodyRate(int32_t bytesPerSecond) noexcept { FMinBodyRate = bytesPerSecond; }
    int32_t MinBodyRate() const noexcept { return FMinBodyRate; }
    void SetBodyRateGrace(int32_t milliseconds) noexcept { FBodyRateGrace = milliseconds; }
    int32_t BodyRateGrace() const noexcept { return FBodyRateGrace; }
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
    int32_t FMaxPerAddress = 0;
    int64_t FMaxBodiesInFlight = kDefaultMaxBodiesInFlight;
    int32_t FHeadTimeout = kDefaultHeadTimeout;
    int32_t FMinBodyRate = kDefaultMinBodyRate;
    int32_t FBodyRateGrace = kDefaultBodyRateGrace;
    int32_t FBoundPort = 0;
    THttpRequestHandler FHandler;
    void* FDaemon = nullptr;
    std::unique_ptr<TState> FState;
};

}  // namespace vlx
