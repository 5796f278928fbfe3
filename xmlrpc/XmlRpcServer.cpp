#include "xmlrpc/XmlRpcServer.h"

#if !defined(_WIN32)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <memory>
#include <mutex>

#include "vlxmlrpc_config.h"

namespace vlx {

namespace {

constexpr int32_t kSessionTimeout = 10000;  // milliseconds

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) &&
              std::atomic<int32_t>::is_always_lock_free);

// Sleeps while word holds value, and wakes one sleeper. The kernel's futex
// directly: the library's atomic wait yields the processor a few times before
// it sleeps, which under load puts the waiter at the back of the run queue and
// costs milliseconds of latency.

#if defined(_WIN32)
// Windows has no futex system call: the library's atomic wait.
void FutexWait(std::atomic<int32_t>& word, int32_t value) noexcept {
    word.wait(value);
}

void FutexWakeOne(std::atomic<int32_t>& word) noexcept {
    word.notify_one();
}
#else
void FutexWait(std::atomic<int32_t>& word, int32_t value) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<int32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr,
              nullptr, 0);
}

void FutexWakeOne(std::atomic<int32_t>& word) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<int32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
              0);
}
#endif

// Tells the processor that this is a spin-wait loop.
inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The first parameter as text, without leading and trailing blanks and
// control characters. Raises the list's index error when there is none and
// "Item is not a string type" when it is no string.
std::string TrimmedFirstParameter(const TRpcResultList& list) {
    const std::string text = list.Items(0)->GetAsString();
    size_t begin = 0, end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
    return text.substr(begin, end - begin);
}

void AddIntrospectionHandler(TRpcServer& server, const char* name,
                             void (TRpcServer::*operation)(TConnectionThread*, const std::string&,
                                                           TRpcResultList&, TRpcFunction&),
                             const char* signature, const char* help) {
    auto handler = std::make_unique<TRpcMethodHandler>();
    handler->Name = name;
    handler->Method = BindRPCMethod(&server, operation);
    handler->Signature = signature;
    handler->Help = help;
    server.RegisterMethodHandler(handler.release());
}

}  // namespace

void TRpcServer::TParserLock::lock() noexcept {
    const std::thread::id self = std::this_thread::get_id();
    if (FOwner.load(std::memory_order_relaxed) == self) {
        ++FDepth;
        return;
    }
    // A thread that has slept takes the lock as "taken with sleepers" (2),
    // since others may still sleep; newcomers do not spin while anyone sleeps,
    // so that a woken thread is not overtaken again and again.
    bool slept = false;
    for (;;) {
        for (int spin = 0; spin < 32; ++spin) {
            int32_t state = FState.load(std::memory_order_relaxed);
            if (state == 0 &&
                FState.compare_exchange_weak(state, slept ? 2 : 1, std::memory_order_acquire))
                goto taken;
            if (state == 2 && !slept) break;
            CpuRelax();
        }
        if (FState.exchange(2, std::memory_order_acquire) == 0) goto taken;
        FutexWait(FState, 2);
        slept = true;
    }
taken:
    FOwner.store(self, std::memory_order_relaxed);
    FDepth = 1;
}

void TRpcServer::TParserLock::unlock() noexcept {
    if (--FDepth > 0) return;
    FOwner.store(std::thread::id(), std::memory_order_relaxed);
    if (FState.exchange(0, std::memory_order_release) == 2) FutexWakeOne(FState);
}

const char* TRpcServer::ServerIdentification() noexcept {
    return "vlxmlrpc/" VLXMLRPC_VERSION;
}

TRpcServer::TRpcServer() = default;

TRpcServer::~TRpcServer() {
    FServer.SetActive(false);
}

void TRpcServer::RegisterMethodHandler(TRpcMethodHandler* handler) {
    std::unique_ptr<TRpcMethodHandler> owned(handler);
    if (FServer.Active())
        throw Exception("Cannot register a method handler while the server is active");
    FHandlers.Add(std::move(owned));
}

