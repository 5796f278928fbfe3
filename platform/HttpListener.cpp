#include "platform/HttpListener.h"

#include <microhttpd.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "platform/Sockets.h"
#include "platform/ThreadWait.h"

namespace vlx {

namespace {

int64_t NowNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Where a connection stands, for the watchdog.
enum TPhase : int32_t {
    phHead,  // waiting for a request head: bounded by the head time-out
    phBody,  // the head is in, the body arrives: bounded by the minimum rate
    phBusy,  // the handler runs or the answer is sent: not bounded here
};

}  // namespace

// The shared state of one switched-on period: the request callbacks reach it
// through the daemon's closure pointers. Running counts requests that have
// entered the handler and whose answer has not been sent (or cut); Stop sets
// Stopping and then waits for Running to reach 0 before the daemon goes. A
// request increments Running before it looks at Stopping, and Stop sets
// Stopping before it looks at Running, so (the atomics being sequentially
// consistent) either the request sees Stopping and is refused, or Stop sees it
// running and waits for it.
struct THttpListener::TState {
    // The connections and bodies of one client address (IPv4 addresses
    // mapped into IPv6 count as the IPv4 address). Lives while a connection
    // from it is open; Connections is guarded by ConnectionsLock.
    struct TAddress {
        int32_t Connections = 0;
        int64_t QuietUntil = 0;            // until then no more 503s for it (steady clock, ns)
        std::atomic<int64_t> Declared{0};  // bytes of bodies in flight charged to its share
    };
    using TAddressKey = std::array<unsigned char, 16>;

    // One per connection, made when it is accepted and reused by each of its
    // requests (served one after the other): the request, its body buffer and
    // the response keep their storage between requests.
    struct TConnection {
        TConnectionThread Thread;
        THttpRequest Request;
        THttpResponse Response;
        TAddress* Address = nullptr;
        TAddressKey Key{};
        bool OverAddress = false;  // beyond its address's limit: answered 503
        bool Allowed = true;       // false: the body is discarded and 405 answered
        bool Counted = false;      // counted in Running
        bool CloseAfter = false;   // the framing asks for the connection's end
        uint64_t Declared = 0;     // the declared length, 0 for a chunked body
        int64_t Share = 0;         // bytes of its address's share this request holds
        int64_t Charged = 0;       // bytes of the body budget this request holds
        // A duplicate of the connection's socket, for the watchdog.
        TSocketHandle Socket = InvalidSocketHandle;
        std::atomic<int32_t> Phase{phHead};
        std::atomic<int64_t> Since{0};      // when the phase began (steady clock, ns)
        std::atomic<int64_t> BodyBytes{0};  // body bytes received in phBody
        std::atomic<int32_t> Requests{0};   // requests answered on it
        // Under ConnectionsLock: the list of open connections, whether the
        // socket has been shut down, and the watchdog's marks for the body
        // rate (the phase they belong to, and two earlier readings).
        TConnection* Prev = nullptr;
        TConnection* Next = nullptr;
        bool Cut = false;
        int64_t MarkEpoch = -1;
        int64_t OldTime = 0, OldBytes = 0, MidTime = 0, MidBytes = 0;
        int64_t Kept = 0;  // large buffer bytes kept, counted in TState::Kept

        void Enter(TPhase phase) noexcept {
            Since.store(NowNs(), std::memory_order_relaxed);
            Phase.store(phase, std::memory_order_release);
        }
    };

    THttpRequestHandler Handler;
    uint64_t MaxBodySize = 0;
    int64_t MaxInFlight = 0;    // 0: no budget
    int64_t MaxPerAddress = 0;  // the share of one address; 0: none
    int64_t FreeBytes = 0;      // the first bytes of each body, not counted
    int32_t MaxConnections = 1;
    int32_t MaxConnectionsPerAddress = 1;
    int64_t HeadTimeoutNs = 0;
    int64_t PressureHeadNs = 0;
    int64_t PressureIdleNs = 0;
    int64_t MinBodyRate = 0;
    int64_t BodyWindowNs = 0;
    std::atomic<int64_t> InFlight{0};
    std::atomic<int64_t> Running{0};
    std::atomic<bool> Stopping{false};
    std::mutex Lock;  // with Idle: Stop's wait for Running to reach 0
    std::condition_variable Idle;

    std::mutex
        ConnectionsLock;  // guards the connection list, the addresses and the watchdog's stop
    TConnection* Connections = nullptr;
    int32_t Live = 0;  // connections in the list that are not cut
    std::map<TAddressKey, TAddress> Addresses;
    std::condition_variable WatchdogWake;
    bool WatchdogStop = false;
    std::thread Watchdog;

