#include "bridge/dllmain.h"

#include "bridge/interface.h"
#include "platform/Exceptions.h"

namespace vlx {

RPCMethodBase::~RPCMethodBase() {
    ClearList(FRequestList);
}

bool RPCMethodBase::ReadRequest(TRpcResultList& List, TRpcFunction& Return) {
    const IRpcStructRef data = List.Items(0)->GetAsStruct();
    return Flatten(FRequestList, *data, Return);
}

void RPCMethodBase::RunHostCall(TRpcResultList& List, TRpcFunction& Return, int32_t command,
                                TSlotMode mode, TResultKind kind) {
    std::lock_guard<std::mutex> lock(FLock);
    FAnswer = nullptr;
    if (!ReadRequest(List, Return)) return;
    const bool jpeg = kind == TResultKind::rkImage && WantsJpeg(FRequestList);

    void* slot = mode == TSlotMode::smRequestList ? &FRequestList : nullptr;
    const int32_t result = HostCall(command, &slot);
    FAnswer = slot;
    if (result >= 1) {
        HostError(Return, result);
        return;
    }
    if (kind == TResultKind::rkCommand) {
        Return.AddItem(result == 0);
        return;
    }
    // A success without an answer: nothing to read. For an image the request
    // list left in the slot is no bitmap handle either.
    if (FAnswer == nullptr || (kind == TResultKind::rkImage && FAnswer == &FRequestList))
        throw Exception("The host answered without data");
    switch (kind) {
        case TResultKind::rkStruct:
            StructResult(Return, *static_cast<const TNameValueList*>(FAnswer));
            break;
        case TResultKind::rkInteger:
            Return.AddItem(*static_cast<const int32_t*>(FAnswer));
            break;
        case TResultKind::rkSmallInteger:
            Return.AddItem(int32_t{*static_cast<const int8_t*>(FAnswer)});
            break;
        case TResultKind::rkFlag:
            Return.AddItem(*static_cast<const uint8_t*>(FAnswer) != 0);
            break;
        case TResultKind::rkImage:
            ImageResult(Return, *static_cast<const uint32_t*>(FAnswer), jpeg);
            break;
        case TResultKind::rkCommand:
            break;
    }
}

}  // namespace vlx
