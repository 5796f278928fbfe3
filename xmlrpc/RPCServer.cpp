/*
 * Wraps an owned server as a component and collects the fields of one handler before handing it
 * over. The setters share a single pending handler, which registerHandler passes to the server.
 * The settings live in the server itself, and the property table reaches them through the
 * component's accessors.
 */
#include "xmlrpc/RPCServer.h"

#include <variant>

namespace vlx {

namespace {

TRPCServer& Self(TComponent& c) {
    return static_cast<TRPCServer&>(c);
}
const TRPCServer& Self(const TComponent& c) {
    return static_cast<const TRPCServer&>(c);
}

// Active comes last because setting it starts the server at once, and the port and introspection
// flag count only from a start.
const TPropertyInfo kProperties[] = {
    {"ListenPort", TPropertyKind::pkInteger,
     [](const TComponent& c) -> TPropertyValue { return Self(c).getPort(); },
     [](TComponent& c, const TPropertyValue& v) { Self(c).setPort(std::get<int32_t>(v)); }},
    {"EnableIntrospection", TPropertyKind::pkBoolean,
     [](const TComponent& c) -> TPropertyValue { return Self(c).getIntrospection(); },
     [](TComponent& c, const TPropertyValue& v) { Self(c).setIntrospection(std::get<bool>(v)); }},
    {"Active", TPropertyKind::pkBoolean,
     [](const TComponent& c) -> TPropertyValue { return Self(c).getActive(); },
     [](TComponent& c, const TPropertyValue& v) { Self(c).setActive(std::get<bool>(v)); }},
};

}  // namespace

TRPCServer::TRPCServer(TComponent* owner)
    : TComponent(owner), FServer(std::make_unique<TRpcServer>()) {
    FServer->SetListenPort(80);
}

TRPCServer::~TRPCServer() {
    // Left to themselves, members are destroyed in reverse order of declaration, which would free
    // the pending handler before the server.
    FServer.reset();
    FPendingHandler.reset();
}

std::span<const TPropertyInfo> TRPCServer::GetPublishedProperties() const {
    return kProperties;
}

TRpcMethodHandler& TRPCServer::Pending() {
    if (!FPendingHandler) FPendingHandler = std::make_unique<TRpcMethodHandler>();
    return *FPendingHandler;
}

// The null test is needed because assigning a null pointer to a std::string is undefined.
void TRPCServer::setHandlerName(const char* name) {
    Pending().Name = name ? name : "";
}

void TRPCServer::setHandlerMethod(TRPCMethod method) {
    Pending().Method = std::move(method);
}

void TRPCServer::setHandlerSignature(const char* signature) {
    Pending().Signature = signature ? signature : "";
}

void TRPCServer::setHandlerHelp(const std::string& help) {
    Pending().Help = help;
}

// release empties the member before the call is made, so no pending handler remains even when the
// server raises.
void TRPCServer::registerHandler() {
    if (FPendingHandler) FServer->RegisterMethodHandler(FPendingHandler.release());
}

// Overwrites all four fields, so nothing set earlier on a pending handler survives into this one.
void TRPCServer::setAndRegisterHandler(const char* name, TRPCMethod method, const char* signature,
                                       const char* help) {
    setHandlerName(name);
    setHandlerMethod(std::move(method));
    setHandlerSignature(signature);
    setHandlerHelp(std::string(help ? help : ""));
    registerHandler();
}

}  // namespace vlx