    void Finished() noexcept {
        if (Running.fetch_sub(1) == 1 && Stopping.load()) {
            try {
                std::lock_guard<std::mutex> lock(Lock);
                Idle.notify_all();
            } catch (...) {
                Idle.notify_all();  // the lock failed: wake the waiter all the same
            }
        }
    }

    // Takes bytes from a counter that may not pass limit; false (nothing
    // taken) when they would pass it.
    static bool Take(std::atomic<int64_t>& counter, int64_t limit, int64_t bytes) noexcept {
        int64_t now = counter.load(std::memory_order_relaxed);
        do {
            if (now + bytes > limit) return false;
        } while (!counter.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
        return true;
    }

    // The part of a body of the given size that the budget counts.
    int64_t Chargeable(int64_t bytes) const noexcept {
        return std::max<int64_t>(0, bytes - FreeBytes);
    }

    // Charges c's body grown to size bytes to the budget and, for a chunked
    // body, to its address's share; false when either would pass.
    bool Charge(TConnection& c, int64_t size) noexcept {
        if (MaxInFlight > 0) {
            const int64_t more = Chargeable(size) - c.Charged;
            if (more > 0) {
                if (!Take(InFlight, MaxInFlight, more)) return false;
                c.Charged += more;
            }
        }
        if (c.Declared == 0 && MaxPerAddress > 0 && c.Address != nullptr && size > c.Share) {
            if (!Take(c.Address->Declared, MaxPerAddress, size - c.Share)) return false;
            c.Share = size;
        }
        return true;
    }

    // Ends the request on c: its budget is returned, its count dropped, its
    // storage kept for the next request. Large buffers are kept too, so that
    // a connection that answers large calls again and again does not fault
    // in fresh pages for each, but only within a limit for all connections
    // together, so that idle connections hold little.
    void EndRequest(TConnection& c) noexcept {
        if (c.Charged != 0) {
            InFlight.fetch_sub(c.Charged, std::memory_order_relaxed);
            c.Charged = 0;
        }
        if (c.Share != 0) {
            if (c.Address != nullptr)
                c.Address->Declared.fetch_sub(c.Share, std::memory_order_relaxed);
            c.Share = 0;
        }
        c.Declared = 0;
        c.CloseAfter = false;
        const bool counted = c.Counted;
        c.Counted = false;
        c.Allowed = true;
        c.Request.Body.clear();
        c.Response.Body.clear();
        int64_t kept = 0;
        for (std::string* buffer : {&c.Request.Body, &c.Response.Body}) {
            const int64_t capacity = static_cast<int64_t>(buffer->capacity());
            if (capacity <= kSmallBuffer) continue;
            if (capacity <= kLargeBuffer && kept + capacity <= 2 * kLargeBuffer)
                kept += capacity;
            else
                std::string().swap(*buffer);
        }
        if (kept != c.Kept) {
            const int64_t total = Kept.fetch_add(kept - c.Kept, std::memory_order_relaxed);
            if (kept > c.Kept && total + (kept - c.Kept) > kMaxKept) {
                // Over the limit for all connections: this one keeps nothing.
                Kept.fetch_sub(kept, std::memory_order_relaxed);
                std::string().swap(c.Request.Body);
                std::string().swap(c.Response.Body);
                c.Kept = 0;
            } else {
                c.Kept = kept;
            }
        }
        c.Enter(phHead);
        if (counted) {
            c.Requests.fetch_add(1, std::memory_order_relaxed);
            Finished();
        }
    }

    // Buffers up to kSmallBuffer are always kept; larger ones up to
    // kLargeBuffer while all connections together keep at most kMaxKept.
    static constexpr int64_t kSmallBuffer = 64 * 1024;
    static constexpr int64_t kLargeBuffer = 8 * 1024 * 1024;
    static constexpr int64_t kMaxKept = kAddressSpaceDefaults.MaxKeptBuffers;
    // After a 503 for too many connections, the time in which further ones
    // from that address are closed at once.
    static constexpr int64_t kQuietNs = 1'000'000'000;
    // The storage a declared body starts with.
    static constexpr int64_t kFirstBuffer = 64 * 1024;
    std::atomic<int64_t> Kept{0};

    void RunWatchdog();
    // With ConnectionsLock held: more than three quarters of the slots are taken.
    bool Pressed() const noexcept { return int64_t{Live} * 4 > int64_t{MaxConnections} * 3; }
    // With ConnectionsLock held: makes room for the newcomer c when the
    // house is full.
    void MakeRoom(TConnection& c, int64_t now) noexcept;
    void CutLocked(TConnection& c) noexcept {
        ShutdownSocketHandle(c.Socket);
        c.Cut = true;
        --Live;
    }
    MHD_Result First(MHD_Connection* connection, TConnection& c, const char* method,
                     const char* version);

    static MHD_Result Admit(void* cls, const sockaddr* address, socklen_t length) noexcept;
    static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url,
                             const char* method, const char* version, const char* data,
                             size_t* dataSize, void** requestContext);
    static void Completed(void* cls, MHD_Connection* connection, void** requestContext,
                          MHD_RequestTerminationCode code) noexcept;
    static void Notify(void* cls, MHD_Connection* connection, void** socketContext,
                       MHD_ConnectionNotificationCode code) noexcept;
};

namespace {

// The listener whose handler this thread is running, if any.
thread_local const void* tServing = nullptr;

// The per-connection buffer of the HTTP layer (request line, headers, read
// and write buffers; the body goes to the request's own string). The HTTP
// layer clears it for every request, so its size is paid per call as well as
// per idle connection; 16 KiB still holds a request head of several KiB.
constexpr size_t kConnectionMemory = 16 * 1024;

std::string BindMessage(int32_t port, const char* reason) {
    return "Could not bind socket to port " + std::to_string(port) + ": " + reason;
}

// Queues response. The body is handed over without a copy: it lives in the
// connection's storage, which stays untouched until the request is complete.
MHD_Result Send(MHD_Connection* connection, unsigned status, const THttpResponse& response,
                bool close, const char* retryAfter = nullptr) {
    MHD_Response* r = MHD_create_response_from_buffer(
        response.Body.size(), const_cast<char*>(response.Body.data()), MHD_RESPMEM_PERSISTENT);
    if (r == nullptr) return MHD_NO;
    bool ok = true;
    if (!response.ContentType.empty())
        ok &= MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE,
                                      response.ContentType.c_str()) == MHD_YES;
    if (!response.Server.empty())
        ok &=
            MHD_add_response_header(r, MHD_HTTP_HEADER_SERVER, response.Server.c_str()) == MHD_YES;
    if (retryAfter != nullptr)
        ok &= MHD_add_response_header(r, MHD_HTTP_HEADER_RETRY_AFTER, retryAfter) == MHD_YES;
    if (close) ok &= MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close") == MHD_YES;
    const MHD_Result result = ok ? MHD_queue_response(connection, status, r) : MHD_NO;
    MHD_destroy_response(r);
    return result;
}

// Answers a request that never reaches the handler; close ends the
// connection after the answer.
MHD_Result Refuse(MHD_Connection* connection, THttpResponse& response, unsigned status,
                  const char* text, bool close, const char* retryAfter = nullptr) {
    response.ContentType = "text/plain";
    response.Server.clear();
    response.Body = text;
    return Send(connection, status, response, close, retryAfter);
}

bool SameTextAscii(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool IsBlank(char c) noexcept {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view text) noexcept {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// A character of a token, which field names are made of.
bool IsTokenChar(unsigned char c) noexcept {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// What a request head says about its framing, with every field checked
// against the head's own bytes. The HTTP layer splits the head in place,
// each line end, colon and separating blank becoming NULs: so a field it
// parsed from a well-formed line starts where the previous one ended, and
// the fields account for every byte of the head. A field that the layer
// read another way (a blank before the colon, a folded line, a NUL inside a
// value) shows as a name that is not a token, a field away from its place
// or bytes that belong to no field.
struct THeadScan {
    const char* Pos = nullptr;  // where the next field must start
    const char* End = nullptr;  // the end of the head
    bool Bad = false;
    int Hosts = 0;
    const char* Length = nullptr;  // the first Content-Length
    size_t LengthSize = 0;
    bool LengthsDiffer = false;  // a later Content-Length differs from the first
    int Codings = 0;             // transfer codings named, over all headers
    bool LastChunked = false;    // the last coding named is "chunked"
    bool PlainChunked = true;    // every Transfer-Encoding value is exactly "chunked"

    // Moves past one line end (CR LF, or a bare LF).
    bool LineEnd() noexcept {
        if (Pos >= End || *Pos != '\0') return false;
        ++Pos;
        if (Pos < End && *Pos == '\0') ++Pos;
        return true;
    }
};

MHD_Result ScanField(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                     size_t valueSize) {
    auto& s = *static_cast<THeadScan*>(cls);
    if (s.Bad) return MHD_NO;
    if (key == nullptr || key != s.Pos || keySize == 0 || keySize > size_t(s.End - s.Pos)) {
        s.Bad = true;
        return MHD_NO;
    }
    for (size_t i = 0; i < keySize; ++i)
        if (!IsTokenChar(static_cast<unsigned char>(key[i]))) s.Bad = true;
    const char* p = key + keySize;
    if (s.Bad || p >= s.End || *p != '\0') {
        s.Bad = true;
        return MHD_NO;
    }
    ++p;
    while (p < s.End && IsBlank(*p)) ++p;
    std::string_view v;
    if (valueSize != 0) {
        if (value != p || valueSize > size_t(s.End - p)) {
            s.Bad = true;
            return MHD_NO;
        }
        v = std::string_view(value, valueSize);
        if (v.find('\r') != std::string_view::npos) s.Bad = true;
        p += valueSize;
    }
    while (p < s.End && IsBlank(*p)) ++p;
    s.Pos = p;
    if (s.Bad || !s.LineEnd()) {
        s.Bad = true;
        return MHD_NO;
    }
    const std::string_view name(key, keySize);
    if (SameTextAscii(name, MHD_HTTP_HEADER_HOST)) {
        ++s.Hosts;
    } else if (SameTextAscii(name, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
        if (s.Length == nullptr) {
            s.Length = value != nullptr ? value : "";
            s.LengthSize = valueSize;
        } else if (Trim(std::string_view(s.Length, s.LengthSize)) != Trim(v)) {
            s.LengthsDiffer = true;
        }
    } else if (SameTextAscii(name, MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
        // The HTTP layer decodes a body only for a value that is exactly
        // "chunked".
        if (!SameTextAscii(v, "chunked")) s.PlainChunked = false;
        std::string_view list = v;
        for (;;) {
            const size_t comma = list.find(',');
            const std::string_view coding = Trim(list.substr(0, comma));
            ++s.Codings;
            s.LastChunked = SameTextAscii(coding, "chunked");
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    return MHD_YES;
}

// The address key of a client: IPv6 bytes, IPv4 as an IPv4-mapped address.
bool AddressKeyOf(const sockaddr* address, std::array<unsigned char, 16>& key) noexcept {
    key.fill(0);
    if (address == nullptr) return false;
    if (address->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(address);
        key[10] = key[11] = 0xFF;
        std::memcpy(&key[12], &a->sin_addr, 4);
        return true;
    }
    if (address->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
        std::memcpy(key.data(), &a->sin6_addr, 16);
        return true;
    }
    return false;
}

}  // namespace

MHD_Result THttpListener::TState::Admit(void* cls, const sockaddr* address, socklen_t) noexcept {
    // Called for every accepted socket before the HTTP layer gives it a
    // thread: a refusal here costs only the accept. Refused are a newcomer
    // beyond its address's limit while that address has just been told
    // 503, and, in a full house, a newcomer whose address already holds its
    // fair share of the slots, so that clients that reconnect the moment
    // they are cut cannot make the house turn over forever.
    auto* state = static_cast<TState*>(cls);
    TAddressKey key;
    if (!AddressKeyOf(address, key)) return MHD_YES;
    try {
        std::lock_guard<std::mutex> lock(state->ConnectionsLock);
        const auto it = state->Addresses.find(key);
        if (it == state->Addresses.end()) return MHD_YES;
        const TAddress& a = it->second;
        if (a.Connections >= state->MaxConnectionsPerAddress && NowNs() < a.QuietUntil)
            return MHD_NO;
        if (state->Live >= state->MaxConnections) {
            const auto addresses = static_cast<int64_t>(state->Addresses.size());
            const int64_t fair = std::max<int64_t>(1, state->MaxConnections / addresses);
            if (a.Connections >= fair) return MHD_NO;
        }
        return MHD_YES;
    } catch (...) {
        return MHD_NO;
    }
}

void THttpListener::TState::Notify(void* cls, MHD_Connection* connection, void** socketContext,
                                   MHD_ConnectionNotificationCode code) noexcept {
    // Called by the HTTP layer's C code: nothing may be thrown from here.
    auto* state = static_cast<TState*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        // Without a record (no memory) the connection is dropped at its
        // first request.
        auto* c = new (std::nothrow) TConnection;
        if (c == nullptr) return;
        // A socket of our own for the same connection: the watchdog may shut
        // it down at any time, and its number cannot be reused meanwhile.
        if (const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
            c->Socket = DuplicateSocketHandle(static_cast<TSocketHandle>(info->connect_fd));
        const MHD_ConnectionInfo* from =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        AddressKeyOf(from != nullptr ? from->client_addr : nullptr, c->Key);
        c->Enter(phHead);
        try {
            std::lock_guard<std::mutex> lock(state->ConnectionsLock);
            TAddress& address = state->Addresses[c->Key];
            c->Address = &address;
            c->Next = state->Connections;
            if (c->Next != nullptr) c->Next->Prev = c;
            state->Connections = c;
            ++state->Live;
            // The limit of one address holds once the house is under
            // pressure; while there is room, an address may use it.
            c->OverAddress =
                ++address.Connections > state->MaxConnectionsPerAddress && state->Pressed();
            if (state->Live > state->MaxConnections) state->MakeRoom(*c, NowNs());
        } catch (...) {
            CloseSocketHandle(c->Socket);
            delete c;
            return;
        }
        *socketContext = c;
        return;
    }
    auto* c = static_cast<TConnection*>(*socketContext);
    if (c == nullptr) return;
    *socketContext = nullptr;
    state->EndRequest(*c);
    try {
        std::lock_guard<std::mutex> lock(state->ConnectionsLock);
        if (c->Prev != nullptr)
            c->Prev->Next = c->Next;
        else
            state->Connections = c->Next;
        if (c->Next != nullptr) c->Next->Prev = c->Prev;
        if (!c->Cut) --state->Live;
        if (c->Address != nullptr && --c->Address->Connections == 0) state->Addresses.erase(c->Key);
    } catch (...) {
        // The lock failed: the record stays listed (and is leaked) rather
        // than freed while the watchdog may read it.
        return;
    }
    state->Kept.fetch_sub(c->Kept, std::memory_order_relaxed);
    CloseSocketHandle(c->Socket);
    delete c;
}

void THttpListener::TState::MakeRoom(TConnection& newcomer, int64_t now) noexcept {
    // A newcomer beyond its address's limit takes no one's place: it only
    // waits for its 503, briefly, in the room that the HTTP layer's own
    // limit leaves above ours. Otherwise the first choice is such a
    // connection; then the one waiting longest for a head or idle longest;
    // then the body arriving most slowly.
    if (newcomer.OverAddress) return;
    TConnection* over = nullptr;
    TConnection* waiting = nullptr;
    TConnection* slow = nullptr;
    long double slowest = 0;
    for (TConnection* c = Connections; c != nullptr; c = c->Next) {
        if (c == &newcomer || c->Cut || c->Socket == InvalidSocketHandle) continue;
        const int32_t phase = c->Phase.load(std::memory_order_acquire);
        const int64_t since = c->Since.load(std::memory_order_relaxed);
        if (phase == phHead) {
            // Of those waiting, one of the address holding most connections.
            TConnection*& best = c->OverAddress ? over : waiting;
            const int32_t load = c->Address != nullptr ? c->Address->Connections : 0;
            const int32_t bestLoad =
                best != nullptr && best->Address != nullptr ? best->Address->Connections : 0;
            if (best == nullptr || load > bestLoad ||
                (load == bestLoad && since < best->Since.load(std::memory_order_relaxed)))
                best = c;
        } else if (phase == phBody) {
            const long double rate = static_cast<long double>(c->BodyBytes.load()) /
                                     static_cast<long double>(std::max<int64_t>(1, now - since));
            if (slow == nullptr || rate < slowest) {
                slow = c;
                slowest = rate;
            }
        }
    }
    TConnection* victim = over != nullptr ? over : waiting != nullptr ? waiting : slow;
    CutLocked(victim != nullptr ? *victim : newcomer);
}

void THttpListener::TState::RunWatchdog() {
    // Looks often enough that a deadline is kept to within a fifth of the
    // shortest time limit.
    int64_t shortest = 1'000'000'000;
    for (int64_t limit : {HeadTimeoutNs, PressureHeadNs, PressureIdleNs,
                          MinBodyRate > 0 ? BodyWindowNs : int64_t{0}})
        if (limit > 0) shortest = std::min(shortest, limit);
    const auto tick =
        std::chrono::nanoseconds(std::clamp<int64_t>(shortest / 5, 5'000'000, 200'000'000));
    const auto deadline = [](int64_t normal, int64_t pressed) {
        return normal <= 0 ? pressed : pressed <= 0 ? normal : std::min(normal, pressed);
    };
    std::unique_lock<std::mutex> lock(ConnectionsLock);
    while (!WatchdogStop) {
        WatchdogWake.wait_for(lock, tick);
        const int64_t now = NowNs();
        const bool pressed = Pressed();
        // At most a quarter of the slots a second for the shorter deadlines.
        int64_t pressedCuts =
            std::max<int64_t>(1, int64_t{MaxConnections} / 4 * tick.count() / 1'000'000'000);
        for (TConnection* c = Connections; c != nullptr; c = c->Next) {
            if (c->Cut || c->Socket == InvalidSocketHandle) continue;
            const int32_t phase = c->Phase.load(std::memory_order_acquire);
            const int64_t since = c->Since.load(std::memory_order_relaxed);
            const int64_t elapsed = now - since;
            bool cut = false;
            if (phase == phHead) {
                cut = HeadTimeoutNs > 0 && elapsed > HeadTimeoutNs;
                if (!cut && (c->OverAddress || pressed)) {
                    const int64_t limit =
                        deadline(HeadTimeoutNs, c->Requests.load(std::memory_order_relaxed) == 0
                                                    ? PressureHeadNs
                                                    : PressureIdleNs);
                    // Cut a few at a time, so that clients which reconnect
                    // at once do not come back all together.
                    cut = limit > 0 && elapsed > limit && (c->OverAddress || pressedCuts-- > 0);
                }
            } else if (phase == phBody && MinBodyRate > 0 && BodyWindowNs > 0) {
                // Two readings of the byte count, taken every half window:
                // the older one is half a window to a window back. Once the
                // first window has passed, the body must have brought the
                // minimum rate since that reading.
                const int64_t bytes = c->BodyBytes.load(std::memory_order_relaxed);
                if (c->MarkEpoch != since) {
                    c->MarkEpoch = since;
                    c->OldTime = c->MidTime = since;
                    c->OldBytes = c->MidBytes = 0;
                }
                if (now - c->MidTime >= BodyWindowNs / 2) {
                    c->OldTime = c->MidTime;
                    c->OldBytes = c->MidBytes;
                    c->MidTime = now;
                    c->MidBytes = bytes;
                }
                const int64_t span = now - c->OldTime;
                if (elapsed >= BodyWindowNs && span > 0) {
                    const long double needed = static_cast<long double>(MinBodyRate) *
                                               static_cast<long double>(span) / 1e9L;
                    cut = static_cast<long double>(bytes - c->OldBytes) < needed;
                }
            }
            // The connection's thread sees the end of its stream and closes
            // the connection.
            if (cut) CutLocked(*c);
        }
    }
}

MHD_Result THttpListener::TState::First(MHD_Connection* connection, TConnection& c,
                                        const char* method, const char* version) {
    // The head is in; the body (if any) has not been read yet.
    c.BodyBytes.store(0, std::memory_order_relaxed);
    c.Enter(phBody);
    THttpResponse& response = c.Response;
    if (Stopping.load())
        return Refuse(connection, response, MHD_HTTP_SERVICE_UNAVAILABLE, "Service Unavailable",
                      true);
    if (c.OverAddress) {
        if (c.Address != nullptr) {
            std::lock_guard<std::mutex> lock(ConnectionsLock);
            c.Address->QuietUntil = NowNs() + kQuietNs;
        }
        return Refuse(connection, response, MHD_HTTP_SERVICE_UNAVAILABLE,
                      "Service Unavailable: too many connections from this address", true, "5");
    }

    THeadScan scan;
    const MHD_ConnectionInfo* size =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    bool bad = size == nullptr || method == nullptr || version == nullptr;
    if (!bad) {
        scan.End = method + size->header_size;
        scan.Pos = version + std::strlen(version);
        bad = scan.Pos < method || scan.Pos > scan.End || !scan.LineEnd();
    }
    if (!bad) {
        MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &ScanField, &scan);
        if (!scan.Bad && scan.Pos != scan.End) scan.LineEnd();
        bad = scan.Bad || scan.Pos != scan.End;
    }
    const bool http10 = version != nullptr && std::strcmp(version, MHD_HTTP_VERSION_1_0) == 0;
    if (bad || scan.LengthsDiffer || scan.Hosts > 1 || (!http10 && scan.Hosts == 0) ||
        (scan.Codings != 0 && !scan.LastChunked))
        return Refuse(connection, response, MHD_HTTP_BAD_REQUEST, "Bad Request", true);
    if (scan.Codings != 0 && (scan.Codings != 1 || !scan.PlainChunked))
        return Refuse(connection, response, MHD_HTTP_NOT_IMPLEMENTED, "Not Implemented", true);
    // Read as chunked, but the framing was ambiguous: nothing after this
    // request is read from the connection.
    c.CloseAfter = scan.Codings != 0 && (http10 || scan.Length != nullptr);

    if (std::strcmp(method, MHD_HTTP_METHOD_POST) == 0) {
        c.Request.Method = MHD_HTTP_METHOD_POST;
    } else if (std::strcmp(method, MHD_HTTP_METHOD_GET) == 0) {
        c.Request.Method = MHD_HTTP_METHOD_GET;
    } else {
        // Answered once the request is in, so the connection stays usable.
        c.Allowed = false;
    }
    if (scan.Length != nullptr && scan.Codings == 0) {
        // The HTTP layer has already refused a Content-Length that is not a number.
        const unsigned long long declared = std::strtoull(scan.Length, nullptr, 10);
        if (declared > MaxBodySize)
            return Refuse(connection, response, MHD_HTTP_CONTENT_TOO_LARGE, "Content Too Large",
                          true);
        if (c.Allowed && declared != 0) {
            const auto bytes = static_cast<int64_t>(declared);
            // The declared length is charged to the address's share at once;
            // the budget counts the bytes as they come, but a body that
            // cannot fit in what is left of it now is refused unread.
            const bool fits =
                MaxInFlight <= 0 ||
                InFlight.load(std::memory_order_relaxed) + Chargeable(bytes) <= MaxInFlight;
            if (!fits || (MaxPerAddress > 0 && (c.Address == nullptr ||
                                                !Take(c.Address->Declared, MaxPerAddress, bytes))))
                return Refuse(connection, response, MHD_HTTP_SERVICE_UNAVAILABLE,
                              "Service Unavailable", true, "1");
            c.Share = MaxPerAddress > 0 ? bytes : 0;
            c.Declared = declared;
            // Storage grows with the body, so that a declared length costs
            // nothing until its bytes arrive.
            c.Request.Body.reserve(static_cast<size_t>(std::min<int64_t>(bytes, kFirstBuffer)));
        }
    }
    return MHD_YES;
}

MHD_Result THttpListener::TState::Access(void* cls, MHD_Connection* connection, const char* url,
                                         const char* method, const char* version, const char* data,
                                         size_t* dataSize, void** requestContext) {
    // Called by the HTTP layer's C code: nothing may be thrown from here;
    // whatever fails drops this connection.
    try {
        auto* state = static_cast<TState*>(cls);
        auto* c = static_cast<TConnection*>(*requestContext);
        if (c == nullptr) {
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
            c = info != nullptr ? static_cast<TConnection*>(info->socket_context) : nullptr;
            if (c == nullptr) return MHD_NO;
            *requestContext = c;
            return state->First(connection, *c, method, version);
        }
        if (*dataSize != 0) {
            // No response may be queued while data arrives, so a body that
            // passes a limit drops the connection.
            const size_t have = c->Request.Body.size();
            const size_t size = have + *dataSize;
            if (size > state->MaxBodySize || size < have) return MHD_NO;
            if (c->Allowed) {
                if (!state->Charge(*c, static_cast<int64_t>(size))) return MHD_NO;
                std::string& body = c->Request.Body;
                if (size > body.capacity()) {
                    // Doubling, but never past the declared length.
                    size_t next = std::max(size, 2 * body.capacity());
                    if (c->Declared != 0) next = std::min<size_t>(next, c->Declared);
                    body.reserve(std::max(next, size));
                }
                body.append(data, *dataSize);
            }
            c->BodyBytes.fetch_add(static_cast<int64_t>(*dataSize), std::memory_order_relaxed);
            *dataSize = 0;
            return MHD_YES;
        }
        c->Enter(phBusy);
        THttpResponse& response = c->Response;
        if (!c->Allowed)
            return Refuse(connection, response, MHD_HTTP_METHOD_NOT_ALLOWED, "Method Not Allowed",
                          c->CloseAfter);
        state->Running.fetch_add(1);
        if (state->Stopping.load()) {
            state->Finished();
            return Refuse(connection, response, MHD_HTTP_SERVICE_UNAVAILABLE, "Service Unavailable",
                          true);
        }
        c->Counted = true;
        c->Request.Target = url;
        response.Status = 200;
        response.ContentType.clear();
        response.Server.clear();
        response.Body.clear();
        try {
            if (!state->Handler) throw std::runtime_error("No request handler");
            tServing = state;
            state->Handler(c->Thread, c->Request, response);
            tServing = nullptr;
        } catch (const std::exception& e) {
            tServing = nullptr;
            response = THttpResponse{500, "text/plain", {}, e.what()};
        } catch (...) {
            tServing = nullptr;
            response = THttpResponse{500, "text/plain", {}, "Internal Server Error"};
        }
        const unsigned status = response.Status >= 100 && response.Status <= 999
                                    ? static_cast<unsigned>(response.Status)
                                    : MHD_HTTP_INTERNAL_SERVER_ERROR;
        return Send(connection, status, response, c->CloseAfter);
    } catch (...) {
        tServing = nullptr;
        return MHD_NO;
    }
}

void THttpListener::TState::Completed(void* cls, MHD_Connection*, void** requestContext,
                                      MHD_RequestTerminationCode) noexcept {
    auto* c = static_cast<TConnection*>(*requestContext);
    if (c == nullptr) return;
    *requestContext = nullptr;
    static_cast<TState*>(cls)->EndRequest(*c);
}

THttpListener::THttpListener() = default;

THttpListener::~THttpListener() {
    if (Active()) Stop();
}

void THttpListener::SetActive(bool value) {
    if (value == Active()) return;
    if (value)
        Start();
    else
        Stop();
}

void THttpListener::Start() {
    const int32_t port = FDefaultPort;
    if (port < 0 || port > 65535) throw ESocketError(BindMessage(port, "port out of range"));

    // The socket is made here rather than by the HTTP layer so that a failure
    // to bind reports its real reason and port 0 can be resolved.
    TListenSocket listen;
    std::string reason;
    if (!OpenListenSocket(port, listen, reason))
        throw ESocketError(BindMessage(port, reason.c_str()));
    const bool v6 = listen.DualStack;
    const int32_t bound = listen.Port;
    const auto fail = [&](int error) {
        CloseSocketHandle(listen.Handle);
        throw ESocketError(BindMessage(port, std::strerror(error)));
    };

    auto state = std::make_unique<TState>();
    state->Handler = FHandler;
    state->MaxBodySize = FMaxBodySize > 0 ? static_cast<uint64_t>(FMaxBodySize) : 0;
    state->MaxInFlight = FMaxBodiesInFlight > 0 ? FMaxBodiesInFlight : 0;
    state->HeadTimeoutNs = FHeadTimeout > 0 ? int64_t{FHeadTimeout} * 1'000'000 : 0;
    state->MinBodyRate = FMinBodyRate > 0 ? FMinBodyRate : 0;
    state->BodyWindowNs = FBodyRateGrace > 0 ? int64_t{FBodyRateGrace} * 1'000'000 : 0;
    state->PressureHeadNs = FPressureHead > 0 ? int64_t{FPressureHead} * 1'000'000 : 0;
    state->PressureIdleNs = FPressureIdle > 0 ? int64_t{FPressureIdle} * 1'000'000 : 0;
    // By default a quarter of the budget, but room for one body of the
    // largest size, so that every body within the limit can be taken.
    state->MaxPerAddress =
        FMaxBodiesPerAddress > 0
            ? FMaxBodiesPerAddress
            : std::min(state->MaxInFlight,
                       std::max(state->MaxInFlight / 4, static_cast<int64_t>(state->MaxBodySize)));
    state->FreeBytes = std::min<int64_t>(16 * 1024, state->MaxInFlight / 256);
    const unsigned timeout =
        FSessionTimeout > 0 ? static_cast<unsigned>((FSessionTimeout + 999) / 1000) : 0;
    const int32_t limit = std::max<int32_t>(FMaxConnections, 1);
    const int32_t perAddress = FMaxPerAddress > 0 ? FMaxPerAddress : std::max(1, limit / 2);
    state->MaxConnections = limit;
    state->MaxConnectionsPerAddress = perAddress;
    // The HTTP layer's own limits stand behind ours: room for the
    // connections that have been cut and are closing, and for those of one
    // address beyond its limit that wait for their 503, but no more than the
    // house from one address; further ones it closes as soon as they are
    // accepted.
    const auto mhdLimit = static_cast<unsigned>(limit + std::max(16, limit / 4));
    const auto mhdPerAddress = static_cast<unsigned>(limit);
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION |
                           MHD_USE_POLL | MHD_USE_ITC | (v6 ? MHD_USE_DUAL_STACK : 0);
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, static_cast<uint16_t>(bound), &TState::Admit, state.get(), &TState::Access,
        state.get(), MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listen.Handle),
        MHD_OPTION_CONNECTION_TIMEOUT, timeout, MHD_OPTION_CONNECTION_LIMIT, mhdLimit,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, mhdPerAddress, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED, &TState::Completed, state.get(),
        MHD_OPTION_NOTIFY_CONNECTION, &TState::Notify, state.get(), MHD_OPTION_END);
    if (daemon == nullptr) fail(EIO);
    if (state->HeadTimeoutNs > 0 || state->PressureHeadNs > 0 || state->PressureIdleNs > 0 ||
        state->MinBodyRate > 0) {
        TState* s = state.get();
        try {
            state->Watchdog = std::thread([s] { s->RunWatchdog(); });
        } catch (...) {
            // As in Stop: the listening socket is ours to close.
            const MHD_socket listenSocket = MHD_quiesce_daemon(daemon);
            MHD_stop_daemon(daemon);
            if (listenSocket != MHD_INVALID_SOCKET)
                CloseSocketHandle(static_cast<TSocketHandle>(listenSocket));
            throw;
        }
    }
    FState = std::move(state);
    FDaemon = daemon;
    FBoundPort = bound;
}

void THttpListener::Stop() {
    // Waiting for the running requests would wait for this very one.
    if (tServing == FState.get())
        throw ESocketError("The HTTP listener cannot be switched off by one of its own requests");
    auto* daemon = static_cast<MHD_Daemon*>(FDaemon);
    FState->Stopping.store(true);
    // Stop accepting, let every request in progress be answered, then close
    // what is left: idle keep-alive connections and their threads.
    const MHD_socket listenSocket = MHD_quiesce_daemon(daemon);
    {
        std::unique_lock<std::mutex> lock(FState->Lock);
        WaitDispatchingSentMessages(lock, FState->Idle,
                                    [this] { return FState->Running.load() == 0; });
    }
    if (FState->Watchdog.joinable()) {
        {
            std::lock_guard<std::mutex> lock(FState->ConnectionsLock);
            FState->WatchdogStop = true;
        }
        FState->WatchdogWake.notify_all();
        FState->Watchdog.join();
    }
    MHD_stop_daemon(daemon);
    if (listenSocket != MHD_INVALID_SOCKET)
        CloseSocketHandle(static_cast<TSocketHandle>(listenSocket));
    FDaemon = nullptr;
    FState.reset();
    FBoundPort = 0;
}

}  // namespace vlx
