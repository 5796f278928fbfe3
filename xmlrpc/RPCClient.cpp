/*
 * Drives one XML-RPC call at a time through an owned caller that holds the connection settings.
 * The setters build up a pending call, and Execute detaches it, sends it and keeps the result for
 * getLastResult. A table of property accessors lets code that sees only a TComponent read and
 * write the same settings by name. Register adds factories, so that both component classes can be
 * created without naming their types.
 */
#include "xmlrpc/RPCClient.h"

#include "platform/ComponentRegistry.h"
#include "platform/SysUtils.h"
#include "xmlrpc/RPCServer.h"

namespace vlx {

// The caller must exist from here on, because the property accessors dereference it without a
// check. Port 80 does not follow SSLEnabled: with SSL switched on and the port left alone, GetUrl
// builds an https URL with :80 after the host, so a server on 443 needs HostPort set too.
TRPCClient::TRPCClient(TComponent* owner) : TComponent(owner), FCaller(new TRpcCaller) {
    FCaller->HostPort = 80;
}

TRPCClient::~TRPCClient() = default;

// Creates the call on first use, so the method name may be set before or after the parameters. The
// reference is good only until Execute drops the call.
TRpcFunction& TRPCClient::Pending() {
    if (!FPending) FPending = new TRpcFunction;
    return *FPending;
}

void TRPCClient::setMethodName(const std::string& name) {
    Pending().SetObjectMethod(name);
}
void TRPCClient::addParam(const std::string& value) {
    Pending().AddItem(std::string_view(value));
}
void TRPCClient::addParam(int32_t value) {
    Pending().AddItem(value);
}
void TRPCClient::addParam(bool value) {
    Pending().AddItem(value);
}
void TRPCClient::addParam(double value) {
    Pending().AddItem(value);
}
void TRPCClient::addParam(const IRpcStructRef& value) {
    Pending().AddItem(value);
}
void TRPCClient::addParam(const IRpcArrayRef& value) {
    Pending().AddItem(value);
}
void TRPCClient::addParamBase64Raw(const std::string& base64) {
    Pending().AddItemBase64Raw(base64);
}
void TRPCClient::addParamBase64Str(const std::string& bytes) {
    Pending().AddItemBase64Str(bytes);
}
void TRPCClient::addParamBase64StrFromFile(const std::string& fileName) {
    Pending().AddItemBase64StrFromFile(fileName);
}
void TRPCClient::addParamBase64StrFromStream(TStream& stream) {
    Pending().AddItemBase64StrFromStream(stream);
}
void TRPCClient::addParamDateTime(TDateTime value) {
    Pending().AddItemDateTime(value);
}

bool TRPCClient::Execute() {
    if (!FPending)
        throw EXmlRpcError("No method call to execute: call setMethodName or addParam first");
    // The call leaves the component before it is sent: whatever happens, the
    // next setMethodName or addParam starts a new one.
    const IRpcFunctionRef call(FPending.get());
    // The local reference taken above keeps the call alive once the member lets go of it, so the
    // order of these two lines matters.
    FPending.reset();
    IRpcResultRef result = FCaller->Execute(call);
    // Reached only when the caller did not throw; after a transport failure getLastResult still
    // gives the result of an earlier call.
    FLastResult = result;
    // True means an error, not success; a null result counts as no error.
    return FLastResult && FLastResult->IsError();
}

namespace {

// The cast is unchecked: the accessors below rely on being used with a component of the class that
// returned the table.
TRPCClient& Client(TComponent& c) {
    return static_cast<TRPCClient&>(c);
}
const TRPCClient& Client(const TComponent& c) {
    return static_cast<const TRPCClient&>(c);
}

// The accessors are template arguments, so the lambdas capture nothing and each property gets its
// own pair. std::get does not convert: a value holding another type throws std::bad_variant_access
// before the setter runs.
template <std::string (TRPCClient::*Get)() const, void (TRPCClient::*Set)(const std::string&)>
TPropertyInfo StringProperty(const char* name) {
    return {
        name, TPropertyKind::pkString,
        [](const TComponent& c) -> TPropertyValue { return (Client(c).*Get)(); },
        [](TComponent& c, const TPropertyValue& v) { (Client(c).*Set)(std::get<std::string>(v)); }};
}

// noexcept is part of the pointer type here, so an accessor that loses it no longer matches and
// the table stops compiling. The string version leaves it out because copying text can throw.
template <int32_t (TRPCClient::*Get)() const noexcept, void (TRPCClient::*Set)(int32_t) noexcept>
TPropertyInfo IntegerProperty(const char* name) {
    return {name, TPropertyKind::pkInteger,
            [](const TComponent& c) -> TPropertyValue { return (Client(c).*Get)(); },
            [](TComponent& c, const TPropertyValue& v) { (Client(c).*Set)(std::get<int32_t>(v)); }};
}

template <bool (TRPCClient::*Get)() const noexcept, void (TRPCClient::*Set)(bool) noexcept>
TPropertyInfo BooleanProperty(const char* name) {
    return {name, TPropertyKind::pkBoolean,
            [](const TComponent& c) -> TPropertyValue { return (Client(c).*Get)(); },
            [](TComponent& c, const TPropertyValue& v) { (Client(c).*Set)(std::get<bool>(v)); }};
}

TPropertyValue GetSSLVersion(const TComponent& c) {
    return static_cast<int32_t>(Client(c).getSSLMethod());
}

// The range is checked before the cast, so -1 raises and the old setting stays. svTLSv1_3 is the
// upper bound: an enumerator added after it is refused until the bound moves.
void SetSSLVersion(TComponent& c, const TPropertyValue& v) {
    const int32_t ordinal = std::get<int32_t>(v);
    if (ordinal < 0 || ordinal > static_cast<int32_t>(TSSLVersion::svTLSv1_3))
        throw EPropertyError(Format("%s.SSLVersion: %d is not a TLS version", c.GetName().c_str(),
                                    static_cast<int>(ordinal)));
    Client(c).setSSLMethod(static_cast<TSSLVersion>(ordinal));
}

using C = TRPCClient;
// SSLVersion is written out by hand because its accessors use an enumeration, which none of the
// three templates accepts.
const TPropertyInfo kProperties[] = {
    StringProperty<&C::getHostName, &C::setHostName>("HostName"),
    IntegerProperty<&C::getHostPort, &C::setHostPort>("HostPort"),
    StringProperty<&C::getProxyName, &C::setProxyName>("ProxyName"),
    IntegerProperty<&C::getProxyPort, &C::setProxyPort>("ProxyPort"),
    StringProperty<&C::getEndPoint, &C::setEndPoint>("EndPoint"),
    BooleanProperty<&C::getSSLEnabled, &C::setSSLEnabled>("SSLEnabled"),
    StringProperty<&C::getSSLRootCertFile, &C::setSSLRootCertFile>("SSLRootCertFile"),
    StringProperty<&C::getSSLCertFile, &C::setSSLCertFile>("SSLCertFile"),
    StringProperty<&C::getSSLKeyFile, &C::setSSLKeyFile>("SSLKeyFile"),
    BooleanProperty<&C::getBasicAuthEnabled, &C::setBasicAuthEnabled>("BasicAuth"),
    StringProperty<&C::getBasicAuthUserName, &C::setBasicAuthUserName>("UserName"),
    StringProperty<&C::getBasicAuthPassword, &C::setBasicAuthPassword>("Password"),
    BooleanProperty<&C::getProxyBasicAuthEnabled, &C::setProxyBasicAuthEnabled>("ProxyBasicAuth"),
    StringProperty<&C::getProxyBasicAuthUserName, &C::setProxyBasicAuthUserName>("ProxyUserName"),
    StringProperty<&C::getProxyBasicAuthPassword, &C::setProxyBasicAuthPassword>("ProxyPassword"),
    {"SSLVersion", TPropertyKind::pkInteger, GetSSLVersion, SetSSLVersion},
};

}  // namespace

// The span points at the static table, so it does not depend on the life of this component.
std::span<const TPropertyInfo> TRPCClient::GetPublishedProperties() const {
    return kProperties;
}

// Register belongs to the server component's module and is declared in its
// header, but it names both component classes. It is defined here, beside
// the client, so that the server module never depends on the client side
// (nothing in the server or the bridge uses it), while the client module may
// know the server component.
namespace Rpcserver {

void Register() {
    const TComponentClass classes[] = {
        {"TRPCClient", [](TComponent* owner) -> TComponent* { return new TRPCClient(owner); }},
        {"TRPCServer", [](TComponent* owner) -> TComponent* { return new TRPCServer(owner); }},
    };
    RegisterComponents("XML", classes);
}

}  // namespace Rpcserver

}  // namespace vlx
