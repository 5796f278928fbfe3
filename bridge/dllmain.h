// dllmain: the module of RPCMethodBase, the base of the 54 remote methods of
// the host bridge. Execute runs one call from the posted struct to the host
// and back; the method classes differ only in their command code, what the
// data slot holds and what they make of the host's answer.
//
// Threads: each call flattens its struct into a request list of its own and
// checks the key without any lock. One lock per object is held only around
// the host call and the reading of the host's answer into the result, so the
// host is never entered twice at once with one command, while calls of
// different methods overlap, and so do the preparations of calls of the
// same method.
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

class TRequestList;  // bridge/interface.h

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
    smRequestList,  // the address of the call's request list
};

class RPCMethodBase : public TObject {
public:
    RPCMethodBase() noexcept = default;
    ~RPCMethodBase() override = default;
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

    // Steps shared by every method, taken without the lock: reads the first
    // parameter as a struct, flattens it into request and checks the key.
    // False when Return holds fault 42.
    static bool ReadRequest(TRpcResultList& List, TRequestList& request, TRpcFunction& Return);

private:
    // Held around the host call and the reading of its answer.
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

// Defines the Execute of a host-answered method class: the host is called
// with Command, the slot as Slot (a TSlotMode) says, and the answer read as
// Kind (a TResultKind) says.
#define VLX_HOST_METHOD(Name, Command, Slot, Kind)                                              \
    void RPCMethod##Name::Execute(TConnectionThread*, const std::string&, TRpcResultList& List, \
                                  TRpcFunction& Return) {                                       \
        RunHostCall(List, Return, Command, TSlotMode::Slot, TResultKind::Kind);                 \
    }

}  // namespace vlx
