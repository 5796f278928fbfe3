// The client component: set the connection properties, name the method with
// setMethodName, add the parameters with the addParam family and call
// Execute, which posts the call and tells whether the answer is an error.
// Every property is a setting of the one TRpcCaller the component owns; the
// call under construction is a TRpcFunction that the next Execute sends and
// releases, so method name and parameters never carry over between calls.
//
// Threads: one component object belongs to one thread at a time, normally
// the one that owns the form; Execute blocks it until the answer is parsed or
// the transport failed (or a time-out ran out).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>

#include "platform/Component.h"
#include "platform/Export.h"
#include "platform/HttpClient.h"
#include "xmlrpc/XmlRpcClient.h"
#include "xmlrpc/XmlRpcTypes.h"

namespace vlx {

class VLX_API TRPCClient : public TComponent {
public:
    // No pending call, no last result, a new caller with HostPort 80.
    explicit TRPCClient(TComponent* owner = nullptr);
    // Destroys the caller and releases the last result and a pending call.
    ~TRPCClient() override;

    // --- Published properties (each reads or writes the caller's setting) ---
    std::string getHostName() const { return FCaller->HostName; }
    void setHostName(const std::string& v) { FCaller->HostName = v; }
    int32_t getHostPort() const noexcept { return FCaller->HostPort; }
    void setHostPort(int32_t v) noexcept { FCaller->HostPort = v; }
    std::string getProxyName() const { return FCaller->ProxyName; }
    void setProxyName(const std::string& v) { FCaller->ProxyName = v; }
    int32_t getProxyPort() const noexcept { return FCaller->ProxyPort; }
    void setProxyPort(int32_t v) noexcept { FCaller->ProxyPort = v; }
    std::string getEndPoint() const { return FCaller->EndPoint; }
    void setEndPoint(const std::string& v) { FCaller->EndPoint = v; }
    bool getSSLEnabled() const noexcept { return FCaller->SSLEnabled; }
    void setSSLEnabled(bool v) noexcept { FCaller->SSLEnabled = v; }
    std::string getSSLRootCertFile() const { return FCaller->SSLRootCertFile; }
    void setSSLRootCertFile(const std::string& v) { FCaller->SSLRootCertFile = v; }
    std::string getSSLCertFile() const { return FCaller->SSLCertFile; }
    void setSSLCertFile(const std::string& v) { FCaller->SSLCertFile = v; }
    std::string getSSLKeyFile() const { return FCaller->SSLKeyFile; }
    void setSSLKeyFile(const std::string& v) { FCaller->SSLKeyFile = v; }
    bool getBasicAuthEnabled() const noexcept { return FCaller->BasicAuth; }
    void setBasicAuthEnabled(bool v) noexcept { FCaller->BasicAuth = v; }
    std::string getBasicAuthUserName() const { return FCaller->UserName; }
    void setBasicAuthUserName(const std::string& v) { FCaller->UserName = v; }
    std::string getBasicAuthPassword() const { return FCaller->Password; }
    void setBasicAuthPassword(const std::string& v) { FCaller->Password = v; }
    bool getProxyBasicAuthEnabled() const noexcept { return FCaller->ProxyBasicAuth; }
    void setProxyBasicAuthEnabled(bool v) noexcept { FCaller->ProxyBasicAuth = v; }
    std::string getProxyBasicAuthUserName() const { return FCaller->ProxyUserName; }
    void setProxyBasicAuthUserName(const std::string& v) { FCaller->ProxyUserName = v; }
    std::string getProxyBasicAuthPassword() const { return FCaller->ProxyPassword; }
    void setProxyBasicAuthPassword(const std::string& v) { FCaller->ProxyPassword = v; }
    TSSLVersion getSSLMethod() const noexcept { return FCaller->SSLVersion; }
    void setSSLMethod(TSSLVersion v) noexcept { FCaller->SSLVersion = v; }

