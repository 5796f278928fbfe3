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
    // Seconds allowed for a whole call, from its start to the last byte of
    // the answer (an answer that keeps trickling in never runs into the read
    // time-out); 0 or less: no limit. A call that runs into it raises
    // EHttpError "... failed: the call took longer than the total time-out
    // of <n> s".
    int32_t TotalTimeout = 0;
    // Off: each call opens a connection of its own and closes it. On: the
    // connection is kept for the next call to the same server (host, port,
    // TLS and proxy settings unchanged; a new one is opened transparently
    // when the server has closed it while idle). A request that got no
    // answer at all on a kept connection is never sent again, since the
    // server may have carried it out: the call raises EHttpError saying so.
    // Switching it off closes it.
    bool KeepAlive = false;

    // The URL of the calls: "http://" + HostName, then ":" + HostPort unless
    // it is 80, then EndPoint; with SSLEnabled "https://" and the port unless
    // it is 443 (so 80 is written out).
    std::string GetUrl() const;

    // Posts the request text and returns the answer body; no parsing, no
    // cache. Raises EHttpError for a refused connection, a TLS failure, an
    // answer status other than 200, an answer above MaxResponseSize, a
    // time-out and an unanswered call on a kept connection
    // (platform/HttpClient.h gives the messages).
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
    // touched. The cache file is CacheFileName(request text). When it is a
    // regular file of one name (opened without following a link), not older
    // than lifetime minutes, and its text parses as a whole answer, that
    // answer is the result and the server is not contacted. Otherwise (no
    // file, an expired one, a link, a file cut short or torn) the request is
    // posted and the answer parsed; a whole answer (a fault included) is then
    // written to the file (line breaks as CR LF, a last line ended too),
    // replacing it by rename, while one the parser refuses as unusable (600,
    // 601) is returned without being kept. A cache that cannot be used (a
    // folder that cannot be made or is not private, a file that cannot be
    // read, an answer that cannot be written) never fails the call: it goes
    // on as if uncached. A transport or parse exception of the posted call writes no
    // file and leaves the function as it was.
    IRpcResultRef Execute(const IRpcFunctionRef& function, int32_t lifetime);

    // The answer text that the last Execute through the cache parsed: the
    // file's text (lines ended by CR LF), or the server's answer as it came.
    const std::string& CachedAnswer() const noexcept { return FCachedAnswer; }

    // Deletes the "*.csh" files of the cache directory whose age exceeds
    // lifetime minutes, whoever wrote them. Deletes too the temporary files
    // that a writer killed half-way leaves behind ("<name>.csh." and six
    // letters or digits) once their age exceeds lifetime minutes, and at
    // least one minute (a writer creates its file and marks it as in use
    // within an instant), unless a running writer still has one in use.
    // Directories and other files stay; a file that cannot be dated or
    // deleted is passed over.
    void DeleteOldCache(int32_t lifetime);

    // The cache file that Execute(function, lifetime) uses for this request
    // to this caller's server: GetTempDir() + Hash128AsHex of the MD5 digest
    // of CacheKey(request) + ".csh".
    std::string CacheFileName(const std::string& request) const;
    // What names a cached answer: the URL with its port always written out
    // (scheme, HostName, ":" HostPort, EndPoint) and the request text, as the
    // decimal length of that URL, a blank, the URL, a line feed and the
    // request. The same call to another server, port or end point, or over
    // TLS instead of plain HTTP, has another key.
    std::string CacheKey(const std::string& request) const;

    // How many connections the kept-alive calls of this caller have opened.
    int64_t ConnectionsOpened() const noexcept;

private:
    // The cache file's name within its folder: Hash128AsHex of the MD5
    // digest of CacheKey(request) + ".csh".
    std::string CacheEntryName(const std::string& request) const;

    THttpPostSettings Settings() const;
    std::unique_ptr<THttpSession> FSession;  // the kept connection, with KeepAlive
    std::string FCachedAnswer;
};

}  // namespace vlx
