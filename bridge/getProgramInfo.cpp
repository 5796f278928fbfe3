#include "bridge/getProgramInfo.h"

#include "bridge/interface.h"

namespace vlx {

#define VLX_HOST_METHOD(Name, Command, Slot, Kind)                                              \
    void RPCMethod##Name::Execute(TConnectionThread*, const std::string&, TRpcResultList& List, \
                                  TRpcFunction& Return) {                                       \
        RunHostCall(List, Return, Command, TSlotMode::Slot, TResultKind::Kind);                 \
    }

VLX_HOST_METHOD(IsBusy, 1, smEmpty, rkFlag)
VLX_HOST_METHOD(GetLastCommandError, 2, smEmpty, rkSmallInteger)
VLX_HOST_METHOD(GetFeatures, 3, smEmpty, rkStruct)
VLX_HOST_METHOD(GetProgramInfo, 4, smEmpty, rkStruct)

#undef VLX_HOST_METHOD

void RPCMethodGetErrorMessage::Execute(TConnectionThread*, const std::string&, TRpcResultList& List,
                                       TRpcFunction& Return) {
    std::lock_guard<std::mutex> lock(FLock);
    // The request list is released at the end of every call, whatever way
    // the call ends.
    struct TClearAtEnd {
        TNameValueList& List;
        ~TClearAtEnd() { ClearList(List); }
    } clearAtEnd{FRequestList};

    if (!ReadRequest(List, Return)) return;
    const char* text = LookUp(FRequestList, "ErrorCode");
    const char* message = text != nullptr ? ErrorMessage(ParseErrorCode(text)) : nullptr;
    if (message == nullptr)
        Return.SetError(kErrorNoSuchErrorCode, ErrorMessage(kErrorNoSuchErrorCode));
    else
        Return.AddItem(std::string_view(message));
}

}  // namespace vlx
