#include "platform/HttpClient.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "platform/SysUtils.h"

namespace vlx {

namespace {

struct TExchange {
    std::string Body;
    int64_t Limit = 0;
    bool TooLarge = false;
    std::string StatusLine;  // the last status line seen (after any interim ones)
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<TExchange*>(user);
    const size_t n = size * count;
    if (static_cast<int64_t>(x->Body.size() + n) > x->Limit) {
        x->TooLarge = true;
        return 0;  // makes curl abort the transfer with CURLE_WRITE_ERROR
    }
    x->Body.append(data, n);
    return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<TExchange*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        x->StatusLine.assign(line);
    }
    return n;
}

// The reason phrase of a status line "HTTP/1.1 404 Not Found" (empty when the
// protocol sends none, as HTTP/2 does).
std::string ReasonOf(std::string_view statusLine) {
    size_t sp = statusLine.find(' ');
    if (sp == std::string_view::npos) return {};
    sp = statusLine.find(' ', sp + 1);
    if (sp == std::string_view::npos) return {};
    return std::string(statusLine.substr(sp + 1));
}

struct TCurlDeleter {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct TListDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

long CurlSSLVersion(TSSLVersion v) {
    switch (v) {
        case TSSLVersion::svTLSv1_2:
            return long{CURL_SSLVERSION_TLSv1_2} | long{CURL_SSLVERSION_MAX_TLSv1_2};
        case TSSLVersion::svTLSv1_3:
            return long{CURL_SSLVERSION_TLSv1_3} | long{CURL_SSLVERSION_MAX_TLSv1_3};
        case TSSLVersion::svNegotiate:
            break;
    }
    return long{CURL_SSLVERSION_TLSv1_2} | long{CURL_SSLVERSION_MAX_DEFAULT};
}

// The multi handle of the calling thread. Each call still gets an easy handle
// and a connection of its own (reuse is forbidden); only the multi handle's
// wake-up pipe and bookkeeping, which curl_easy_perform would make and drop
// for every call, are kept per thread.
CURLM* ThreadMulti() {
    struct TMulti {
        CURLM* Handle = curl_multi_init();
        ~TMulti() {
            if (Handle != nullptr) curl_multi_cleanup(Handle);
        }
    };
    thread_local TMulti multi;
    return multi.Handle;
}

// Runs the transfer of h to its end on the thread's multi handle and returns
// its result code.
CURLcode Perform(CURL* h) {
    CURLM* m = ThreadMulti();
    if (m == nullptr || curl_multi_add_handle(m, h) != CURLM_OK) return curl_easy_perform(h);
    struct TAttached {
        CURLM* M;
        CURL* H;
        ~TAttached() { curl_multi_remove_handle(M, H); }
    } attached{m, h};
    CURLcode result = CURLE_OK;
    bool done = false;
    int running = 1;
    while (!done) {
        if (curl_multi_perform(m, &running) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
                result = msg->data.result;
                done = true;
            }
        if (!done && running == 0) return CURLE_RECV_ERROR;  // ended without a result
        if (!done && curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK)
            return CURLE_OUT_OF_MEMORY;
    }
    return result;
}

}  // namespace

std::string HttpPost(const THttpPostSettings& s, std::string_view body) {
    static std::once_flag globalInit;
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    const auto fail = [&s](const std::string& what, int32_t status) -> EHttpError {
        return EHttpError(Format("HTTP POST to %s failed: %s", s.Url.c_str(), what.c_str()),
                          status);
    };

    std::unique_ptr<CURL, TCurlDeleter> handle(curl_easy_init());
    if (!handle) throw fail("cannot create an HTTP client", 0);
    CURL* h = handle.get();

    // "Expect:" removes the 100-continue handshake that curl would start for
    // large bodies (a server that never answers it stalls each such call).
    std::unique_ptr<curl_slist, TListDeleter> headers;
    for (const char* line :
         {"Accept: */*", "Content-Type: text/xml", "Connection: Keep-Alive", "Expect:"}) {
        curl_slist* head = curl_slist_append(headers.get(), line);  // the head of the list
        if (head == nullptr) throw fail("out of memory", 0);
        if (!headers) headers.reset(head);
    }

    TExchange x;
    x.Limit = s.MaxResponseSize;
    char errorText[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, s.Url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);  // nothing of the connection outlives the call
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(s.MaxResponseSize));

    // An empty proxy string switches off the http_proxy/https_proxy/all_proxy
    // variables as well: only a named proxy is ever used.
    curl_easy_setopt(h, CURLOPT_PROXY, s.ProxyHost.c_str());
    if (!s.ProxyHost.empty()) {
        curl_easy_setopt(h, CURLOPT_PROXYPORT, static_cast<long>(s.ProxyPort));
        if (s.ProxyBasicAuth) {
            curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
            curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, s.ProxyUserName.c_str());
            curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, s.ProxyPassword.c_str());
        }
    }
    if (s.BasicAuth) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
        curl_easy_setopt(h, CURLOPT_USERNAME, s.UserName.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, s.Password.c_str());
    }

    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, CurlSSLVersion(s.SSLVersion));
    if (!s.SSLRootCertFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, s.SSLRootCertFile.c_str());
#ifdef _WIN32
    // Without a root file the Windows certificate store says whom to trust.
    if (s.SSLRootCertFile.empty())
        curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    if (!s.SSLCertFile.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, s.SSLCertFile.c_str());
    if (!s.SSLKeyFile.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, s.SSLKeyFile.c_str());

    const CURLcode rc = Perform(h);
    if (x.TooLarge || rc == CURLE_FILESIZE_EXCEEDED)
        throw fail(Format("the answer exceeds the limit of %lld bytes",
                          static_cast<long long>(s.MaxResponseSize)),
                   0);
    if (rc != CURLE_OK) {
        std::string what = curl_easy_strerror(rc);
        if (errorText[0] != '\0') what += Format(" (%s)", errorText);
        throw fail(what, 0);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
        const std::string reason = ReasonOf(x.StatusLine);
        throw fail(
            reason.empty() ? Format("%ld", status) : Format("%ld %s", status, reason.c_str()),
            static_cast<int32_t>(status));
    }
    return std::move(x.Body);
}

}  // namespace vlx
