// A scripted host for the bridge's tests: a host callback that records every
// call (command code, what the data slot held, a copy of the request list)
// and answers with what the test chose for that command. Commands can be
// held inside the callback until the test releases them, to see calls
// overlap. One process-wide instance, since the host callback is a plain C
// function without user data.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/server.h"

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

    static THostAnswer Code(int32_t result) { return {result}; }
    static THostAnswer Struct(TPairs list, int32_t result = 0) {
        THostAnswer a{result, THostData::hdList};
        a.List = std::move(list);
        return a;
    }
    static THostAnswer Integer(int32_t v) {
        THostAnswer a{0, THostData::hdInt32};
        a.Int32 = v;
        return a;
    }
    static THostAnswer Small(int8_t v) {
        THostAnswer a{0, THostData::hdInt8};
        a.Int8 = v;
        return a;
    }
    static THostAnswer Byte(uint8_t v) {
        THostAnswer a{0, THostData::hdFlag};
        a.Flag = v;
        return a;
    }
    static THostAnswer Image(uint32_t handle) {
        THostAnswer a{0, THostData::hdBitmap};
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

// A free TCP port on loopback at the moment of asking (bind to port 0, read
// the port, close).
int32_t FreeLoopbackPort();

}  // namespace vlx::test
