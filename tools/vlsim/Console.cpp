/*
 * Serves the station's state, pictures and dialog over HTTP through libmicrohttpd, one thread per
 * connection. A connection passes Accept by its peer address; each request then goes through
 * Access, where Refuse checks Host, token and, for a POST, Origin before AnswerGet or AnswerPost
 * replies. Changes travel through ChangeFeed: a bump raises a count, and each EventStream sleeps
 * until the count moves, then sends a fresh JSON snapshot of its own. Requests for /api/state
 * share one cached snapshot per count instead. On shutdown the feed is closed before the daemon
 * stops, since stream threads sleep inside the feed.
 */
#include "Console.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace vlx::sim {

// The page, its style sheet and its script (ConsoleAssets.cpp, made by the
// build from the files in console/).
extern const unsigned char kConsolePage[];
extern const unsigned char kConsoleStyle[];
extern const unsigned char kConsoleScript[];

namespace {
// The array has to end in a zero byte: callers build a std::string from the result, and that reads
// up to the first zero.
const char* Asset(const unsigned char* bytes) {
    return reinterpret_cast<const char*>(bytes);
}
}  // namespace

// ---- ChangeFeed ---------------------------------------------------------------

void ChangeFeed::bump() {
    std::lock_guard lock(mutex_);
    ++count_;
    // Wakes threads in wait() and pause() alike; a thread in pause() tests closed_ alone and goes
    // back to sleep until its time comes.
    wake_.notify_all();
}

// The condition is tested before the first sleep, so a bump between two calls is not lost: with
// seen 7 and a count of 9 this returns 9 at once. A result equal to seen can mean a time-out or a
// close, and the caller has to ask closed() to tell which.
uint64_t ChangeFeed::wait(uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, timeout, [&] { return closed_ || count_ != seen; });
    return count_;
}

void ChangeFeed::pause(std::chrono::steady_clock::time_point when) {
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, when, [&] { return closed_; });
}

uint64_t ChangeFeed::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

void ChangeFeed::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake_.notify_all();
}

bool ChangeFeed::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

namespace {

// The same limits as the station's own server.
constexpr unsigned kMaxConnections = 256;
constexpr unsigned kMaxPerAddress = 128;
// These limits reach MHD_start_daemon through variable arguments, where nothing converts them to
// the expected type. The library reads the memory limit as size_t and the others as unsigned int,
// so the types must stay.
constexpr size_t kConnectionMemory = 16 * 1024;
constexpr unsigned kIdleSeconds = 10;
constexpr uint64_t kMaxBody = 1024 * 1024;  // the bridge's request body limit
constexpr int kMaxStreams = 16;             // event streams at once
// A stream sends a comment when nothing changed for this long, so that the
// connection never idles into the time-out; and at most one state every
// kStreamSpacing, so a burst of calls costs one snapshot.
constexpr std::chrono::seconds kStreamPing{4};
constexpr std::chrono::milliseconds kStreamSpacing{100};

constexpr const char kTokenHeader[] = "X-Console-Token";

// ---- JSON -----------------------------------------------------------------------

// Windows-1252 bytes 80 to 9F; the five it leaves undefined stand for the C1
// control of the same number.
constexpr uint16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Builds JSON piece by piece. Commas hang on afterValue_: a finished value sets it, and the next
// name, value or opening bracket writes the comma and clears it. So open('{'), name("a"),
// number(1), name("b"), flag(true), close('}') gives {"a":1,"b":true}. The caller has to match the
// brackets, and the hidden text has to outlive the writer.
class Json {
public:
    explicit Json(const std::string& hidden) : hidden_(hidden) {}

