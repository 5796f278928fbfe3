// The HTTP caller: posts a method call over HTTP or HTTPS to one end point of
// one server, optionally through a proxy and with basic authentication, and
// reads the answer with the response parser it derives from. One Execute
// variant keeps answers in cache files of the user's temporary directory.
//
// One caller object belongs to one thread at a time: it takes no locks, and
// its parser state and its kept connection make concurrent calls on one
// caller unsafe (it may pass from one thread to another between calls).
// Separate callers may run in parallel. The cache directory is shared by
// every caller and process without locking: files are replaced by renaming,
// so a reader never sees half a file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Export.h"
#include "platform/HttpClient.h"
#include "xmlrpc/XmlRpcClientParser.h"
#include "xmlrpc/XmlRpcTypes.h"

namespace vlx {

class VLX_API TRpcCaller : public TRpcClientParser {
public:
    TRpcCaller();
    ~TRpcCaller() override;

    // --- Settings: plain fields, read afresh by every call. ---
    std::string HostName;
    int32_t HostPort = 80;
    std::string ProxyName;  // empty: no proxy (proxies of the environment are ignored too)
    int32_t ProxyPort = 0;
    std::string ProxyUserName;
    std::string ProxyPassword;
    bool SSLEnabled = false;      // post to "https://..." instead of "http://..."
    std::string SSLRootCertFile;  // trusted roots (PEM); empty: the system's roots
    std::string SSLCertFile;      // the client's own certificate (PEM); empty: none
    std::string SSLKeyFile;       // the client's private key (PEM); empty: none
    std::string EndPoint;         // the path, appended to the host (and port) as given
    bool ProxyBasicAuth = false;  // send ProxyUserName/ProxyPassword to the proxy
    bool BasicAuth = false;       // send UserName/Password with each request
    std::string UserName;
    std::string Password;
    TSSLVersion SSLVersion = TSSLVersion::svNegotiate;
    // The answer text the raw-text Execute received last.
    std::string LastResponse;
    // The largest answer body accepted, in bytes (256 MiB by default); a
    // larger answer fails the call with EHttpError.
    int64_t MaxResponseSize = int64_t{256} * 1024 * 1024;
    // Seconds allowed for making the connection (TLS handshake included),
    // and seconds allowed without a byte moving either way once it is made
    // (0 or less: no limit). A call that runs into one raises EHttpError
    // naming the time-out and the URL.
    int32_t ConnectTimeout = 30;
    int32_t ReadTimeout = 120;
    // Off: each call opens a connection of its own and closes it. On: the
    // connection is kept for the next call to the same server (host, port,
    // TLS and proxy settings unchanged; a new one is opened transparently
    // when the server has closed it, and a request that got no answer at all
    // on a kept connection is sent once more). Switching it off closes it.
    bool KeepAlive = false;

    // The URL of the calls: "http://" + HostName, then ":" + HostPort unless
    // it is 80, then EndPoint; with SSLEnabled "https://" and the port unless
    // it is 443 (so 80 is written out).
    std::string GetUrl() const;

    // Posts the request text and returns the answer body; no parsing, no
    // cache. Raises EHttpError for a refused connection, a TLS failure, an
    // answer status of 400 or more, an answer above MaxResponseSize and a
    // time-out (platform/HttpClient.h gives the messages).
    std::string Post(const std::string& request);

    // Posts a ready request text, keeps the answer in LastResponse, parses it
    // and returns the result (an error result 600 or 601 for an empty or
    // non-XML answer, the fault for a fault answer). Transport errors leave
    // LastResponse as it was; conversion errors of the parser pass through.
    IRpcResultRef Execute(const std::string& request);

    // Executes function->GetRequestXML() as above, then clears the function
    // (method name and parameters) and returns the result. If anything
    // raised, the function is left as it was.
    IRpcResultRef Execute(const IRpcFunctionRef& function);

    // As the previous one, through the answer cache; LastResponse is not
    // touched. The cache file is GetTempDir() + Hash128AsHex(MD5 of the
    // request text) + ".csh". When it exists and is not older than lifetime
    // minutes, its text is parsed and the server is not contacted; otherwise
    // the request is posted, the answer parsed and then written to the file
    // (line breaks as CR LF, a last line ended too), replacing it by rename.
    // A cache that cannot be used (a folder that cannot be made or is not
    // private, a file that cannot be read or whose text does not parse, an
    // answer that cannot be written) never fails the call: it goes on as if
    // uncached. A transport or parse exception of the posted call writes no
    // file and leaves the function as it was.
    IRpcResultRef Execute(const IRpcFunctionRef& function, int32_t lifetime);

    // Deletes the "*.csh" files of the cache directory whose age exceeds
    // lifetime minutes, whoever wrote them. Deletes too the temporary files
    // that a writer killed half-way leaves behind ("<name>.csh." and six
    // letters or digits) once their age exceeds lifetime minutes, and at
    // least one minute (a writer creates its file and marks it as in use
    // within an instant), unless a running writer still has one in use.
    // Directories and other files stay; a file that cannot be dated or
    // deleted is passed over.
    void DeleteOldCache(int32_t lifetime);

    // The cache file that Execute(function, lifetime) uses for this request.
    static std::string CacheFileName(const std::string& request);

    // How many connections the kept-alive calls of this caller have opened.
    int64_t ConnectionsOpened() const noexcept;

private:
    THttpPostSettings Settings() const;
    std::unique_ptr<THttpSession> FSession;  // the kept connection, with KeepAlive
};

}  // namespace vlx
