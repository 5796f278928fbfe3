#include "xmlrpc/XmlRpcClient.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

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

[[noreturn]] void RaiseFileError(const char* what, const std::string& fileName, int err) {
    throw EFileError(
        Format("Cannot %s file \"%s\". %s", what, fileName.c_str(), std::strerror(err)));
}

struct TFd {
    int Fd;
    ~TFd() {
        if (Fd >= 0) close(Fd);
    }
};

std::string ReadWholeFile(const std::string& fileName) {
    // Non-blocking: a pipe in the cache's place reads as empty instead of
    // waiting for a writer (regular files are not affected).
    TFd f{open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.Fd < 0) RaiseFileError("open", fileName, errno);
    struct stat st;
    if (fstat(f.Fd, &st) != 0) RaiseFileError("read", fileName, errno);
    std::string text;
    text.resize(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0));
    size_t got = 0;
    for (;;) {
        if (got == text.size()) text.resize(text.size() + 4096);  // the file grew
        const ssize_t n = read(f.Fd, text.data() + got, text.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            RaiseFileError("read", fileName, errno);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    return text;
}

// Writes the content under a temporary name in the same directory and renames
// it into place: readers see the old file or the new one, never a torn one.
void ReplaceFile(const std::string& fileName, std::string_view content) {
    std::string temp = fileName + ".XXXXXX";
    TFd f{mkostemp(temp.data(), O_CLOEXEC)};
    if (f.Fd < 0) RaiseFileError("create", temp, errno);
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(f.Fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : ENOSPC;
            unlink(temp.c_str());
            RaiseFileError("write", temp, err);
        }
        done += static_cast<size_t>(n);
    }
    const int rc = close(f.Fd);
    f.Fd = -1;
    if (rc != 0 || rename(temp.c_str(), fileName.c_str()) != 0) {
        const int err = errno;
        unlink(temp.c_str());
        RaiseFileError("write", fileName, err);
    }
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

std::string TRpcCaller::Post(const std::string& request) {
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
    return HttpPost(s, request);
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

std::string TRpcCaller::CacheFileName(const std::string& request) {
    return GetTempDir() + Hash128AsHex(MD5Hash(request)) + ".csh";
}

IRpcResultRef TRpcCaller::Execute(const IRpcFunctionRef& function, int32_t lifetime) {
    if (!function) throw EXmlRpcError("No function to execute");
    const std::string request = function->GetRequestXML();
    const std::string fileName = CacheFileName(request);

    struct stat st;
    bool fresh = false;
    if (stat(fileName.c_str(), &st) == 0)
        fresh = !FileIsExpired(fileName, lifetime);
    else if (errno != ENOENT)
        RaiseFileError("open", fileName, errno);

    if (fresh) {
        Parse(AsTextLines(ReadWholeFile(fileName)));
    } else {
        const std::string answer = Post(request);
        Parse(answer);
        ReplaceFile(fileName, AsTextLines(answer));
    }
    IRpcResultRef result = FResult;
    function->Clear();
    return result;
}

void TRpcCaller::DeleteOldCache(int32_t lifetime) {
    const std::string dir = GetTempDir();
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) RaiseFileError("list", dir, errno);
    while (const dirent* entry = readdir(d.get())) {
        const std::string_view name = entry->d_name;
        if (!name.ends_with(".csh")) continue;
        const std::string path = dir + std::string(name);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        try {
            if (!FileIsExpired(path, lifetime)) continue;
        } catch (const EFileError&) {
            continue;  // gone meanwhile, or unreadable: not ours to judge
        }
        unlink(path.c_str());
    }
}

}  // namespace vlx