    // A string value: the station's 8-bit text as UTF-8, the hidden text
    // replaced, everything a script could mistake escaped.
    Json& text(std::string_view value) {
        std::string clean(value);
        if (hidden_.size() >= 4)
            for (size_t at = clean.find(hidden_); at != std::string::npos;
                 at = clean.find(hidden_, at))
                clean.replace(at, hidden_.size(), "(key)");
        separate();
        out_ += '"';
        for (unsigned char c : clean) {
            if (c == '"' || c == '\\') {
                out_ += '\\';
                out_ += static_cast<char>(c);
            } else if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x7F) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out_ += escape;
            } else if (c < 0x80) {
                out_ += static_cast<char>(c);
            } else {
                // Bytes A0 to FF have the same number in Unicode, while 80 to 9F go through the
                // table. E9 stays U+00E9 and becomes C3 A9; 80 turns into U+20AC and takes three
                // bytes, E2 82 AC.
                unsigned code = c < 0xA0 ? kHighControls[c - 0x80] : c;
                if (code < 0x800) {
                    out_ += static_cast<char>(0xC0 | (code >> 6));
                } else {
                    out_ += static_cast<char>(0xE0 | (code >> 12));
                    out_ += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                }
                out_ += static_cast<char>(0x80 | (code & 0x3F));
            }
        }
        out_ += '"';
        return done();
    }
    Json& number(double value) {
        char text[32];
        // Ten significant digits keep whole numbers up to 9999999999 exact; a larger one gets an
        // exponent and may be rounded, 12345678901 becoming 1.23456789e+10.
        std::snprintf(text, sizeof text, "%.10g", value);
        separate();
        out_ += text;
        return done();
    }
    Json& flag(bool value) {
        separate();
        out_ += value ? "true" : "false";
        return done();
    }
    Json& null() {
        separate();
        out_ += "null";
        return done();
    }
    // The name of an object member; its value follows.
    Json& name(const char* member) {
        // The member name is written unescaped, so it must not hold quotes or backslashes.
        // afterValue_ stays false, which keeps a comma from getting between the name and its
        // value.
        separate();
        out_ += '"';
        out_ += member;
        out_ += "\":";
        return *this;
    }
    Json& open(char bracket) {
        separate();
        out_ += bracket;
        return *this;
    }
    Json& close(char bracket) {
        // There is no separate() here, because a comma must not stand before a closing bracket.
        // The closed object or array then counts as a finished value itself.
        out_ += bracket;
        return done();
    }
    const std::string& str() const { return out_; }

private:
    // A comma goes between the values of an array or object.
    void separate() {
        if (afterValue_) out_ += ',';
        afterValue_ = false;
    }
    Json& done() {
        afterValue_ = true;
        return *this;
    }
    const std::string& hidden_;
    std::string out_;
    bool afterValue_ = false;
};

// Texts go through Json::text, so the hidden text is masked in call arguments and event lines too.
// Control characters come out escaped, which keeps the whole object on one line, as the stream's
// data: field needs.
std::string StateJson(const StationView& v, const std::string& hidden) {
    Json j(hidden);
    j.open('{');
    j.name("open").flag(v.open);
    j.name("database").text(v.database);
    j.name("total").number(static_cast<double>(v.total));
    j.name("selected").number(static_cast<double>(v.selected));
    j.name("current").number(static_cast<double>(v.current));
    j.name("firstRow").number(static_cast<double>(v.firstRow));
    j.name("rows").open('[');
    for (const Fields& row : v.rows) {
        j.open('{');
        for (const char* field :
             {"Datakey", "FirstName", "LastName", "Department", "Expires", "Template"}) {
            // Each row gets all six members whatever the record holds: a field it lacks is sent as
            // an empty text, and if a name came twice the last value would win.
            std::string value;
            for (const auto& [name, text] : row)
                if (name == field) value = text;
            j.name(field).text(value);
        }
        j.close('}');
    }
    j.close(']');
    j.name("windowState").text(v.windowState);
    j.name("serverMode").flag(v.serverMode);
    j.name("badgeSide").text(v.badgeSide);
    j.name("eventLog").flag(v.eventLog);
    // Nothing pending is sent as null, which the page can tell from a pending text that is empty.
    j.name("pending");
    if (v.pending)
        j.text(*v.pending);
    else
        j.null();
    j.name("dialog");
    if (v.dialog) {
        j.open('{');
        j.name("id").number(static_cast<double>(v.dialog->id));
        j.name("name").text(v.dialog->name);
        j.name("subject").text(v.dialog->subject);
        j.close('}');
    } else {
        j.null();
    }
    j.name("operator").text(v.dialogOperator);
    j.name("dialogMs").number(static_cast<double>(v.dialogMs));
    j.name("lastError").number(v.lastError);
    j.name("lastCommandError");
    if (v.lastCommandError)
        j.number(*v.lastCommandError);
    else
        j.null();
    j.name("toolbar").open('[');
    for (const auto& [item, available] : v.toolbar) {
        j.open('{');
        j.name("name").text(item);
        j.name("available").flag(available);
        j.close('}');
    }
    j.close(']');
    j.name("badgeStamp").text(v.badgeStamp);
    j.name("calls").open('[');
    for (const CallRecord& call : v.calls) {
        j.open('{');
        j.name("number").number(static_cast<double>(call.number));
        j.name("when").text(call.when);
        j.name("method").text(call.method);
        j.name("arguments").text(call.arguments);
        j.name("result").text(call.result);
        j.name("failed").flag(call.failed);
        j.name("ms").number(call.milliseconds);
        j.close('}');
    }
    j.close(']');
    j.name("prints").open('[');
    for (const std::string& print : v.prints) j.text(print);
    j.close(']');
    j.name("events").open('[');
    for (const std::string& line : v.events) j.text(line);
    j.close(']');
    j.close('}');
    return j.str();
}

