// RPCMethodBase: the base of the 54 remote methods of the host bridge. Each
// method object owns the request list of its current call; Execute runs one
// call from the posted struct to the host and back.
//
// Threads: one lock per object, held for a whole call, so calls of the same
// method run one after the other while calls of different methods overlap.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "bridge/server.h"
#include "platform/Export.h"
#include "platform/HttpListener.h"
#include "platform/RefCounted.h"
#include "xmlrpc/XmlRpcServerParser.h"
#include "xmlrpc/XmlRpcTypes.h"

namespace vlx {

// What a method makes of the host's answer.
enum class TResultKind : uint8_t {
    rkStruct,        // the slot points to a name/value list: a struct of strings
    rkInteger,       // the slot points to an int32_t: an integer
    rkSmallInteger,  // the slot points to an int8_t: an integer, sign-extended
    rkFlag,          // the slot points to one byte: a boolean, true when nonzero
    rkImage,         // the slot points to a bitmap handle: a BMP or JPEG in base64
    rkCommand,       // the slot is not read: true for 0, false for a negative result
};

// What the data slot holds when the host is called.
enum class TSlotMode : uint8_t {
    smEmpty,        // null
    smRequestList,  // the address of the method's request list
};

class RPCMethodBase : public TObject {
public:
    RPCMethodBase() noexcept = default;
    // Clears the request list.
    ~RPCMethodBase() override;
    RPCMethodBase(const RPCMethodBase&) = delete;
    RPCMethodBase& operator=(const RPCMethodBase&) = delete;

    // The handler the server calls for a posted call. Thread and MethodName
    // are not used. List holds the call's parameters; the first must be a
    // struct of string members carrying VLXMLRPCKey. Return receives the one
    // return value or a fault. Raises (the server answers fault 999) for a
    // call without parameters (the list's index error), a first parameter
    // that is no struct ("Item is not a struct type"), a member that is no
    // string ("Item is not a string type"), a missing host callback and a
    // host answer that cannot be read.
    virtual void Execute(TConnectionThread* Thread, const std::string& MethodName,
                         TRpcResultList& List, TRpcFunction& Return) = 0;

protected:
    // One whole call of a host-answered method: the struct is flattened and
    // the key checked (fault 42), the host is called with command and the
    // slot as mode says, and its answer becomes the result kind's value, or
    // a fault with the host's code. An image method reads ImageType first.
    void RunHostCall(TRpcResultList& List, TRpcFunction& Return, int32_t command, TSlotMode mode,
                     TResultKind kind);

    // Steps shared by every method, with the object's lock held: reads the
    // first parameter as a struct, flattens it into the request list and
    // checks the key. False when Return holds fault 42.
    bool ReadRequest(TRpcResultList& List, TRpcFunction& Return);

    TNameValueList FRequestList{};
    // What the host left in the data slot during the current call.
    void* FAnswer = nullptr;
    std::mutex FLock;
};

// Declares the method class RPCMethod<Name>: no fields of its own, only its
// Execute.
#define VLX_DECLARE_METHOD(Name)                                               \
    class RPCMethod##Name final : public RPCMethodBase {                       \
    public:                                                                    \
        void Execute(TConnectionThread* Thread, const std::string& MethodName, \
                     TRpcResultList& List, TRpcFunction& Return) override;     \
    };

}  // namespace vlx
