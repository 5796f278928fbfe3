/*
 * Runs a bridge server inside the test process and plays both of its neighbours: the host it calls
 * back and the client that calls it. A request goes from the fixture through the client over HTTP;
 * when the server calls the host, the static callback forwards to the single scripted host, which
 * records the call, waits if the command is held, and fills the slot from the stored answer. One
 * mutex guards the host's state, and one condition variable carries every change of it. The
 * fixture resets the host, creates and configures the server, then switches it on and connects the
 * client.
 */
#include "support/bridge_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/parse_values.h"
#include "support/server_fixture.h"

namespace vlx::test {

TScriptedHost& TScriptedHost::Instance() {
    static TScriptedHost host;
    return host;
}

int32_t TScriptedHost::Callback(int32_t command, void** slot) {
    return Instance().Answer(command, slot);
}

void TScriptedHost::Reset() {
    std::lock_guard<std::mutex> lock(FLock);
    FAnswers.clear();
    FHeld.clear();
    FInside.clear();
    FMaxInside.clear();
    FInsideAll = FMaxInsideAll = 0;
    FCalls.clear();
    // Held calls wake, find no entry in FHeld, which reads as false, and go on.
    FChanged.notify_all();
}

void TScriptedHost::SetAnswer(int32_t command, THostAnswer answer) {
    std::lock_guard<std::mutex> lock(FLock);
    TAnswerStore& s = FAnswers[command];
    // Starts from an empty store, so names and pointers of an earlier answer for this command
    // don't mix with the new ones.
    s = TAnswerStore{};
    s.Answer = std::move(answer);
    for (const auto& [name, value] : s.Answer.List) {
        s.Names.push_back(name);
        s.Values.push_back(value);
    }
    // Pointers are taken only once both vectors are full: a push_back that reallocates moves the
    // strings, and short ones keep their text inside the moved object.
    for (size_t i = 0; i < s.Names.size(); ++i) {
        s.NamePtrs.push_back(s.Answer.NullStrings ? nullptr : s.Names[i].data());
        s.ValuePtrs.push_back(s.Answer.NullStrings ? nullptr : s.Values[i].data());
    }
    // The count ignores NullStrings: two pairs with it set give count 2 and two null pointers in
    // each array.
    s.List.count = static_cast<int32_t>(s.Names.size());
    s.List.names = s.NamePtrs.data();
    s.List.values = s.ValuePtrs.data();
    s.Int32 = s.Answer.Int32;
    s.Int8 = s.Answer.Int8;
    s.Flag = s.Answer.Flag;
    s.Bitmap = s.Answer.Bitmap;
}

void TScriptedHost::Hold(int32_t command) {
    std::lock_guard<std::mutex> lock(FLock);
    FHeld[command] = true;
}

void TScriptedHost::Release(int32_t command) {
    std::lock_guard<std::mutex> lock(FLock);
    FHeld[command] = false;
    FChanged.notify_all();
}

bool TScriptedHost::WaitInside(int32_t command, int32_t count) {
    std::unique_lock<std::mutex> lock(FLock);
    // Only held calls can be seen here. A call that isn't held enters and leaves the count without
    // giving up the lock.
    return FChanged.wait_for(lock, std::chrono::seconds(30),
                             [&] { return FInside[command] >= count; });
}

std::vector<THostCall> TScriptedHost::Calls() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FCalls;
}

int32_t TScriptedHost::MaxInsideSame(int32_t command) const {
    std::lock_guard<std::mutex> lock(FLock);
    // Uses find because operator[] would insert and can't be used in a const method; a command
    // that never came in gives 0.
    auto it = FMaxInside.find(command);
    return it == FMaxInside.end() ? 0 : it->second;
}

int32_t TScriptedHost::MaxInsideAll() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FMaxInsideAll;
}

int32_t TScriptedHost::Answer(int32_t command, void** slot) {
    std::unique_lock<std::mutex> lock(FLock);
    THostCall call;
    call.Command = command;
    call.SlotNull = slot == nullptr || *slot == nullptr;
    if (!call.SlotNull) {
        // Every command that passes something passes its request list.
        const auto* list = static_cast<const TNameValueList*>(*slot);
        for (int32_t i = 0; i < list->count; ++i)
            call.Request.emplace_back(list->names[i] ? list->names[i] : "<null>",
                                      list->values[i] ? list->values[i] : "<null>");
    }
    // Recorded before the wait, so Calls already shows a call that is still held.
    FCalls.push_back(std::move(call));

    // Two held calls of one command raise the count to 1, then 2; the maximum stays 2 after both
    // leave.
    const int32_t inside = ++FInside[command];
    ++FInsideAll;
    if (inside > FMaxInside[command]) FMaxInside[command] = inside;
    if (FInsideAll > FMaxInsideAll) FMaxInsideAll = FInsideAll;
    FChanged.notify_all();
    // Held calls wait for Release; a deadline keeps a broken test from hanging.
    FChanged.wait_for(lock, std::chrono::seconds(60), [&] { return !FHeld[command]; });
    --FInside[command];
    --FInsideAll;
    FChanged.notify_all();

    auto it = FAnswers.find(command);
    // A command without an answer returns 0 and leaves the slot untouched.
    if (it == FAnswers.end()) return 0;
    TAnswerStore& s = it->second;
    if (s.Answer.During) {
        // Runs from a copy and without the lock, so During can call methods that take FLock, even
        // SetAnswer for this command, which replaces the stored function. The answer is read after
        // relocking, so such a change already applies to this call.
        const std::function<void()> during = s.Answer.During;
        lock.unlock();
        during();
        lock.lock();
    }
    // Apart from hdKeep, each case writes through slot, which must then not be null. The addresses
    // point into the map's entry, which stays in place when other commands are added, but its
    // contents last only until the next SetAnswer for this command or Reset.
    switch (s.Answer.Data) {
        case THostData::hdKeep:
            break;
        case THostData::hdNull:
            *slot = nullptr;
            break;
        case THostData::hdList:
            *slot = &s.List;
            break;
        case THostData::hdInt32:
            *slot = &s.Int32;
            break;
        case THostData::hdInt8:
            *slot = &s.Int8;
            break;
        case THostData::hdFlag:
            *slot = &s.Flag;
            break;
        case THostData::hdBitmap:
            *slot = &s.Bitmap;
            break;
    }
    return s.Answer.Result;
}

