#include "platform/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/CryptoLibrary.h"
#ifdef _WIN32
#include "platform/ChainEngine_win.h"
#endif
#include "platform/SysUtils.h"

namespace vlx {

namespace {

using TClock = std::chrono::steady_clock;

struct TExchange {
    std::string Body;
    int64_t Limit = 0;
    bool TooLarge = false;
    std::string StatusLine;  // the last status line seen (after any interim ones)
    // The read time-out: the time of the last byte that moved, counted from
    // the moment the connection is ready for the request.
    TClock::duration IdleLimit{};  // zero: no limit
    bool Connected = false;
    bool Moved = false;  // a header or body byte arrived since the last check
    curl_off_t LastUp = -1, LastDown = -1;
    TClock::time_point LastActivity;
    bool ReadTimedOut = false;
    TClock::time_point Start;  // when the call began
    // The request body, handed to curl by OnRead (with a kept connection).
    const char* Upload = nullptr;
    size_t UploadLeft = 0;
};

// Hands curl the next piece of the request body.
size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
    auto* x = static_cast<TExchange*>(user);
    const size_t n = std::min(size * count, x->UploadLeft);
    std::memcpy(buffer, x->Upload, n);
    x->Upload += n;
    x->UploadLeft -= n;
    return n;
}

// Refuses every rewind of the request body. curl rewinds only to send the
// same request once more, which it does on its own when a request on a
// reused connection got no answer: the server may have read it and carried
// it out, and an XML-RPC call is not idempotent.
int OnSeek(void*, curl_off_t, int) {
    return CURL_SEEKFUNC_CANTSEEK;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<TExchange*>(user);
    const size_t n = size * count;
    x->Moved = true;
    if (static_cast<int64_t>(x->Body.size() + n) > x->Limit) {
        x->TooLarge = true;
        return 0;  // makes curl abort the transfer with CURLE_WRITE_ERROR
    }
    x->Body.append(data, n);
    return n;
}

// Called once the connection (new or kept) is ready and before the request
// goes out: from here on the read time-out counts.
int OnConnected(void* user, char*, char*, int, int) {
    auto* x = static_cast<TExchange*>(user);
    x->Connected = true;
    x->Moved = true;
    return CURL_PREREQFUNC_OK;
}

// Called about once a second while nothing moves, and whenever data does:
// aborts the transfer when nothing has moved for longer than the limit.
int OnProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* x = static_cast<TExchange*>(user);
    const TClock::time_point now = TClock::now();
    if (!x->Connected || x->Moved || up != x->LastUp || down != x->LastDown) {
        x->Moved = false;
        x->LastUp = up;
        x->LastDown = down;
        x->LastActivity = now;
        return 0;
    }
    if (x->IdleLimit != TClock::duration::zero() && now - x->LastActivity > x->IdleLimit) {
        x->ReadTimedOut = true;
        return 1;  // makes curl abort the transfer with CURLE_ABORTED_BY_CALLBACK
    }
    return 0;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<TExchange*>(user);
    const size_t n = size * count;
    x->Moved = true;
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
#if defined(_WIN32)
    // Not on Windows: there a thread-local object's destructor can run after
    // the thread's storage is gone, and a host's worker threads end at any
    // time. curl_easy_perform does the same work with a multi handle of its
    // own for each call.
    return nullptr;
#else
    struct TMulti {
        CURLM* Handle = curl_multi_init();
        ~TMulti() {
            if (Handle != nullptr) curl_multi_cleanup(Handle);
        }
    };
    thread_local TMulti multi;
    return multi.Handle;
#endif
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

// Before curl's first use on this thread: OpenSSL as the library wants it
// (initialised before curl initialises it, see CryptoLibrary.h), curl once,
// and the thread's OpenSSL state freed when the thread ends.
void GlobalInit() {
    InitCryptoLibrary();
    static std::once_flag globalInit;
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

EHttpError Failure(const THttpPostSettings& s, const std::string& what, int32_t status) {
    return EHttpError(Format("HTTP POST to %s failed: %s", s.Url.c_str(), what.c_str()), status);
}

// The request headers of every POST. "Expect:" removes the 100-continue
// handshake that curl would start for large bodies (a server that never
// answers it stalls each such call).
std::unique_ptr<curl_slist, TListDeleter> RequestHeaders(const THttpPostSettings& s) {
    std::unique_ptr<curl_slist, TListDeleter> headers;
    for (const char* line :
         {"Accept: */*", "Content-Type: text/xml", "Connection: Keep-Alive", "Expect:"}) {
        curl_slist* head = curl_slist_append(headers.get(), line);  // the head of the list
        if (head == nullptr) throw Failure(s, "out of memory", 0);
        if (!headers) headers.reset(head);
    }
    return headers;
}

// Sets every option of one POST on h; the pointers handed to curl (settings,
// body, headers, exchange, error text) must outlive the transfer.
void Configure(CURL* h, const THttpPostSettings& s, std::string_view body, curl_slist* headers,
               TExchange& x, char* errorText, bool keepConnection) {
    x.Limit = s.MaxResponseSize;
    if (s.ReadTimeout > 0) x.IdleLimit = std::chrono::seconds(s.ReadTimeout);
    x.Start = TClock::now();

    curl_easy_setopt(h, CURLOPT_URL, s.Url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Without a session nothing of the connection outlives the call.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, keepConnection ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (keepConnection) {
        // A body that curl can read once only: see OnSeek.
        x.Upload = body.data();
        x.UploadLeft = body.size();
        curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &x);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, OnSeek);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &x);
    } else {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    }
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(s.MaxResponseSize));

    // 0 would mean curl's own limit of 300 s; "no limit" is the longest
    // time curl takes.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     s.ConnectTimeout > 0 ? static_cast<long>(s.ConnectTimeout) * 1000L
                                          : static_cast<long>(INT_MAX));
    if (s.TotalTimeout > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(s.TotalTimeout) * 1000L);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnConnected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &x);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);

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
    // Without a root file Windows decides whom to trust, through its chain
    // engine (ChainEngine_win.h).
    if (s.SSLRootCertFile.empty()) VerifyThroughChainEngine(h);