    // --- Further settings of the caller (not published) ---
    // Seconds to connect (default 30), seconds without a byte moving
    // (default 120) and seconds for the whole call (default 0); 0 means no
    // limit (TRpcCaller).
    int32_t getConnectTimeout() const noexcept { return FCaller->ConnectTimeout; }
    void setConnectTimeout(int32_t v) noexcept { FCaller->ConnectTimeout = v; }
    int32_t getReadTimeout() const noexcept { return FCaller->ReadTimeout; }
    void setReadTimeout(int32_t v) noexcept { FCaller->ReadTimeout = v; }
    int32_t getTotalTimeout() const noexcept { return FCaller->TotalTimeout; }
    void setTotalTimeout(int32_t v) noexcept { FCaller->TotalTimeout = v; }
    // Keep the connection for the next call to the same server (default
    // false: a connection per call).
    bool getKeepAlive() const noexcept { return FCaller->KeepAlive; }
    void setKeepAlive(bool v) noexcept { FCaller->KeepAlive = v; }

    // HostName, HostPort, ProxyName, ProxyPort, EndPoint, SSLEnabled,
    // SSLRootCertFile, SSLCertFile, SSLKeyFile, BasicAuth, UserName, Password,
    // ProxyBasicAuth, ProxyUserName, ProxyPassword, SSLVersion (stored as its
    // ordinal; one outside the enumeration raises EPropertyError), in order.
    std::span<const TPropertyInfo> GetPublishedProperties() const override;

    // --- The call ---
    // Each of these first makes the pending call when there is none.
    // Sets (or replaces) the method name.
    void setMethodName(const std::string& name);
    // Append one parameter: a string (escaped on the way in), a 32-bit
    // integer, a boolean, a double, or a counted reference to a struct or an
    // array (shared, not copied: later changes are sent).
    void addParam(const std::string& value);
    void addParam(const char* value) { addParam(std::string(value)); }
    void addParam(int32_t value);
    void addParam(bool value);
    void addParam(double value);
    void addParam(const IRpcStructRef& value);
    void addParam(const IRpcArrayRef& value);
    // A raw new struct or array is taken over by the call.
    void addParam(IRpcStruct* value) { addParam(IRpcStructRef(value)); }
    void addParam(IRpcArray* value) { addParam(IRpcArrayRef(value)); }
    template <class T>
    requires std::is_convertible_v<T*, IRpcStruct*> || std::is_convertible_v<T*, IRpcArray*>
    void addParam(const TRef<T>& value) {
        if constexpr (std::is_convertible_v<T*, IRpcStruct*>)
            addParam(IRpcStructRef(value.get()));
        else
            addParam(IRpcArrayRef(value.get()));
    }
    // base64 text stored as given.
    void addParamBase64Raw(const std::string& base64);
    // The base64 of the bytes of the string.
    void addParamBase64Str(const std::string& bytes);
    // The base64 of the file's bytes; raises EFileError when it cannot be
    // opened (the new parameter then stays, holding the double 0).
    void addParamBase64StrFromFile(const std::string& fileName);
    // The base64 of the stream's whole content.
    void addParamBase64StrFromStream(TStream& stream);
    void addParamDateTime(TDateTime value);

    // Sends the pending call (never through the answer cache) and returns
    // true when the result is an error: a fault from the server, or error 600
    // or 601 for an empty or non-XML answer. The pending call is released
    // whatever happens; the last result is replaced only when the call
    // completes. Transport and conversion errors propagate (EHttpError,
    // EConvertError, ...). Without a pending call raises EXmlRpcError "No
    // method call to execute: call setMethodName or addParam first".
    bool Execute();

    // The result of the last Execute that completed (empty before the first);
    // a counted reference the caller may keep.
    IRpcResultRef getLastResult() const { return FLastResult; }
    // True while a call is being assembled.
    bool hasPendingCall() const noexcept { return static_cast<bool>(FPending); }
    // The owned caller, for the settings that are not published
    // (MaxResponseSize) and for LastResponse.
    TRpcCaller& getCaller() noexcept { return *FCaller; }

private:
    TRpcFunction& Pending();

    std::unique_ptr<TRpcCaller> FCaller;
    TRef<TRpcFunction> FPending;
    IRpcResultRef FLastResult;
};

namespace Rpcserver {
// Registers the component classes TRPCClient and TRPCServer, in this order,
// under the group "XML" of the component registry (platform/ComponentRegistry.h).
// Registering again changes nothing. Declared in xmlrpc/RPCServer.h too;
// defined in RPCClient.cpp.
VLX_API void Register();
}  // namespace Rpcserver

}  // namespace vlx
