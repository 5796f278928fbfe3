// A scripted host for the bridge's tests: a host callback that records every
// call (command code, what the data slot held, a copy of the request list)
// and answers with what the test chose for that command. Commands can be
// held inside the callback until the test releases them, to see calls
// overlap. One process-wide instance, since the host callback is a plain C
// function without user data.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/server.h"
#include "support/server_http_client.h"
#include "xmlrpc/XmlRpcClientParser.h"
#include "xmlrpc/XmlRpcTypes.h"

namespace vlx::test {

using TPairs = std::vector<std::pair<std::string, std::string>>;

// What the host leaves in the data slot when it answers.
enum class THostData : uint8_t {
    hdKeep,    // the slot as the library set it
    hdNull,    // an empty slot
    hdList,    // the address of a name/value list holding List
    hdInt32,   // the address of an int32_t
    hdInt8,    // the address of an int8_t
    hdFlag,    // the address of one byte
    hdBitmap,  // the address of a uint32_t bitmap handle
};

struct THostAnswer {
    int32_t Result = 0;
    THostData Data = THostData::hdKeep;
    TPairs List;
    int32_t Int32 = 0;
    int8_t Int8 = 0;
    uint8_t Flag = 0;
    uint32_t Bitmap = 0;
    // The list's strings as null pointers (names and values) where set.
    bool NullStrings = false;
    // Runs inside the callback, before the answer is given.
    std::function<void()> During;

    static THostAnswer Code(int32_t result) {
        THostAnswer a;
        a.Result = result;
        return a;
    }
    static THostAnswer Struct(TPairs list, int32_t result = 0) {
        THostAnswer a = Code(result);
        a.Data = THostData::hdList;
        a.List = std::move(list);
        return a;
    }
    static THostAnswer Integer(int32_t v) {
        THostAnswer a = Code(0);
        a.Data = THostData::hdInt32;
        a.Int32 = v;
        return a;
    }
    static THostAnswer Small(int8_t v) {
        THostAnswer a = Code(0);
        a.Data = THostData::hdInt8;
        a.Int8 = v;
        return a;
    }
    static THostAnswer Byte(uint8_t v) {
        THostAnswer a = Code(0);
        a.Data = THostData::hdFlag;
        a.Flag = v;
        return a;
    }
    static THostAnswer Image(uint32_t handle) {
        THostAnswer a = Code(0);
        a.Data = THostData::hdBitmap;
        a.Bitmap = handle;
        return a;
    }
};

struct THostCall {
    int32_t Command = 0;
    bool SlotNull = true;  // the slot was empty on entry
    TPairs Request;        // the request list, when the slot held one
};

class TScriptedHost {
public:
    static TScriptedHost& Instance();
    // The function to register with _setXMLServerCallBack.
    static int32_t Callback(int32_t command, void** slot);

    // Forgets calls and answers, releases held commands; every command then
    // answers 0 leaving the slot as it is.
    void Reset();
    // The answer for a command from now on.
    void SetAnswer(int32_t command, THostAnswer answer);
    // Makes calls of the command wait inside the callback until Release.
    void Hold(int32_t command);
    void Release(int32_t command);
    // Waits until count calls of command are inside the callback at once;
    // false after 30 seconds.
    bool WaitInside(int32_t command, int32_t count);

    std::vector<THostCall> Calls() const;
    // The most calls of one command that were inside the callback at once,
    // and the most calls of any commands at once.
    int32_t MaxInsideSame(int32_t command) const;
    int32_t MaxInsideAll() const;

private:
    struct TAnswerStore {
        THostAnswer Answer;
        std::vector<std::string> Names, Values;
        std::vector<char*> NamePtrs, ValuePtrs;
        TNameValueList List{};
        int32_t Int32 = 0;
        int8_t Int8 = 0;
        uint8_t Flag = 0;
        uint32_t Bitmap = 0;
    };
    int32_t Answer(int32_t command, void** slot);

    mutable std::mutex FLock;
    std::condition_variable FChanged;
    std::map<int32_t, TAnswerStore> FAnswers;
    std::map<int32_t, bool> FHeld;
    std::map<int32_t, int32_t> FInside, FMaxInside;
    int32_t FInsideAll = 0, FMaxInsideAll = 0;
    std::vector<THostCall> FCalls;
};

// An XML-RPC client of the bridge over one kept-alive loopback connection.
class TBridgeClient {
public:
    explicit TBridgeClient(int32_t port) : FConnection(port) {}
    bool Connected() const noexcept { return FConnection.Connected(); }
    // Calls name with one struct of string members, in the given order.
    IRpcResultRef Call(std::string_view name, const TPairs& members);
    // Calls name with the parameters that fill adds.
    IRpcResultRef CallWith(std::string_view name, const std::function<void(TRpcFunction&)>& fill);
    // Posts body and parses the answer; null when no HTTP answer came.
    IRpcResultRef Post(std::string_view body);
    // Calls name with one struct of string members and returns the response
    // document as it came ("" when none came).
    std::string CallText(std::string_view name, const TPairs& members);

private:
    TRawHttpConnection FConnection;
    TRpcClientParser FParser;
};

// A result as one line: s'text', i:5, b:1, {name=s'value',...},
// err(code:message), 64'...' (see support/parse_values.h); "no answer" for
// a null result.
std::string Describe(const IRpcResultRef& result);

// A free TCP port on loopback at the moment of asking (bind to port 0, read
// the port, close).
int32_t FreeLoopbackPort();

// Sets a free port and switches the server on, a few tries for a port taken
// meanwhile; returns the port, or 0 when every try failed.
int32_t SwitchOnAtAFreePort();

// Creates the server through the exports, registers the scripted host (reset)
// and kKey, and switches on at a free port; closes the server at the end.
class BridgeTest : public ::testing::Test {
protected:
    static constexpr const char* kKey = "TestKey0123456789abcd";

    void SetUp() override;
    void TearDown() override;
    // Switches on at a free port (a few tries, for a port taken meanwhile);
    // returns it, or 0 after failing the test.
    int32_t Start();
    // Calls name with VLXMLRPCKey = kKey followed by members.
    IRpcResultRef Call(std::string_view name, TPairs members = {});
    std::string Ask(std::string_view name, TPairs members = {}) {
        return Describe(Call(name, std::move(members)));
    }

    TScriptedHost& Host = TScriptedHost::Instance();
    int32_t Port = 0;
    std::unique_ptr<TBridgeClient> Client;
};

}  // namespace vlx::test