void TRpcServer::SetActive(bool value) {
    if (value == FActive) return;
    if (value)
        StartServer();
    else
        StopServer();
    FActive = value;
}

void TRpcServer::StartServer() {
    FServer.SetDefaultPort(FListenPort);
    FServer.SetRequestHandler(
        [this](TConnectionThread& thread, const THttpRequest& request, THttpResponse& response) {
            DataPosted(thread, request, response);
        });
    FServer.SetSessionTimeout(kSessionTimeout);
    if (FEnableIntrospection && FindHandler("system.listMethods") == nullptr) {
        AddIntrospectionHandler(*this, "system.listMethods", &TRpcServer::SystemListMethods,
                                "array (no params)",
                                "Returns a list  of all methods registered with the server");
        AddIntrospectionHandler(*this, "system.methodHelp", &TRpcServer::SystemMethodHelp,
                                "string (string method_name)",
                                "Returns any help text supplied for this method");
        AddIntrospectionHandler(*this, "system.methodSignature", &TRpcServer::SystemMethodSignature,
                                "array of arrays (string method_name)",
                                "Returns an array of know signatures for this method");
    }
    FServer.SetActive(true);
}

void TRpcServer::StopServer() {
    FServer.SetActive(false);
}

const TRpcMethodHandler* TRpcServer::FindHandler(const std::string& name) const noexcept {
    for (const auto& handler : FHandlers)
        if (handler->Name == name) return handler.get();
    return nullptr;
}

void TRpcServer::DataPosted(TConnectionThread& thread, const THttpRequest& request,
                            THttpResponse& response) {
    // Counted, so that a handler taking a reference of its own cannot end
    // the container's life early.
    const TRef<TRpcFunction> result(new TRpcFunction);
    std::unique_ptr<TRpcResultList> params;
    try {
        std::string methodName;
        {
            std::lock_guard<TParserLock> lock(FLock);
            FParser.Parse(request.Body);
            params = FParser.GetParameters();
            methodName = FParser.GetMethodName();
        }
        const TRpcMethodHandler* handler = FindHandler(methodName);
        if (handler == nullptr) {
            params.reset();
            result->SetError(kServerFault, kNotRegistered);
        } else {
            if (!handler->Method) throw Exception(kNoOperation);
            handler->Method(&thread, handler->Name, *params, *result);
            params.reset();
        }
        response.Body = result->GetResponseXML();
    } catch (const Exception& e) {
        result->SetError(kServerFault, e.Message());
        params.reset();
        response.Body = result->GetResponseXML();
    }
    response.ContentType = "text/xml";
    response.Server = ServerIdentification();
}

void TRpcServer::SystemListMethods(TConnectionThread*, const std::string&, TRpcResultList&,
                                   TRpcFunction& Return) {
    const TRef<TRpcArray> names(new TRpcArray);
    for (const auto& handler : FHandlers) names->AddItem(std::string_view(handler->Name));
    Return.AddItem(IRpcArrayRef(names.get()));
}

void TRpcServer::SystemMethodHelp(TConnectionThread*, const std::string&, TRpcResultList& List,
                                  TRpcFunction& Return) {
    const std::string name = TrimmedFirstParameter(List);
    const std::string* answer = &name;
    for (const auto& handler : FHandlers)
        if (handler->Name == name) answer = &handler->Help;
    Return.AddItem(std::string_view(*answer));
}

void TRpcServer::SystemMethodSignature(TConnectionThread*, const std::string&, TRpcResultList& List,
                                       TRpcFunction& Return) {
    const std::string name = TrimmedFirstParameter(List);
    const TRef<TRpcArray> signatures(new TRpcArray);
    for (const auto& handler : FHandlers)
        if (handler->Name == name) signatures->AddItem(std::string_view(handler->Signature));
    const TRef<TRpcArray> outer(new TRpcArray);
    outer->AddItem(IRpcArrayRef(signatures.get()));
    Return.AddItem(IRpcArrayRef(outer.get()));
}

}  // namespace vlx
