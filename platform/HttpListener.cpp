#include "platform/HttpListener.h"

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "platform/Sockets.h"
#include "platform/ThreadWait.h"

namespace vlx {

namespace {

int64_t NowNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Where a connection stands, for the watchdog.
enum TPhase : int32_t {
    phHead,  // waiting for a request head: bounded by the head time-out
    phBody,  // the head is in, the body arrives: bounded by the minimum rate
    phBusy,  // the handler runs or the answer is sent: not bounded here
};

}  // namespace

// The shared state of one switched-on period: the request callbacks reach it
// through the daemon's closure pointers. Running counts requests that have
// entered the handler and whose answer has not been sent (or cut); Stop sets
// Stopping and then waits for Running to reach 0 before the daemon goes. A
// request increments Running before it looks at Stopping, and Stop sets
// Stopping before it looks at Running, so (the atomics being sequentially
// consistent) either the request sees Stopping and is refused, or Stop sees it
// running and waits for it.
struct THttpListener::TState {
    // One per connection, made when it is accepted and reused by each of its
    // requests (served one after the other): the request, its body buffer and
    // the response keep their storage between requests.
    struct TConnection {
        TConnectionThread Thread;
        THttpRequest Request;
        THttpResponse Response;
        bool Allowed = true;   // false: the body is discarded and 405 answered
        bool Counted = false;  // counted in Running
        int64_t Reserved = 0;  // bytes of the body budget this request holds
        // A duplicate of the connection's socket, for the watchdog.
        TSocketHandle Socket = InvalidSocketHandle;
        std::atomic<int32_t> Phase{phHead};
        std::atomic<int64_t> Since{0};      // when the phase began (steady clock, ns)
        std::atomic<int64_t> BodyBytes{0};  // body bytes received in phBody
        bool Cut = false;                   // the watchdog has shut the socket (under Lock)
        int64_t Kept = 0;                   // large buffer bytes kept, counted in TState::Kept
        TConnection* Prev = nullptr;        // the list of open connections (under Lock)
        TConnection* Next = nullptr;

        void Enter(TPhase phase) noexcept {
            Since.store(NowNs(), std::memory_order_relaxed);
            Phase.store(phase, std::memory_order_release);
        }
    };

    THttpRequestHandler Handler;
    uint64_t MaxBodySize = 0;
    int64_t MaxInFlight = 0;  // 0: no budget
    int64_t HeadTimeoutNs = 0;
    int64_t MinBodyRate = 0;
    int64_t BodyGraceNs = 0;
    std::atomic<int64_t> InFlight{0};
    std::atomic<int64_t> Running{0};
    std::atomic<bool> Stopping{false};
    std::mutex Lock;  // with Idle: Stop's wait for Running to reach 0
    std::condition_variable Idle;

    std::mutex ConnectionsLock;  // guards the connection list and the watchdog's stop
    TConnection* Connections = nullptr;
    std::condition_variable WatchdogWake;
    bool WatchdogStop = false;
    std::thread Watchdog;

    void Finished() {
        if (Running.fetch_sub(1) == 1 && Stopping.load()) {
            std::lock_guard<std::mutex> lock(Lock);
            Idle.notify_all();
        }
    }