// ---- Requests -------------------------------------------------------------------

bool SameSecret(std::string_view given, std::string_view expected) {
    // Compares every byte whatever the first difference, so the time taken
    // tells nothing about how much of a guess was right.
    unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ expected[i % (expected.size() + 1)]);
    return diff == 0 && !expected.empty();
}

bool IsLoopback(const sockaddr* address) {
    if (address == nullptr) return false;
    if (address->sa_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
        // An IPv4 peer on an IPv6 socket can show up as ::ffff:a.b.c.d, and byte 12 of that
        // address is the a.
        return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

const char* Header(MHD_Connection* connection, const char* name) {
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

void Secure(MHD_Response* response) {
    // The page and its address both contain the token: no-store keeps copies out of caches, and
    // no-referrer keeps the address from being passed on in a Referer header.
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Cross-Origin-Resource-Policy", "same-origin");
}

MHD_Result Send(MHD_Connection* connection, unsigned status, std::string body,
                const char* type = "text/plain; charset=utf-8", bool close = false) {
    // The library copies the body, because the string dies when this function returns while the
    // response may still be on its way. The destroy call below gives up this function's reference
    // only.
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", type);
    Secure(response);
    // Asked for when a POST is answered before its body was read: the connection cannot carry
    // another request while the rest of that body is still coming.
    if (close) MHD_add_response_header(response, "Connection", "close");
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(response, "Allow", "GET, HEAD, POST");
    MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result SendBytes(MHD_Connection* connection, const std::vector<uint8_t>& bytes,
                     const char* type) {
    MHD_Response* response = MHD_create_response_from_buffer(
        bytes.size(), const_cast<uint8_t*>(bytes.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", type);
    Secure(response);
    MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
}

// A file of prints/ by its bare name; none for any other name, a link, or
// anything but a plain file.
std::optional<std::vector<uint8_t>> ReadPrint(const std::string& dataDir, const std::string& name) {
    // With no slash allowed below, a name cannot lead out of prints/; refusing a leading dot rules
    // out . and .. as well as hidden files.
    if (name.empty() || name.size() > 200 || name[0] == '.') return std::nullopt;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return std::nullopt;
    std::string path = dataDir + "/prints/" + name;
    // O_NOFOLLOW makes the open fail when the name is a symbolic link, and O_NONBLOCK keeps it
    // from hanging on a FIFO that has no writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info;
    std::optional<std::vector<uint8_t>> out;
    // Asks about the open descriptor and not the path, so the file checked is the one that is
    // read. Sizes from 64 MiB up are refused, which bounds the memory one request takes.
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size < 64 * 1024 * 1024) {
        std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
        size_t have = 0;
        while (have < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
            if (n <= 0) break;
            have += static_cast<size_t>(n);
        }
        // A file that shrank during the read gives no picture instead of a torn one. An empty file
        // passes and gives an empty vector, not nullopt.
        if (have == bytes.size()) out = std::move(bytes);
    }
    ::close(fd);
    return out;
}

}  // namespace

// ---- One request ----------------------------------------------------------------

struct Console::Request {
    uint64_t bodyBytes = 0;
    bool refused = false;  // answered before its body; the rest is dropped
};

// One event stream: states as the station changes.
struct EventStream {
    // These pointers lead into the Console and what it refers to, so those have to outlive the
    // stream. ~Console stops the daemon before its members go, and that ends the streams.
    Console* console = nullptr;
    Station* station = nullptr;
    ChangeFeed* feed = nullptr;
    std::atomic<int>* streams = nullptr;
    const std::string* hidden = nullptr;
    std::string buffer;  // what is still to be sent
    // Offset of the next byte of buffer to send; once it equals the buffer's size, Read makes the
    // next event.
    size_t sent = 0;
    uint64_t seen = 0;
    bool first = true;
    std::chrono::steady_clock::time_point last{};

    // Called by the library whenever it can take more bytes. It hands out the rest of the current
    // event first, and once that is gone it blocks in the feed until there is something to send.
    static ssize_t Read(void* self, uint64_t, char* out, size_t room) {
        auto* s = static_cast<EventStream*>(self);
        if (s->sent == s->buffer.size()) {
            s->buffer.clear();
            s->sent = 0;
            if (!s->first) {
                // Pausing before waiting gathers a burst: if the count goes from 7 to 12 during
                // the pause, wait() returns 12 at once and a single state covers all five changes.
                s->feed->pause(s->last + kStreamSpacing);
                uint64_t now = s->feed->wait(s->seen, kStreamPing);
                // Has to be asked after wait(), which also returns on a close. A closed feed no
                // longer holds the thread back, so without this the stream would send events
                // without a break.
                if (s->feed->closed()) return MHD_CONTENT_READER_END_OF_STREAM;
                if (now == s->seen) {
                    // A line that begins with a colon is a comment in the event stream format, and
                    // readers skip it. The filled buffer also keeps the snapshot below from being
                    // made.
                    s->buffer = ": still here\n\n";
                } else {
                    s->seen = now;
                }
            } else {
                // The first call sends a state without waiting. The count is read before the
                // snapshot, so a change between the two leaves the count different from seen and
                // brings another event; in the other order it could be lost.
                s->seen = s->feed->count();
                s->first = false;
            }
            if (s->buffer.empty())
                s->buffer =
                    "event: state\ndata: " + StateJson(s->station->view(), *s->hidden) + "\n\n";
            s->last = std::chrono::steady_clock::now();
        }
        // An event may be larger than the room: 40000 bytes with 16384 of room go out as 16384,
        // 16384 and 7232 over three calls.
        size_t n = std::min(room, s->buffer.size() - s->sent);
        std::memcpy(out, s->buffer.data() + s->sent, n);
        s->sent += n;
        return static_cast<ssize_t>(n);
    }
    static void Free(void* self) {
        auto* s = static_cast<EventStream*>(self);
        // Gives back the slot that AnswerGet took, so this has to run exactly once per stream or
        // the limit drifts.
        --*s->streams;
        delete s;
    }
};

struct ConsoleHandler {
    // The library calls this several times for one POST, with *state as the memory between calls:
    // the first sees the head only, later ones bring body chunks, and a last one with *uploadSize
    // 0 asks for the answer. Completed deletes the Request made here.
    static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url,
                             const char* method, const char*, const char*, size_t* uploadSize,
                             void** state) {
        auto* console = static_cast<Console*>(cls);
        auto* request = static_cast<Console::Request*>(*state);
        bool post = std::strcmp(method, MHD_HTTP_METHOD_POST) == 0;
        if (request == nullptr) {
            request = new Console::Request;
            *state = request;
            if (post) {
                // Checks the head before any of the body is read.
                if (const char* refusal = Refuse(*console, connection, url, true)) {
                    request->refused = true;
                    return Send(connection, Status(refusal), refusal, "text/plain; charset=utf-8",
                                true);
                }
                const char* length = Header(connection, "Content-Length");
                // A request without this header, such as a chunked one, is left to the running
                // count below. The limit itself is allowed: 1048576 passes, 1048577 does not.
                if (length != nullptr && std::strtoull(length, nullptr, 10) > kMaxBody) {
                    request->refused = true;
                    return Send(connection, MHD_HTTP_CONTENT_TOO_LARGE, "413 body too large\n",
                                "text/plain; charset=utf-8", true);
                }
                return MHD_YES;
            }
        }
        if (post) {
            if (*uploadSize > 0) {
                // The body is counted but not kept, since AnswerPost reads its arguments from the
                // address. Setting *uploadSize to 0 tells the library that the chunk was used up.
                request->bodyBytes += *uploadSize;
                *uploadSize = 0;
                if (request->bodyBytes > kMaxBody && !request->refused) {
                    request->refused = true;
                    return Send(connection, MHD_HTTP_CONTENT_TOO_LARGE, "413 body too large\n",
                                "text/plain; charset=utf-8", true);
                }
                return MHD_YES;
            }
            if (request->refused) return MHD_YES;
            return AnswerPost(*console, connection, url);
        }
        // HEAD takes the same path as GET; the library sends the headers and leaves the body out.
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
            std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
            return Send(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "405 method not allowed\n");
        if (*uploadSize > 0) {
            *uploadSize = 0;  // a body on a GET means nothing
            return MHD_YES;
        }
        if (const char* refusal = Refuse(*console, connection, url, false))
            return Send(connection, Status(refusal), refusal);
        return AnswerGet(*console, connection, url);
    }

    static void Completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
        delete static_cast<Console::Request*>(*state);
        *state = nullptr;
    }

    static MHD_Result Accept(void* cls, const sockaddr* address, socklen_t) {
        auto* console = static_cast<Console*>(cls);
        // On a loopback console other peers are turned away before any request is read; on other
        // addresses every peer may connect and the decision is left to Refuse.
        return !console->loopback_ || IsLoopback(address) ? MHD_YES : MHD_NO;
    }

    static const char* Refuse(const Console& c, MHD_Connection* connection, const char* url,
                              bool changes);
    static MHD_Result AnswerGet(Console& c, MHD_Connection* connection, const char* url);
    static MHD_Result AnswerPost(Console& c, MHD_Connection* connection, const char* url);

    // Refusals start with their status code.
    static unsigned Status(const char* refusal) {
        return static_cast<unsigned>(std::strtoul(refusal, nullptr, 10));
    }
};

// Why a request may not be answered (status code first), or null.
const char* ConsoleHandler::Refuse(const Console& c, MHD_Connection* connection, const char* url,
                                   bool changes) {
    // The Host a browser sends names the address the page came from; on
    // loopback only loopback names are answered, so a page of another site
    // whose name was made to point at 127.0.0.1 gets nothing.
    const char* host = Header(connection, "Host");
    // Required even when its value is not compared with the list below, because the Origin check
    // builds on it.
    if (host == nullptr) return "400 no Host\n";
    if (c.loopback_) {
        std::string name(host);
        std::string suffix = ":" + std::to_string(c.port_);
        bool known = false;
        for (const char* allowed : {"127.0.0.1", "localhost", "[::1]"})
            if (name == allowed + suffix) known = true;
        if (name == c.options_.address + suffix || name == "[" + c.options_.address + "]" + suffix)
            known = true;
        if (!known) return "421 the console answers only at its own address\n";
    }
    const char* token = Header(connection, kTokenHeader);
    // Everything under /api/ needs the header, pictures included: an img element pointing straight
    // at /api/badge gets a 403.
    bool isPage = std::strcmp(url, "/") == 0 || std::strcmp(url, "/console.css") == 0 ||
                  std::strcmp(url, "/console.js") == 0;
    // A browser's address bar cannot send a header: the page and its two
    // files take the token from the address as well.
    if (token == nullptr && isPage && !changes)
        token = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "token");
    if (token == nullptr || !SameSecret(token, c.options_.token))
        return "403 the console needs its token: open the address vlsim printed\n";
    if (changes) {
        // A state-changing request must come from the console's own page.
        const char* origin = Header(connection, "Origin");
        // Scheme, host and port all have to match this request's own Host. A request without
        // Origin is refused too, so a command-line client has to send one.
        if (origin == nullptr || std::string(origin) != std::string("http://") + host)
            return "403 the request does not come from the console's page\n";
        const char* site = Header(connection, "Sec-Fetch-Site");
        // Browsers that do not send this header are judged by Origin alone. A page on another port
        // of the same host counts as same-site and is refused.
        if (site != nullptr && std::strcmp(site, "same-origin") != 0)
            return "403 the request does not come from the console's page\n";
    }
    return nullptr;
}

MHD_Result ConsoleHandler::AnswerGet(Console& c, MHD_Connection* connection, const char* url) {
    std::string path = url;
    if (path == "/") {
        std::string page = Asset(kConsolePage);
        for (size_t at = page.find("{{token}}"); at != std::string::npos;
             at = page.find("{{token}}", at))
            page.replace(at, 9, c.options_.token);
        // Built here and not by Send because this reply also carries a content policy. That policy
        // blocks inline script and style, so the page has to load both from their own addresses.
        MHD_Response* response =
            MHD_create_response_from_buffer(page.size(), page.data(), MHD_RESPMEM_MUST_COPY);
        if (response == nullptr) return MHD_NO;
        MHD_add_response_header(response, "Content-Type", "text/html; charset=utf-8");
        MHD_add_response_header(response, "Content-Security-Policy",
                                "default-src 'none'; script-src 'self'; style-src 'self'; "
                                "img-src 'self' blob:; connect-src 'self' blob:; base-uri 'none'; "
                                "form-action 'none'; frame-ancestors 'none'");
        Secure(response);
        MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
        MHD_destroy_response(response);
        return result;
    }
    if (path == "/console.css")
        return Send(connection, MHD_HTTP_OK, Asset(kConsoleStyle), "text/css");
    if (path == "/console.js")
        return Send(connection, MHD_HTTP_OK, Asset(kConsoleScript), "text/javascript");
    if (path == "/api/state") return Send(connection, MHD_HTTP_OK, c.state(), "application/json");
    if (path == "/api/events") {
        // Counts first and compares afterwards: the atomic increment gives each thread its own
        // number, so two requests cannot both take the last slot. With 16 streams open the next
        // gets 17 and gives it back.
        if (++c.streams_ > kMaxStreams) {
            --c.streams_;
            return Send(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "503 too many streams\n");
        }
        auto* stream = new EventStream;
        stream->console = &c;
        stream->station = &c.station_;
        stream->feed = &c.feed_;
        stream->streams = &c.streams_;
        stream->hidden = &c.options_.hidden;
        // From here the response owns the stream, and the library calls Free when the last
        // reference to the response goes, also after a failed queue call. If no response was made,
        // nobody owns the stream, hence the Free by hand.
        MHD_Response* response = MHD_create_response_from_callback(
            MHD_SIZE_UNKNOWN, 16 * 1024, &EventStream::Read, stream, &EventStream::Free);
        if (response == nullptr) {
            EventStream::Free(stream);
            return MHD_NO;
        }
        MHD_add_response_header(response, "Content-Type", "text/event-stream");
        Secure(response);
        MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
        MHD_destroy_response(response);
        return result;
    }
    std::optional<std::vector<uint8_t>> image;
    if (path == "/api/badge") {
        image = c.station_.badgeFile();
    } else if (path == "/api/capture") {
        image = c.station_.capturePreviewFile();
    } else if (path.rfind("/api/prints/", 0) == 0) {
        // 12 is the length of the prefix, so /api/prints/0007.bmp asks for 0007.bmp; ReadPrint
        // judges whether that name may be opened.
        image = ReadPrint(c.options_.dataDir, path.substr(12));
    } else {
        return Send(connection, MHD_HTTP_NOT_FOUND, "404 not found\n");
    }
    if (!image) return Send(connection, MHD_HTTP_NOT_FOUND, "404 no such picture now\n");
    return SendBytes(connection, *image, "image/bmp");
}

MHD_Result ConsoleHandler::AnswerPost(Console& c, MHD_Connection* connection, const char* url) {
    if (std::strcmp(url, "/api/dialog") != 0)
        return Send(connection, MHD_HTTP_NOT_FOUND, "404 not found\n");
    const char* choice = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "answer");
    const char* id = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "id");
    if (choice == nullptr || (std::strcmp(choice, "ok") != 0 && std::strcmp(choice, "cancel") != 0))
        return Send(connection, MHD_HTTP_BAD_REQUEST, "400 answer must be ok or cancel\n");
    std::optional<uint64_t> dialog;
    if (id != nullptr) {
        char* end = nullptr;
        unsigned long long value = std::strtoull(id, &end, 10);
        // *end catches text after the digits, as in 12x. An empty id needs its own test, because
        // end then points at the closing zero just as after a full number.
        if (*id == '\0' || *end != '\0')
            return Send(connection, MHD_HTTP_BAD_REQUEST, "400 id must be a number\n");
        dialog = value;
    }
    bool accept = std::strcmp(choice, "ok") == 0;
    if (!c.station_.answerDialog(accept, dialog))
        return Send(connection, MHD_HTTP_CONFLICT, "{\"answered\":false}", "application/json");
    return Send(connection, MHD_HTTP_OK, "{\"answered\":true}", "application/json");
}