#endif
    if (!s.SSLCertFile.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, s.SSLCertFile.c_str());
    if (!s.SSLKeyFile.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, s.SSLKeyFile.c_str());
}

// The answer body of a finished transfer, or the EHttpError that describes
// why there is none.
std::string Finish(CURL* h, CURLcode rc, const THttpPostSettings& s, TExchange& x,
                   const char* errorText) {
    if (x.TooLarge || rc == CURLE_FILESIZE_EXCEEDED)
        throw Failure(s,
                      Format("the answer exceeds the limit of %lld bytes",
                             static_cast<long long>(s.MaxResponseSize)),
                      0);
    if (x.ReadTimedOut)
        throw Failure(s,
                      Format("nothing received within the read time-out of %d s",
                             static_cast<int>(s.ReadTimeout)),
                      0);
    if (rc == CURLE_OPERATION_TIMEDOUT && s.TotalTimeout > 0 &&
        TClock::now() - x.Start >=
            std::chrono::seconds(s.TotalTimeout) - std::chrono::milliseconds(100))
        throw Failure(s,
                      Format("the call took longer than the total time-out of %d s",
                             static_cast<int>(s.TotalTimeout)),
                      0);
    if (rc == CURLE_OPERATION_TIMEDOUT && !x.Connected)
        throw Failure(s,
                      Format("no connection within the connect time-out of %d s",
                             static_cast<int>(s.ConnectTimeout)),
                      0);
    if (rc == CURLE_SEND_FAIL_REWIND)
        throw Failure(s,
                      "the kept connection closed without an answer after the request was "
                      "sent; the server may have carried the call out, so it is not sent again",
                      0);
    if (rc != CURLE_OK) {
        std::string what = curl_easy_strerror(rc);
        if (errorText[0] != '\0') what += Format(" (%s)", errorText);
        throw Failure(s, what, 0);
    }
    // An answer is "200 OK"; any other status, a redirection included (it
    // is not followed), is no answer.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        const std::string reason = ReasonOf(x.StatusLine);
        throw Failure(
            s, reason.empty() ? Format("%ld", status) : Format("%ld %s", status, reason.c_str()),
            static_cast<int32_t>(status));
    }
    return std::move(x.Body);
}

// What a kept connection depends on: scheme, host and port of the URL (not
// its path), the proxy and the TLS settings. NUL separates the fields.
std::string ConnectionKey(const THttpPostSettings& s) {
    const size_t scheme = s.Url.find("://");
    const size_t path = s.Url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    std::string key = s.Url.substr(0, path);
    for (const std::string* field : {&s.ProxyHost, &s.ProxyUserName, &s.ProxyPassword,
                                     &s.SSLRootCertFile, &s.SSLCertFile, &s.SSLKeyFile}) {
        key += '\0';
        key += *field;
    }
    key += Format("%c%d%c%d%c%d", 0, static_cast<int>(s.ProxyPort), 0, s.ProxyBasicAuth ? 1 : 0, 0,
                  static_cast<int>(s.SSLVersion));
    return key;
}

}  // namespace

std::string HttpPost(const THttpPostSettings& s, std::string_view body) {
    GlobalInit();
    std::unique_ptr<CURL, TCurlDeleter> handle(curl_easy_init());
    if (!handle) throw Failure(s, "cannot create an HTTP client", 0);
    const auto headers = RequestHeaders(s);
    TExchange x;
    char errorText[CURL_ERROR_SIZE] = {};
    Configure(handle.get(), s, body, headers.get(), x, errorText, false);
    const CURLcode rc = Perform(handle.get());
    return Finish(handle.get(), rc, s, x, errorText);
}

struct THttpSession::TImpl {
    std::unique_ptr<CURL, TCurlDeleter> Handle;
    std::string Key;  // ConnectionKey of the kept connection
    int64_t Opened = 0;
};

THttpSession::THttpSession() : F(new TImpl) {}
THttpSession::~THttpSession() = default;

void THttpSession::Close() noexcept {
    F->Handle.reset();
    F->Key.clear();
}

int64_t THttpSession::ConnectionsOpened() const noexcept {
    return F->Opened;
}

std::string THttpSession::Post(const THttpPostSettings& s, std::string_view body) {
    GlobalInit();
    std::string key = ConnectionKey(s);
    if (F->Handle && key != F->Key) Close();
    if (!F->Handle) {
        F->Handle.reset(curl_easy_init());
        if (!F->Handle) throw Failure(s, "cannot create an HTTP client", 0);
        F->Key = std::move(key);
    }
    CURL* h = F->Handle.get();
    const auto headers = RequestHeaders(s);
    TExchange x;
    char errorText[CURL_ERROR_SIZE] = {};
    // Resetting drops every option of this call, and so every pointer into
    // its locals, before they go (destroyed first, declared last); the
    // connection stays.
    struct TResetAfter {
        CURL* H;
        ~TResetAfter() { curl_easy_reset(H); }
    } resetAfter{h};
    Configure(h, s, body, headers.get(), x, errorText, true);
    // The easy interface keeps the connection cache with the handle, so the
    // connection stays with this session whichever thread calls next.
    const CURLcode rc = curl_easy_perform(h);
    long opened = 0;
    if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK) F->Opened += opened;
    return Finish(h, rc, s, x, errorText);
}

}  // namespace vlx
