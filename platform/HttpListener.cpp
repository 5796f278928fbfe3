#include "platform/HttpListener.h"

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "platform/Sockets.h"

namespace vlx {

// The shared state of one switched-on period: the request callbacks reach it
// through the daemon's closure pointers. Running counts requests that have
// entered the handler and whose answer has not been sent (or cut); Stop sets
// Stopping and then waits for Running to reach 0 before the daemon goes. A
// request increments Running before it looks at Stopping, and Stop sets
// Stopping before it looks at Running, so (the atomics being sequentially
// consistent) either the request sees Stopping and is refused, or Stop sees it
// running and waits for it.
struct THttpListener::TState {
    struct TRequest {
        TConnectionThread Thread;
        THttpRequest Request;
        bool Allowed = true;   // false: the body is discarded and 405 answered
        bool Counted = false;  // counted in Running
    };

    THttpRequestHandler Handler;
    uint64_t MaxBodySize = 0;
    std::atomic<int64_t> Running{0};
    std::atomic<bool> Stopping{false};
    std::mutex Lock;  // with Idle: Stop's wait for Running to reach 0
    std::condition_variable Idle;

    void Finished() {
        if (Running.fetch_sub(1) == 1 && Stopping.load()) {
            std::lock_guard<std::mutex> lock(Lock);
            Idle.notify_all();
        }
    }

    static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url,
                             const char* method, const char* version, const char* data,
                             size_t* dataSize, void** requestContext);
    static void Completed(void* cls, MHD_Connection* connection, void** requestContext,
                          MHD_RequestTerminationCode code);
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

MHD_Result Send(MHD_Connection* connection, unsigned status, const THttpResponse& response,
                bool close) {
    MHD_Response* r = MHD_create_response_from_buffer(
        response.Body.size(), const_cast<char*>(response.Body.data()), MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    bool ok = true;
    if (!response.ContentType.empty())
        ok &= MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE,
                                      response.ContentType.c_str()) == MHD_YES;
    if (!response.Server.empty())
        ok &=
            MHD_add_response_header(r, MHD_HTTP_HEADER_SERVER, response.Server.c_str()) == MHD_YES;
    if (close) ok &= MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close") == MHD_YES;
    const MHD_Result result = ok ? MHD_queue_response(connection, status, r) : MHD_NO;
    MHD_destroy_response(r);
    return result;
}

// Answers a request that never reaches the handler; close ends the
// connection after the answer.
MHD_Result Refuse(MHD_Connection* connection, unsigned status, const char* text, bool close) {
    THttpResponse response;
    response.ContentType = "text/plain";
    response.Body = text;
    return Send(connection, status, response, close);
}

}  // namespace

MHD_Result THttpListener::TState::Access(void* cls, MHD_Connection* connection, const char* url,
                                         const char* method, const char*, const char* data,
                                         size_t* dataSize, void** requestContext) {
    auto* state = static_cast<TState*>(cls);
    auto* request = static_cast<TRequest*>(*requestContext);
    if (request == nullptr) {
        // The headers are in; the body (if any) has not been read yet.
        request = new TRequest;
        *requestContext = request;
        if (state->Stopping.load())
            return Refuse(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "Service Unavailable", true);
        if (std::strcmp(method, MHD_HTTP_METHOD_POST) == 0) {
            request->Request.Method = MHD_HTTP_METHOD_POST;
        } else if (std::strcmp(method, MHD_HTTP_METHOD_GET) == 0) {
            request->Request.Method = MHD_HTTP_METHOD_GET;
        } else {
            // Answered once the request is in, so the connection stays usable.
            request->Allowed = false;
        }
        if (const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                             MHD_HTTP_HEADER_CONTENT_LENGTH)) {
            // The HTTP layer has already refused a Content-Length that is not a number.
            const unsigned long long declared = std::strtoull(length, nullptr, 10);
            if (declared > state->MaxBodySize)
                return Refuse(connection, MHD_HTTP_CONTENT_TOO_LARGE, "Content Too Large", true);
            // Grown as the body arrives beyond this, so that a declared size
            // alone cannot claim much memory.
            if (request->Allowed)
                request->Request.Body.reserve(std::min<unsigned long long>(declared, 1 << 20));
        }
        return MHD_YES;
    }
    if (*dataSize != 0) {
        // Only a chunked body can grow past the limit here; no response may be
        // queued while data arrives, so the connection is dropped.
        if (request->Request.Body.size() + *dataSize > state->MaxBodySize) return MHD_NO;
        if (request->Allowed) request->Request.Body.append(data, *dataSize);
        *dataSize = 0;
        return MHD_YES;
    }
    if (!request->Allowed)
        return Refuse(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Method Not Allowed", false);
    state->Running.fetch_add(1);
    if (state->Stopping.load()) {
        state->Finished();
        return Refuse(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "Service Unavailable", true);
    }
    request->Counted = true;
    request->Request.Target = url;
    THttpResponse response;
    try {
        if (!state->Handler) throw std::runtime_error("No request handler");
        tServing = state;
        state->Handler(request->Thread, request->Request, response);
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
    auto* request = static_cast<TRequest*>(*requestContext);
    if (request == nullptr) return;
    const bool counted = request->Counted;
    delete request;
    *requestContext = nullptr;
    if (counted) static_cast<TState*>(cls)->Finished();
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
    const unsigned timeout =
        FSessionTimeout > 0 ? static_cast<unsigned>((FSessionTimeout + 999) / 1000) : 0;
    const unsigned limit = FMaxConnections > 0 ? static_cast<unsigned>(FMaxConnections) : 1;
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION |
                           MHD_USE_POLL | MHD_USE_ITC | (v6 ? MHD_USE_DUAL_STACK : 0);
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, static_cast<uint16_t>(bound), nullptr, nullptr, &TState::Access, state.get(),
        MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listen.Handle),
        MHD_OPTION_CONNECTION_TIMEOUT, timeout, MHD_OPTION_CONNECTION_LIMIT, limit,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED,
        &TState::Completed, state.get(), MHD_OPTION_END);
    if (daemon == nullptr) fail(EIO);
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
        FState->Idle.wait(lock, [this] { return FState->Running.load() == 0; });
    }
    MHD_stop_daemon(daemon);
    if (listenSocket != MHD_INVALID_SOCKET)
        CloseSocketHandle(static_cast<TSocketHandle>(listenSocket));
    FDaemon = nullptr;
    FState.reset();
    FBoundPort = 0;
}

}  // namespace vlx