// ---- Life cycle -------------------------------------------------------------------

Console::Console(Station& station, ChangeFeed& feed, ConsoleOptions options)
    : station_(station), feed_(feed), options_(std::move(options)) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    bool v6 = false;
    auto* v4address = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6address = reinterpret_cast<sockaddr_in6*>(&storage);
    // The text is tried as IPv4 first, then as IPv6. Host names are not looked up, so localhost
    // ends in the exception.
    if (inet_pton(AF_INET, options_.address.c_str(), &v4address->sin_addr) == 1) {
        v4address->sin_family = AF_INET;
        v4address->sin_port = htons(static_cast<uint16_t>(options_.port));
        length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, options_.address.c_str(), &v6address->sin6_addr) == 1) {
        v6address->sin6_family = AF_INET6;
        v6address->sin6_port = htons(static_cast<uint16_t>(options_.port));
        length = sizeof(sockaddr_in6);
        v6 = true;
    } else {
        throw std::runtime_error("--console-address " + options_.address +
                                 " is not an IPv4 or IPv6 address");
    }
    // Has to be settled before the daemon starts, because Accept reads it from the daemon's
    // threads.
    loopback_ = IsLoopback(reinterpret_cast<sockaddr*>(&storage));
    (void)length;
    // One thread per connection is needed: EventStream::Read can block for seconds, and on a
    // shared thread a single stream would hold up the other requests.
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION |
                           MHD_USE_POLL | MHD_USE_ITC | (v6 ? MHD_USE_IPv6 : 0);
    daemon_ = MHD_start_daemon(
        flags, static_cast<uint16_t>(options_.port), &ConsoleHandler::Accept, this,
        &ConsoleHandler::Access, this, MHD_OPTION_SOCK_ADDR, &storage,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMaxPerAddress, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED, &ConsoleHandler::Completed, this,
        MHD_OPTION_END);
    if (daemon_ == nullptr)
        throw std::runtime_error("the console cannot listen on " + options_.address + " port " +
                                 std::to_string(options_.port) + " (is it in use?)");
    // With port 0 the system picks a free port, and the daemon has to be asked which. url() and
    // the Host check need the real number.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info != nullptr && info->port != 0 ? info->port : options_.port;
}

