#include "xmlrpc/XmlRpcClient.h"

#include <algorithm>

#include "platform/FileSystem.h"
#include "platform/Md5.h"
#include "platform/SysUtils.h"
#include "xmlrpc/XmlRpcCommon.h"

namespace vlx {

namespace {

// The text as a list of lines, each ended by CR LF: CR, LF and CR LF all end
// a line; a last line without a line break gets one; no text gives no lines.
std::string AsTextLines(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    const size_t n = text.size();
    size_t run = 0;  // start of the run of ordinary bytes not yet copied
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c != '\r' && c != '\n') continue;
        out.append(text, run, i - run);
        out += "\r\n";
        if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
        run = i + 1;
    }
    if (run < n) {
        out.append(text, run, n - run);
        out += "\r\n";
    }
    return out;
}

}  // namespace

TRpcCaller::TRpcCaller() = default;
TRpcCaller::~TRpcCaller() = default;

std::string TRpcCaller::GetUrl() const {
    std::string url = SSLEnabled ? "https://" : "http://";
    url += HostName;
    if (HostPort != (SSLEnabled ? 443 : 80)) {
        url += ':';
        url += std::to_string(HostPort);
    }
    url += EndPoint;
    return url;
}

THttpPostSettings TRpcCaller::Settings() const {
    THttpPostSettings s;
    s.Url = GetUrl();
    if (!ProxyName.empty()) {
        s.ProxyHost = ProxyName;
        s.ProxyPort = ProxyPort;
        s.ProxyBasicAuth = ProxyBasicAuth;
        s.ProxyUserName = ProxyUserName;
        s.ProxyPassword = ProxyPassword;
    }
    s.BasicAuth = BasicAuth;
    s.UserName = UserName;
    s.Password = Password;
    if (SSLEnabled) {
        s.SSLRootCertFile = SSLRootCertFile;
        s.SSLCertFile = SSLCertFile;
        s.SSLKeyFile = SSLKeyFile;
        s.SSLVersion = SSLVersion;
    }
    s.MaxResponseSize = MaxResponseSize;
    s.ConnectTimeout = ConnectTimeout;
    s.ReadTimeout = ReadTimeout;
    s.TotalTimeout = TotalTimeout;
    return s;
}

std::string TRpcCaller::Post(const std::string& request) {
    if (!KeepAlive) {
        FSession.reset();
        return HttpPost(Settings(), request);
    }
    if (!FSession) FSession = std::make_unique<THttpSession>();
    return FSession->Post(Settings(), request);
}

int64_t TRpcCaller::ConnectionsOpened() const noexcept {
    return FSession ? FSession->ConnectionsOpened() : 0;
}

IRpcResultRef TRpcCaller::Execute(const std::string& request) {
    LastResponse = Post(request);
    Parse(LastResponse);
    return FResult;
}

IRpcResultRef TRpcCaller::Execute(const IRpcFunctionRef& function) {
    if (!function) throw EXmlRpcError("No function to execute");
    IRpcResultRef result = Execute(function->GetRequestXML());
    function->Clear();
    return result;
}

std::string TRpcCaller::CacheKey(const std::string& request) const {
    // The port always written out, so that the default and the explicit
    // port name one server; the URL's length first, so that no URL and
    // request can run into another pair.
    std::string url = SSLEnabled ? "https://" : "http://";
    url += HostName;
    url += ':';
    url += std::to_string(HostPort);
    url += EndPoint;
    std::string key = std::to_string(url.size());
    key += ' ';
    key += url;
    key += '\n';
    key += request;
    return key;
}

std::string TRpcCaller::CacheEntryName(const std::string& request) const {
    return Hash128AsHex(MD5Hash(CacheKey(request))) + ".csh";
}

std::string TRpcCaller::CacheFileName(const std::string& request) const {
    return GetTempDir() + CacheEntryName(request);
}

IRpcResultRef TRpcCaller::Execute(const IRpcFunctionRef& function, int32_t lifetime) {
    if (!function) throw EXmlRpcError("No function to execute");
    const std::string request = function->GetRequestXML();

    // The cache saves round trips and never costs the call: a folder that
    // cannot be used, or a file that cannot be read or is no whole answer
    // (cut short, torn, planted, a link), is as good as none, so the call
    // goes to the server and the file is replaced; an answer that cannot be
    // written leaves only the next call without it.
    std::string fileName;
    bool answered = false;
    try {
        // The file's name in the platform's terms (UTF-8 on Windows, so that
        // a folder the ANSI code page cannot spell still works).
        fileName = fs::UserTempDir() + CacheEntryName(request);
        std::string cached;
        int64_t age = 0;
        if (fs::ReadCacheFile(fileName, cached, age) && !AgeIsExpired(age, lifetime)) {
            FCachedAnswer = AsTextLines(cached);
            Parse(FCachedAnswer);
            answered = WholeDocument();
        }
    } catch (const Exception&) {
        answered = false;
    }
    if (!answered) {
        std::string answer = Post(request);
        Parse(answer);
        FCachedAnswer = std::move(answer);
        // Only a whole answer is kept: anything else would never be used.
        if (!fileName.empty() && WholeDocument()) {
            try {
                fs::ReplaceAtomically(fileName, AsTextLines(FCachedAnswer));
            } catch (const Exception&) {
                // The answer stands; only the next call will not find it.
            }
        }
    }
    IRpcResultRef result = FResult;
    function->Clear();
    return result;
}

void TRpcCaller::DeleteOldCache(int32_t lifetime) {
    const std::string dir = fs::UserTempDir();
    for (const fs::TDirEntry& entry : fs::ListDirectory(dir)) {
        if (entry.IsDirectory) continue;
        const bool cacheFile = entry.Name.ends_with(".csh");
        if (!cacheFile && !fs::IsTempNameOf(entry.Name, ".csh")) continue;
        const std::string path = dir + entry.Name;
        try {
            if (!AgeIsExpired(fs::AgeMilliseconds(path),
                              cacheFile ? lifetime : std::max(lifetime, 1)))
                continue;
        } catch (const EFileError&) {
            continue;  // gone meanwhile, or unreadable: not ours to judge
        }
        if (cacheFile)
            fs::RemoveFile(path);
        else
            fs::RemoveUnusedTemp(path);
    }
}

}  // namespace vlx
