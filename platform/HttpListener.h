// The HTTP listener: an HTTP/1.1 server that serves every connection on a
// thread of its own and hands each GET or POST request to one request handler.
//
// Bound on all local interfaces (IPv6 and IPv4 on one socket where the system
// has IPv6, IPv4 alone otherwise). Connections are kept alive between
// requests. Every request head is screened before its body is read, and what
// never reaches the request handler is answered here; the connection is
// closed after the answer unless noted:
// - other methods: 405 (the connection stays usable);
// - framing that two parsers could read two ways: 400 for a blank between a
//   field name and its colon or any other byte that is not a name, a folded
//   line, a NUL or bare CR in a field, two Content-Length headers with
//   different values, a transfer coding list whose last coding is not
//   chunked; in HTTP/1.1 no Host or two, in HTTP/1.0 two;
// - chunked after other transfer codings: 501, at once;
// - a request with both Content-Length and Transfer-Encoding, or with
//   Transfer-Encoding in HTTP/1.0: read as chunked and answered, and then
//   the connection is closed;
// - a declared body above the body limit: 413, before the body is read;
// - a declared body that would take its client address past its share of
//   the body budget, or the bodies received on all connections past the
//   budget: 503 with Retry-After, before the body is read;
// - a connection beyond the limit of one client address, once more than
//   three quarters of the connection slots are taken: 503 with Retry-After
//   once its head is in;
// - a request that arrives while the listener switches off: 503;
// - other malformed HTTP: whatever status the HTTP layer chooses.
// A body that grows past the body limit, the budget or its address's share
// closes the connection. When every connection slot is taken, a newcomer
// takes the slot of the connection that has waited longest for a head or
// idled longest between requests, failing those of the body in progress that
// arrives most slowly; a connection whose handler runs is never cut, and when
// all of them run the newcomer is closed. A connection is also closed when a
// request head is not complete within the head time-out (counted from the
// connection's opening or from the end of the previous request on it;
// shorter while more than three quarters of the slots are taken), when a
// body brings less than the minimum body rate over a window of the grace
// time, and when it is idle for the session time-out. Together these keep
// slow clients from holding every slot.
//
// Threads: the settings, SetActive and the destructor belong to the thread
// that controls the listener; the request handler runs concurrently on the
// connection threads. No exception leaves the listener's code into the HTTP
// layer: whatever fails there (memory included) drops that one connection.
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
    // ---- Defaults of the settings below ----
    // The connection limits and the body budget by address space
    // (AddressSpaceDefaults.h): 1024 connections, 16 per address and 64 MiB;
    // in a 32-bit process, where the host's 2 GB hold every connection
    // thread's stack and the bodies in flight beside the host itself, 64, 32
    // and 16 MiB.
    static constexpr int32_t kDefaultMaxConnections = kAddressSpaceDefaults.MaxConnections;
    static constexpr int32_t kDefaultMaxConnectionsPerAddress =
        kAddressSpaceDefaults.MaxConnectionsPerAddress;
    static constexpr int64_t kDefaultMaxBodiesInFlight = kAddressSpaceDefaults.MaxBodiesInFlight;
    static constexpr int32_t kDefaultSessionTimeout = 10000;          // milliseconds
    static constexpr int64_t kDefaultMaxBodySize = 16 * 1024 * 1024;  // bytes
    static constexpr int32_t kDefaultHeadTimeout = 10000;             // milliseconds
    static constexpr int32_t kDefaultPressureHeadTimeout = 2000;      // milliseconds
    static constexpr int32_t kDefaultPressureIdleTimeout = 1000;      // milliseconds
    static constexpr int32_t kDefaultMinBodyRate = 4096;              // bytes per second
    static constexpr int32_t kDefaultBodyRateGrace = 10000;           // milliseconds
    // ---- end of the defaults ----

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
    // whole seconds, rounded up; 0 or less: never).
    void SetSessionTimeout(int32_t milliseconds) noexcept { FSessionTimeout = milliseconds; }
    int32_t SessionTimeout() const noexcept { return FSessionTimeout; }
    // Largest accepted request body in bytes.
    void SetMaxBodySize(int64_t bytes) noexcept { FMaxBodySize = bytes; }
    int64_t MaxBodySize() const noexcept { return FMaxBodySize; }
    // Most connections served at once (at least 1). When all are taken a
    // newcomer takes the place of an idle or slow one (see above).
    void SetMaxConnections(int32_t count) noexcept { FMaxConnections = count; }
    int32_t MaxConnections() const noexcept { return FMaxConnections; }
    // Most connections served at once from one client address while more
    // than three quarters of the connection slots are taken; those beyond it
    // are then answered 503 with Retry-After (and for a second after that,
    // closed at once). While there is room an address may use it, so that a
    // load test or many clients behind one address are not refused for
    // nothing. 0 or less: half the connection limit (at least 1).
    void SetMaxConnectionsPerAddress(int32_t count) noexcept { FMaxPerAddress = count; }
    int32_t MaxConnectionsPerAddress() const noexcept { return FMaxPerAddress; }
    // The body budget: the most bytes of request bodies received and held at
    // once across all connections, counted as they arrive, from the first
    // byte until the answer is sent; the first bytes of every body, up to a
    // 256th of the budget but at most 16 KiB, are not counted, so that small
    // calls always pass. 0 or less: no budget.
    void SetMaxBodiesInFlight(int64_t bytes) noexcept { FMaxBodiesInFlight = bytes; }
    int64_t MaxBodiesInFlight() const noexcept { return FMaxBodiesInFlight; }
    // The share of one client address: the most bytes that the bodies in
    // flight from one address may declare (a chunked body: may have
    // received) together. 0 or less: a quarter of the body budget, but at
    // least the body limit and at most the budget (no share when there is
    // no budget).
    void SetMaxBodiesPerAddress(int64_t bytes) noexcept { FMaxBodiesPerAddress = bytes; }
    int64_t MaxBodiesPerAddress() const noexcept { return FMaxBodiesPerAddress; }
    // Time a request head may take, in milliseconds (0 or less: no limit).
    void SetHeadTimeout(int32_t milliseconds) noexcept { FHeadTimeout = milliseconds; }
    int32_t HeadTimeout() const noexcept { return FHeadTimeout; }
    // While more than three quarters of the connection slots are taken: the
    // time a connection's first request head may take, and the time a
    // connection may wait idle for its next one, in milliseconds (0 or less:
    // as without pressure).
    void SetPressureHeadTimeout(int32_t milliseconds) noexcept { FPressureHead = milliseconds; }
    int32_t PressureHeadTimeout() const noexcept { return FPressureHead; }
    void SetPressureIdleTimeout(int32_t milliseconds) noexcept { FPressureIdle = milliseconds; }
    int32_t PressureIdleTimeout() const noexcept { return FPressureIdle; }
    // The least rate at which a body must arrive once its head is in, in
    // bytes per second (0 or less: no minimum), measured over a sliding
    // window: once the grace time (in milliseconds) has passed since the
    // head, a body must have brought MinBodyRate bytes for each second over
    // the last half to whole grace time, so that a burst cannot buy a long
    // stall.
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
    int32_t FMaxPerAddress = kDefaultMaxConnectionsPerAddress;
    int64_t FMaxBodiesInFlight = kDefaultMaxBodiesInFlight;
    int64_t FMaxBodiesPerAddress = 0;
    int32_t FHeadTimeout = kDefaultHeadTimeout;
    int32_t FPressureHead = kDefaultPressureHeadTimeout;
    int32_t FPressureIdle = kDefaultPressureIdleTimeout;
    int32_t FMinBodyRate = kDefaultMinBodyRate;
    int32_t FBodyRateGrace = kDefaultBodyRateGrace;
    int32_t FBoundPort = 0;
    THttpRequestHandler FHandler;
    void* FDaemon = nullptr;
    std::unique_ptr<TState> FState;
};

}  // namespace vlx