std::string Console::state() {
    uint64_t count = feed_.count();
    // Held while the snapshot is made, so requests that arrive together wait for one and share it.
    // A thread that comes with an older count may store it beside a newer state, which costs one
    // more snapshot later.
    std::lock_guard lock(stateLock_);
    // A change counted after the snapshot is taken makes the next count
    // differ, so a snapshot is never kept past a change it missed.
    if (stateJson_.empty() || count != stateCount_) {
        stateJson_ = StateJson(station_.view(), options_.hidden);
        stateCount_ = count;
    }
    return stateJson_;
}

Console::~Console() {
    stop();
}

std::string Console::url() const {
    // An IPv6 address needs brackets in a URL, or its colons would run into the port: ::1 with
    // port 8080 becomes [::1]:8080.
    std::string host = options_.address.find(':') != std::string::npos
                           ? "[" + options_.address + "]"
                           : options_.address;
    return "http://" + host + ":" + std::to_string(port_) + "/?token=" + options_.token;
}

void Console::stop() {
    // Lets stop() be called by hand and then once more by ~Console.
    if (daemon_ == nullptr) return;
    // Closing comes first because MHD_stop_daemon waits for the connection threads, and a stream
    // may be asleep in the feed for up to kStreamPing.
    feed_.close();  // the streams end
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

}  // namespace vlx::sim