    // Takes bytes of the body budget; false (nothing taken) when they would
    // pass it.
    bool Reserve(TConnection& c, int64_t bytes) noexcept {
        if (MaxInFlight <= 0 || bytes <= 0) return true;
        int64_t now = InFlight.load(std::memory_order_relaxed);
        do {
            if (now + bytes > MaxInFlight) return false;
        } while (!InFlight.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
        c.Reserved += bytes;
        return true;
    }

    // Ends the request on c: its budget is returned, its count dropped, its
    // storage kept for the next request. Large buffers are kept too, so that
    // a connection that answers large calls again and again does not fault
    // in fresh pages for each, but only within a limit for all connections
    // together, so that idle connections hold little.
    void EndRequest(TConnection& c) {
        if (c.Reserved != 0) {
            InFlight.fetch_sub(c.Reserved, std::memory_order_relaxed);
            c.Reserved = 0;
        }
        const bool counted = c.Counted;
        c.Counted = false;
        c.Allowed = true;
        c.Request.Body.clear();
        c.Response.Body.clear();
        int64_t kept = 0;
        for (std::string* buffer : {&c.Request.Body, &c.Response.Body}) {
            const int64_t capacity = static_cast<int64_t>(buffer->capacity());
            if (capacity <= kSmallBuffer) continue;
            if (capacity <= kLargeBuffer && kept + capacity <= 2 * kLargeBuffer)
                kept += capacity;
            else
                std::string().swap(*buffer);
        }
        if (kept != c.Kept) {
            const int64_t total = Kept.fetch_add(kept - c.Kept, std::memory_order_relaxed);
            if (kept > c.Kept && total + (kept - c.Kept) > kMaxKept) {
                // Over the limit for all connections: this one keeps nothing.
                Kept.fetch_sub(kept, std::memory_order_relaxed);
                std::string().swap(c.Request.Body);
                std::string().swap(c.Response.Body);
                c.Kept = 0;
            } else {
                c.Kept = kept;
            }
        }
        c.Enter(phHead);
        if (counted) Finished();
    }

    // Buffers up to kSmallBuffer are always kept; larger ones up to
    // kLargeBuffer while all connections together keep at most kMaxKept.
    static constexpr int64_t kSmallBuffer = 64 * 1024;
    static constexpr int64_t kLargeBuffer = 8 * 1024 * 1024;
    static constexpr int64_t kMaxKept = kAddressSpaceDefaults.MaxKeptBuffers;
    std::atomic<int64_t> Kept{0};

    void RunWatchdog();

    static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url,
                             const char* method, const char* version, const char* data,
                             size_t* dataSize, void** requestContext);
    static void Completed(void* cls, MHD_Connection* connection, void** requestContext,
                          MHD_RequestTerminationCode code);
    static void Notify(void* cls, MHD_Connection* connection, void** socketContext,
                       MHD_ConnectionNotificationCode code);
};

namespace {

// The listener whose handler this thread is running, if any.
thread_local const void* tServing = nullptr;

// The per-connection buffer of the HTTP layer (request line, headers, read
// and write buffers; the body goes to the request's own string). The HTTP
// layer clears it for every request, so its size is paid per call as well as
// per idle connection; 16 KiB still holds a request head of several KiB.
constexpr size_t kConnectionMemory = 16 * 1024;

std::string BindMessage(int32_t port, const char* reason) {
    return "Could not bind socket to port " + std::to_string(port) + ": " + reason;
}

// Queues response. The body is handed over without a copy: it lives in the
// connection's storage, which stays untouched until the request is complete.
MHD_Result Send(MHD_Connection* connection, unsigned status, const THttpResponse& response,
                bool close, const char* retryAfter = nullptr) {
    MHD_Response* r = MHD_create_response_from_buffer(
        response.Body.size(), const_cast<char*>(response.Body.data()), MHD_RESPMEM_PERSISTENT);
    if (r == nullptr) return MHD_NO;
    bool ok = true;
    if (!response.ContentType.empty())
        ok &= MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE,
                                      response.ContentType.c_str()) == MHD_YES;
    if (!response.Server.empty())
        ok &=
            MHD_add_response_header(r, MHD_HTTP_HEADER_SERVER, response.Server.c_str()) == MHD_YES;
    if (retryAfter != nullptr)
        ok &= MHD_add_response_header(r, MHD_HTTP_HEADER_RETRY_AFTER, retryAfter) == MHD_YES;
    if (close) ok &= MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close") == MHD_YES;
    const MHD_Result result = ok ? MHD_queue_response(connection, status, r) : MHD_NO;
    MHD_destroy_response(r);
    return result;
}

// Answers a request that never reaches the handler; close ends the
// connection after the answer.
MHD_Result Refuse(MHD_Connection* connection, THttpResponse& response, unsigned status,
                  const char* text, bool close, const char* retryAfter = nullptr) {
    response.ContentType = "text/plain";
    response.Server.clear();
    response.Body = text;
    return Send(connection, status, response, close, retryAfter);
}

bool SameTextAscii(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view Trim(std::string_view text) noexcept {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// What the framing headers of a request say, over every occurrence of each.
struct TFraming {
    const char* Length = nullptr;  // the first Content-Length
    bool LengthsDiffer = false;    // a later Content-Length differs from the first
    int Codings = 0;               // transfer codings named, over all headers
    bool OnlyChunked = true;       // every coding named is "chunked"
};

MHD_Result ScanFraming(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto& f = *static_cast<TFraming*>(cls);
    if (key == nullptr || value == nullptr) return MHD_YES;
    if (SameTextAscii(key, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
        if (f.Length == nullptr)
            f.Length = value;
        else if (Trim(f.Length) != Trim(value))
            f.LengthsDiffer = true;
    } else if (SameTextAscii(key, MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
        std::string_view list = value;
        for (;;) {
            const size_t comma = list.find(',');
            const std::string_view coding = Trim(list.substr(0, comma));
            ++f.Codings;
            if (!SameTextAscii(coding, "chunked")) f.OnlyChunked = false;
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    return MHD_YES;
}

}  // namespace

void THttpListener::TState::Notify(void* cls, MHD_Connection* connection, void** socketContext,
                                   MHD_ConnectionNotificationCode code) {
    auto* state = static_cast<TState*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* c = new TConnection;
        // A socket of our own for the same connection: the watchdog may shut
        // it down at any time, and its number cannot be reused meanwhile.
        if (const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
            c->Socket = DuplicateSocketHandle(static_cast<TSocketHandle>(info->connect_fd));
        c->Enter(phHead);
        {
            std::lock_guard<std::mutex> lock(state->ConnectionsLock);
            c->Next = state->Connections;
            if (c->Next != nullptr) c->Next->Prev = c;
            state->Connections = c;
        }
        *socketContext = c;
        return;
    }
    auto* c = static_cast<TConnection*>(*socketContext);
    if (c == nullptr) return;
    *socketContext = nullptr;
    {
        std::lock_guard<std::mutex> lock(state->ConnectionsLock);
        if (c->Prev != nullptr)
            c->Prev->Next = c->Next;
        else
            state->Connections = c->Next;
        if (c->Next != nullptr) c->Next->Prev = c->Prev;
    }
    state->EndRequest(*c);
    state->Kept.fetch_sub(c->Kept, std::memory_order_relaxed);
    CloseSocketHandle(c->Socket);
    delete c;
}

void THttpListener::TState::RunWatchdog() {
    // Looks often enough that a deadline is kept to within a fifth of the
    // shortest time limit.
    int64_t shortest = 1'000'000'000;
    if (HeadTimeoutNs > 0) shortest = std::min(shortest, HeadTimeoutNs);
    if (MinBodyRate > 0 && BodyGraceNs > 0) shortest = std::min(shortest, BodyGraceNs);
    const auto tick =
        std::chrono::nanoseconds(std::clamp<int64_t>(shortest / 5, 5'000'000, 200'000'000));
    std::unique_lock<std::mutex> lock(ConnectionsLock);
    while (!WatchdogStop) {
        WatchdogWake.wait_for(lock, tick);
        const int64_t now = NowNs();
        for (TConnection* c = Connections; c != nullptr; c = c->Next) {
            if (c->Cut || c->Socket == InvalidSocketHandle) continue;
            const int32_t phase = c->Phase.load(std::memory_order_acquire);
            const int64_t elapsed = now - c->Since.load(std::memory_order_relaxed);
            bool cut = false;
            if (phase == phHead) {
                cut = HeadTimeoutNs > 0 && elapsed > HeadTimeoutNs;
            } else if (phase == phBody && MinBodyRate > 0) {
                // The grace time plus a second for every MinBodyRate bytes.
                const int64_t bytes = c->BodyBytes.load(std::memory_order_relaxed);
                const long double allowed =
                    static_cast<long double>(BodyGraceNs) +
                    static_cast<long double>(bytes) * 1e9L / static_cast<long double>(MinBodyRate);
                cut = static_cast<long double>(elapsed) > allowed;
            }
            if (cut) {
                // The connection's thread sees the end of its stream and
                // closes the connection.
                ShutdownSocketHandle(c->Socket);
                c->Cut = true;
            }
        }
    }
}

MHD_Result THttpListener::TState::Access(void* cls, MHD_Connection* connection, const char* url,
                                         const char* method, const char*, const char* data,
                                         size_t* dataSize, void** requestContext) {
    auto* state = static_cast<TState*>(cls);
    auto* c = static_cast<TConnection*>(*requestContext);
    if (c == nullptr) {
        // The head is in; the body (if any) has not been read yet.
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        c = info != nullptr ? static_cast<TConnection*>(info->socket_context) : nullptr;
        if (c == nullptr) return MHD_NO;
        *requestContext = c;
        c->BodyBytes.store(0, std::memory_order_relaxed);
        c->Enter(phBody);
        THttpResponse& response = c->Response;
        if (state->Stopping.load())
            return Refuse(connection, response, MHD_HTTP_SERVICE_UNAVAILABLE, "Service Unavailable",
                          true);
        TFraming framing;
        MHD_get_connection_values(connection, MHD_HEADER_KIND, &ScanFraming, &framing);
        if (framing.LengthsDiffer)
            return Refuse(connection, response, MHD_HTTP_BAD_REQUEST, "Bad Request", true);
        if (framing.Codings != 0 && (framing.Codings != 1 || !framing.OnlyChunked))
            return Refuse(connection, response, MHD_HTTP_NOT_IMPLEMENTED, "Not Implemented", true);
        if (std::strcmp(method, MHD_HTTP_METHOD_POST) == 0) {
            c->Request.Method = MHD_HTTP_METHOD_POST;
        } else if (std::strcmp(method, MHD_HTTP_METHOD_GET) == 0) {
            c->Request.Method = MHD_HTTP_METHOD_GET;
        } else {
            // Answered once the request is in, so the connection stays usable.
            c->Allowed = false;
        }
        if (framing.Length != nullptr && framing.Codings == 0) {
            // The HTTP layer has already refused a Content-Length that is not a number.
            const unsigned long long declared = std::strtoull(framing.Length, nullptr, 10);
            if (declared > state->MaxBodySize)
                return Refuse(connection, response, MHD_HTTP_CONTENT_TOO_LARGE, "Content Too Large",
                              true);
            if (!state->Reserve(*c, static_cast<int64_t>(declared)))
                return Refuse(connection, response, MHD_HTTP_SERVICE_UNAVAILABLE,
                              "Service Unavailable", true, "1");
            // The declared length is within both limits and counted in the
            // budget: it is taken at once, so the body is never moved while
            // it grows.
            if (c->Allowed) c->Request.Body.reserve(declared);
        }
        return MHD_YES;
    }
    if (*dataSize != 0) {
        // Only a chunked body can grow past the limits here; no response may
        // be queued while data arrives, so the connection is dropped.
        const size_t have = c->Request.Body.size();
        if (have + *dataSize > state->MaxBodySize) return MHD_NO;
        if (have + *dataSize > static_cast<size_t>(c->Reserved) &&
            !state->Reserve(*c, static_cast<int64_t>(have + *dataSize) - c->Reserved))
            return MHD_NO;
        if (c->Allowed) c->Request.Body.append(data, *dataSize);
        c->BodyBytes.fetch_add(static_cast<int64_t>(*dataSize), std::memory_order_relaxed);
        *dataSize = 0;
        return MHD_YES;
    }
    c->Enter(phBusy);
    THttpResponse& response = c->Response;
    if (!c->Allowed)
        return Refuse(connection, response, MHD_HTTP_METHOD_NOT_ALLOWED, "Method Not Allowed",
                      false);
    state->Running.fetch_add(1);
    if (state->Stopping.load()) {
        state->Finished();
        return Refuse(connection, response, MHD_HTTP_SERVICE_UNAVAILABLE, "Service Unavailable",
                      true);
    }
    c->Counted = true;
    c->Request.Target = url;
    response.Status = 200;
    response.ContentType.clear();
    response.Server.clear();
    response.Body.clear();
    try {
        if (!state->Handler) throw std::runtime_error("No request handler");
        tServing = state;
        state->Handler(c->Thread, c->Request, response);
        tServing = nullptr;
    } catch (const std::exception& e) {
        tServing = nullptr;
        response = THttpResponse{500, "text/plain", {}, e.what()};
    } catch (...) {
        tServing = nullptr;
        response = THttpResponse{500, "text/plain", {}, "Internal Server Error"};
    }
    const unsigned status = response.Status >= 100 && response.Status <= 999
                                ? static_cast<unsigned>(response.Status)
                                : MHD_HTTP_INTERNAL_SERVER_ERROR;
    return Send(connection, status, response, false);
}

void THttpListener::TState::Completed(void* cls, MHD_Connection*, void** requestContext,
                                      MHD_RequestTerminationCode) {
    auto* c = static_cast<TConnection*>(*requestContext);
    if (c == nullptr) return;
    *requestContext = nullptr;
    static_cast<TState*>(cls)->EndRequest(*c);
}

THttpListener::THttpListener() = default;

THttpListener::~THttpListener() {
    if (Active()) Stop();
}

void THttpListener::SetActive(bool value) {
    if (value == Active()) return;
    if (value)
        Start();
    else
        Stop();
}

void THttpListener::Start() {
    const int32_t port = FDefaultPort;
    if (port < 0 || port > 65535) throw ESocketError(BindMessage(port, "port out of range"));

    // The socket is made here rather than by the HTTP layer so that a failure
    // to bind reports its real reason and port 0 can be resolved.
    TListenSocket listen;
    std::string reason;
    if (!OpenListenSocket(port, listen, reason))
        throw ESocketError(BindMessage(port, reason.c_str()));
    const bool v6 = listen.DualStack;
    const int32_t bound = listen.Port;
    const auto fail = [&](int error) {
        CloseSocketHandle(listen.Handle);
        throw ESocketError(BindMessage(port, std::strerror(error)));
    };

    auto state = std::make_unique<TState>();
    state->Handler = FHandler;
    state->MaxBodySize = FMaxBodySize > 0 ? static_cast<uint64_t>(FMaxBodySize) : 0;
    state->MaxInFlight = FMaxBodiesInFlight > 0 ? FMaxBodiesInFlight : 0;
    state->HeadTimeoutNs = FHeadTimeout > 0 ? int64_t{FHeadTimeout} * 1'000'000 : 0;
    state->MinBodyRate = FMinBodyRate > 0 ? FMinBodyRate : 0;
    state->BodyGraceNs = FBodyRateGrace > 0 ? int64_t{FBodyRateGrace} * 1'000'000 : 0;
    const unsigned timeout =
        FSessionTimeout > 0 ? static_cast<unsigned>((FSessionTimeout + 999) / 1000) : 0;
    const unsigned limit = FMaxConnections > 0 ? static_cast<unsigned>(FMaxConnections) : 1;
    const unsigned perAddress =
        FMaxPerAddress > 0 ? static_cast<unsigned>(FMaxPerAddress) : std::max(1u, limit / 2);
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION |
                           MHD_USE_POLL | MHD_USE_ITC | (v6 ? MHD_USE_DUAL_STACK : 0);
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, static_cast<uint16_t>(bound), nullptr, nullptr, &TState::Access, state.get(),
        MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listen.Handle),
        MHD_OPTION_CONNECTION_TIMEOUT, timeout, MHD_OPTION_CONNECTION_LIMIT, limit,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, perAddress, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED, &TState::Completed, state.get(),
        MHD_OPTION_NOTIFY_CONNECTION, &TState::Notify, state.get(), MHD_OPTION_END);
    if (daemon == nullptr) fail(EIO);
    if (state->HeadTimeoutNs > 0 || state->MinBodyRate > 0) {
        TState* s = state.get();
        try {
            state->Watchdog = std::thread([s] { s->RunWatchdog(); });
        } catch (...) {
            // As in Stop: the listening socket is ours to close.
            const MHD_socket listenSocket = MHD_quiesce_daemon(daemon);
            MHD_stop_daemon(daemon);
            if (listenSocket != MHD_INVALID_SOCKET)
                CloseSocketHandle(static_cast<TSocketHandle>(listenSocket));
            throw;
        }
    }
    FState = std::move(state);
    FDaemon = daemon;
    FBoundPort = bound;
}

void THttpListener::Stop() {
    // Waiting for the running requests would wait for this very one.
    if (tServing == FState.get())
        throw ESocketError("The HTTP listener cannot be switched off by one of its own requests");
    auto* daemon = static_cast<MHD_Daemon*>(FDaemon);
    FState->Stopping.store(true);
    // Stop accepting, let every request in progress be answered, then close
    // what is left: idle keep-alive connections and their threads.
    const MHD_socket listenSocket = MHD_quiesce_daemon(daemon);
    {
        std::unique_lock<std::mutex> lock(FState->Lock);
        WaitDispatchingSentMessages(lock, FState->Idle,
                                    [this] { return FState->Running.load() == 0; });
    }
    if (FState->Watchdog.joinable()) {
        {
            std::lock_guard<std::mutex> lock(FState->ConnectionsLock);
            FState->WatchdogStop = true;
        }
        FState->WatchdogWake.notify_all();
        FState->Watchdog.join();
    }
    MHD_stop_daemon(daemon);
    if (listenSocket != MHD_INVALID_SOCKET)
        CloseSocketHandle(static_cast<TSocketHandle>(listenSocket));
    FDaemon = nullptr;
    FState.reset();
    FBoundPort = 0;
}

}  // namespace vlx
