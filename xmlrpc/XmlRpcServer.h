// TRpcServer, the dispatcher: the XML-RPC server proper, which the server
// component TRPCServer (xmlrpc/RPCServer.h) wraps. An HTTP listener whose
// every request is parsed as a method call, dispatched to the first handler
// registered under the exact method name, and answered with the response or
// fault document; plus the introspection methods system.listMethods,
// system.methodHelp and system.methodSignature.
//
// Threads: requests run concurrently on the listener's connection threads.
// Each connection thread parses with a parser of its own, made once for the
// thread and reused by every request it serves, so no request waits for
// another's parse. Registration, SetActive, the settings and the destructor
// belong to the thread that controls the server.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/Classes.h"
#include "platform/Export.h"
#include "platform/HttpListener.h"
#include "platform/RefCounted.h"
#include "xmlrpc/XmlRpcServerParser.h"
#include "xmlrpc/XmlRpcTypes.h"

namespace vlx {

// The type of every method handler: an operation bound to an object. Called
// with the connection's thread (opaque, passed through), the method name, the
// request's parameters (owned by the server, valid only during the call) and
// the request's result container (empty on entry; the handler adds its
// return values or sets an error). An empty TRPCMethod is "no operation".
using TRPCMethod = std::function<void(TConnectionThread* Thread, const std::string& MethodName,
                                      TRpcResultList& List, TRpcFunction& Return)>;

// Binds object's operation as a TRPCMethod; the object must outlive every
// call of it.
template <class T>
TRPCMethod BindRPCMethod(T* object, void (T::*operation)(TConnectionThread*, const std::string&,
                                                         TRpcResultList&, TRpcFunction&)) {
    return [object, operation](TConnectionThread* thread, const std::string& name,
                               TRpcResultList& list, TRpcFunction& result) {
        (object->*operation)(thread, name, list, result);
    };
}

// One registered method. A new handler has three empty texts and no
// operation. Name is compared byte for byte, letter case included.
class VLX_API TRpcMethodHandler : public TObject {
public:
    std::string Name;
    TRPCMethod Method;
    std::string Help;
    std::string Signature;  // free text, e.g. "array (no params)"
};

class VLX_API TRpcServer : public TObject {
public:
    // The fault code of the server's own faults, and the text of the fault
    // for a name that no handler carries.
    static constexpr int32_t kServerFault = 999;
    static constexpr const char* kNotRegistered =
        "Requested method was not registered on the server";
    // The fault text for a handler registered without an operation.
    static constexpr const char* kNoOperation = "Requested method has no operation on the server";
    // The text of the Server header of every answer.
    static const char* ServerIdentification() noexcept;

    // Port 0, inactive, introspection off, no handlers.
    TRpcServer();
    // Switches the listener off and waits for every running request before
    // the parser, the handlers and the lock go.
    ~TRpcServer() override;
    TRpcServer(const TRpcServer&) = delete;
    TRpcServer& operator=(const TRpcServer&) = delete;

    // Appends handler; the server owns it from now on, also when this raises.
    // Neither the name nor its uniqueness is checked: the first handler of a
    // name receives its calls. Raises Exception "Cannot register a method
    // handler while the server is active" while the listener runs (requests
    // read the list without a lock); the handler is then destroyed.
    void RegisterMethodHandler(TRpcMethodHandler* handler);
    // The registered handlers in registration order.
    const TObjectList<TRpcMethodHandler>& GetHandlers() const noexcept { return FHandlers; }

    // Same state: nothing. true: StartServer; false: StopServer; then the
    // state is stored. When either raises, the state stays and the error
    // reaches the caller.
    void SetActive(bool value);
    bool GetActive() const noexcept { return FActive; }
    // Start: hands the listen port and DataPosted to the listener; when
    // introspection is on and no handler is named "system.listMethods",
    // registers the three introspection handlers (they stay even if the
    // listener then fails to start); switches the listener on (ESocketError
    // naming the port and the reason). Stop: switches the listener off after
    // every running request was answered; the handlers stay. Neither reads
    // nor changes the active state.
    void StartServer();
    void StopServer();

    // Used from the next start on.
    int32_t GetListenPort() const noexcept { return FListenPort; }
    void SetListenPort(int32_t port) noexcept { FListenPort = port; }
    bool GetEnableIntrospection() const noexcept { return FEnableIntrospection; }
    void SetEnableIntrospection(bool value) noexcept { FEnableIntrospection = value; }

    // Limits of the listener, used from the next start on: the largest
    // request body (default 16 MiB; larger ones get HTTP 413 unread) and the
    // most connections at once (default 1024, 64 in 32-bit Windows; when all
    // are taken a newcomer takes the place of an idle or slow one). The
    // listener's other limits (body budget, head time-out, minimum body
    // rate, connections per address) are set on GetListener.
    void SetMaxBodySize(int64_t bytes) noexcept { FServer.SetMaxBodySize(bytes); }
    int64_t GetMaxBodySize() const noexcept { return FServer.MaxBodySize(); }
    void SetMaxConnections(int32_t count) noexcept { FServer.SetMaxConnections(count); }
    int32_t GetMaxConnections() const noexcept { return FServer.MaxConnections(); }
    THttpListener& GetListener() noexcept { return FServer; }
    // The port the listener has bound while active (the chosen one when the
    // listen port is 0); 0 while inactive.
    int32_t GetBoundPort() const noexcept { return FServer.BoundPort(); }

    // The listener's request handler: parses the body (nothing else of the
    // request), calls the handler and answers with "text/xml". Errors of the
    // platform's exception class become fault 999 with their message; any
    // other exception is left to the listener.
    void DataPosted(TConnectionThread& thread, const THttpRequest& request,
                    THttpResponse& response);

    // The introspection operations (Thread and MethodName unused).
    // listMethods: an array of every registered name, in order.
    void SystemListMethods(TConnectionThread* Thread, const std::string& MethodName,
                           TRpcResultList& List, TRpcFunction& Return);
    // methodHelp: the Help of the last handler whose name equals the first
    // parameter, trimmed of blanks and control characters; the trimmed name
    // itself when there is none.
    void SystemMethodHelp(TConnectionThread* Thread, const std::string& MethodName,
                          TRpcResultList& List, TRpcFunction& Return);
    // methodSignature: an array holding one array of the Signature of every
    // handler of that name, in order (empty when there is none).
    void SystemMethodSignature(TConnectionThread* Thread, const std::string& MethodName,
                               TRpcResultList& List, TRpcFunction& Return);

private:
    const TRpcMethodHandler* FindHandler(const std::string& name) const noexcept;

    THttpListener FServer;
    int32_t FListenPort = 0;
    TObjectList<TRpcMethodHandler> FHandlers;
    // The first handler of each name, as registered: looked up by every call,
    // where a scan of the list (the bridge has more than fifty) showed.
    std::unordered_map<std::string, const TRpcMethodHandler*> FHandlerIndex;
    bool FActive = false;
    bool FEnableIntrospection = false;
};

}  // namespace vlx
