// TRPCServer, the server component, which wraps the dispatcher TRpcServer
// (xmlrpc/XmlRpcServer.h): a component that owns one TRpcServer, publishes its
// settings ListenPort, EnableIntrospection and Active (restored in that order
// from a settings store, see platform/Component.h), and builds handlers one
// field at a time from zero-terminated texts.
//
// Threads: the component is used from the thread that owns it; requests only
// reach the server and its handlers. Build and register handlers while the
// server is inactive.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/Component.h"
#include "platform/Export.h"
#include "xmlrpc/XmlRpcServer.h"

namespace vlx {

class VLX_API TRPCServer : public TComponent {
public:
    // Makes the server with listen port 80, introspection off, inactive; no
    // pending handler.
    explicit TRPCServer(TComponent* owner = nullptr);
    // Destroys the server (which switches itself off and waits for running
    // requests first), then the pending handler, then the component base.
    ~TRPCServer() override;

    // The set operations fill one pending handler, made empty (three empty
    // texts, no operation) by the first of them; a null text counts as the
    // empty text; texts are copied.
    void setHandlerName(const char* name);
    void setHandlerMethod(TRPCMethod method);
    void setHandlerSignature(const char* signature);
    void setHandlerHelp(const std::string& help);
    // Hands the pending handler, if any, to the server (RegisterMethodHandler,
    // which raises while the server is active); afterwards there is none.
    void registerHandler();
    // setHandlerName, setHandlerMethod, setHandlerSignature, setHandlerHelp,
    // registerHandler, in this order.
    void setAndRegisterHandler(const char* name, TRPCMethod method, const char* signature,
                               const char* help);

    // ListenPort: stored, used from the next start on.
    int32_t getPort() const noexcept { return FServer->GetListenPort(); }
    void setPort(int32_t port) noexcept { FServer->SetListenPort(port); }
    // EnableIntrospection: stored, used from the next start on.
    bool getIntrospection() const noexcept { return FServer->GetEnableIntrospection(); }
    void setIntrospection(bool value) noexcept { FServer->SetEnableIntrospection(value); }
    // Active: the server's SetActive, at once. A port that cannot be bound
    // raises ESocketError naming the port and the reason; Active stays false.
    bool getActive() const noexcept { return FServer->GetActive(); }
    void setActive(bool value) { FServer->SetActive(value); }

    // ListenPort, EnableIntrospection, Active, in this order; no defaults.
    std::span<const TPropertyInfo> GetPublishedProperties() const override;

    // The owned server: its handlers, limits and the port it has bound while
    // active (GetBoundPort; the chosen one when the listen port is 0).
    TRpcServer& GetServer() noexcept { return *FServer; }
    const TRpcServer& GetServer() const noexcept { return *FServer; }
    // True while a handler is being built.
    bool HasPendingHandler() const noexcept { return FPendingHandler != nullptr; }

private:
    TRpcMethodHandler& Pending();

    std::unique_ptr<TRpcServer> FServer;
    std::unique_ptr<TRpcMethodHandler> FPendingHandler;
};

namespace Rpcserver {
// Registers the component classes TRPCClient and TRPCServer, in this order,
// under the group "XML" of the component registry (platform/ComponentRegistry.h).
// Registering again changes nothing. Defined beside the client component.
VLX_API void Register();
}  // namespace Rpcserver

}  // namespace vlx
