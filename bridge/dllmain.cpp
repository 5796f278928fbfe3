#include "bridge/dllmain.h"

#include "bridge/interface.h"
#include "platform/Exceptions.h"

namespace vlx {

bool RPCMethodBase::ReadRequest(TRpcResultList& List, TRequestList& request, TRpcFunction& Return) {
    const IRpcStructRef data = List.Items(0)->GetAsStruct();
    return Flatten(request, *data, Return);
}

void RPCMethodBase::RunHostCall(TRpcResultList& List, TRpcFunction& Return, int32_t command,
                                TSlotMode mode, TResultKind kind) {
    TRequestList request;
    if (!ReadRequest(List, request, Return)) return;
    const bool jpeg = kind == TResultKind::rkImage && WantsJpeg(request.List);

    void* slot = mode == TSlotMode::smRequestList ? &request.List : nullptr;
    // The host is entered with one command at a time; its answer stays valid
    // until that command's next call, so it is read before the lock goes
    // (an image's bitmap included, which is read as it is encoded).
    std::unique_lock<std::mutex> lock(FLock);
    const int32_t result = HostCall(command, &slot);
    if (result >= 1) {
        lock.unlock();
        HostError(Return, result);
        return;
    }
    if (kind == TResultKind::rkCommand) {
        lock.unlock();
        Return.AddItem(result == 0);
        return;
    }
    // A success without an answer: nothing to read. For an image the request
    // list left in the slot is no bitmap handle either.
    if (slot == nullptr || (kind == TResultKind::rkImage && slot == &request.List))
        throw Exception("The host answered without data");
    switch (kind) {
        case TResultKind::rkStruct:
            StructResult(Return, *static_cast<const TNameValueList*>(slot));
            break;
        case TResultKind::rkInteger:
            Return.AddItem(*static_cast<const int32_t*>(slot));
            break;
        case TResultKind::rkSmallInteger:
            Return.AddItem(int32_t{*static_cast<const int8_t*>(slot)});
            break;
        case TResultKind::rkFlag:
            Return.AddItem(*static_cast<const uint8_t*>(slot) != 0);
            break;
        case TResultKind::rkImage:
            ImageResult(Return, *static_cast<const uint32_t*>(slot), jpeg);
            break;
        case TResultKind::rkCommand:
            break;
    }
}

}  // namespace vlx