IRpcResultRef TBridgeClient::Call(std::string_view name, const TPairs& members) {
    return CallWith(name, [&](TRpcFunction& f) {
        IRpcStructRef data = new TRpcStruct;
        for (const auto& [n, v] : members) data->AddItem(n, std::string_view(v));
        f.AddItem(data);
    });
}

IRpcResultRef TBridgeClient::CallWith(std::string_view name,
                                      const std::function<void(TRpcFunction&)>& fill) {
    return Post(CallXml(name, fill));
}

IRpcResultRef TBridgeClient::Post(std::string_view body) {
    const std::optional<THttpReply> reply = FConnection.Post(body);
    // Without a reply the parser isn't touched, so a result of an earlier call can't be returned
    // by mistake.
    if (!reply) return nullptr;
    FParser.Parse(reply->Body);
    return FParser.GetResult();
}

std::string TBridgeClient::CallText(std::string_view name, const TPairs& members) {
    // Bypasses FParser, so a test can compare the raw text; an empty body and a missing reply both
    // give "".
    const std::optional<THttpReply> reply = FConnection.Post(CallXml(name, [&](TRpcFunction& f) {
        IRpcStructRef data = new TRpcStruct;
        for (const auto& [n, v] : members) data->AddItem(n, std::string_view(v));
        f.AddItem(data);
    }));
    return reply ? reply->Body : std::string();
}

std::string Describe(const IRpcResultRef& result) {
    if (!result) return "no answer";
    return parsetest::Describe(*static_cast<TRpcResult*>(result.get()));
}

int32_t FreeLoopbackPort() {
    // Asked of a dual-stack socket on every address, since the listener binds
    // [::] with IPv4 mapped: a port free on 127.0.0.1 alone may be taken there.
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    // Port 0 lets the system choose; getsockname then reads the choice back in network byte order,
    // where bytes 0x1F 0x90 mean 8080.
    addr.sin6_port = 0;
    socklen_t len = sizeof addr;
    // Stays 0 when bind or getsockname fails, and the socket is closed either way.
    int32_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin6_port);
    ::close(fd);
    return port;
}

int32_t SwitchOnAtAFreePort() {
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int32_t port = FreeLoopbackPort();
        _setXMLServerPort(port);
        _setXMLServerStatus(1);
        // The probe socket is already closed when the server binds, so another process can take
        // the port in between. The status tells whether switching on worked; if not, the next of
        // the 10 attempts asks for a new port.
        if (_getXMLServerStatus() != 0) return port;
    }
    return 0;
}

void BridgeTest::SetUp() {
    Host.Reset();
    _createXMLServer();
    // A failed assertion returns from SetUp, so nothing below runs without a server.
    ASSERT_NE(_XMLServer, nullptr);
    // Callback and key are set before Start, so they are in place before the first request can
    // arrive.
    _setXMLServerCallBack(&TScriptedHost::Callback);
    _setXMLAccessKey(kKey);
    Start();
}

void BridgeTest::TearDown() {
    Client.reset();
    _closeXMLServer();
    // Comes after the close because slots handed to the server point into the answers that Reset
    // destroys.
    Host.Reset();
}

int32_t BridgeTest::Start() {
    Port = SwitchOnAtAFreePort();
    if (Port == 0) {
        // Not fatal: the failure is recorded and the caller continues, with Client left as it was.
        ADD_FAILURE() << "the bridge could not be switched on at a free port";
        return 0;
    }
    Client = std::make_unique<TBridgeClient>(Port);
    return Port;
}

IRpcResultRef BridgeTest::Call(std::string_view name, TPairs members) {
    // Members is a by-value copy, so the caller's list stays unchanged. Client must exist, which
    // needs a Start that succeeded.
    members.insert(members.begin(), {"VLXMLRPCKey", kKey});
    return Client->Call(name, members);
}

}  // namespace vlx::test
