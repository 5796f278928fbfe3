#include "bridge/getProgramInfo.h"

#include "bridge/interface.h"

namespace vlx {

VLX_HOST_METHOD(IsBusy, 1, smEmpty, rkFlag)
VLX_HOST_METHOD(GetLastCommandError, 2, smEmpty, rkSmallInteger)
VLX_HOST_METHOD(GetFeatures, 3, smEmpty, rkStruct)
VLX_HOST_METHOD(GetProgramInfo, 4, smEmpty, rkStruct)

void RPCMethodGetErrorMessage::Execute(TConnectionThread*, const std::string&, TRpcResultList& List,
                                       TRpcFunction& Return) {
    // Answered from the table alone: no host call, so no lock; the request
    // list is the call's own and goes with it.
    TRequestList request;
    if (!ReadRequest(List, request, Return)) return;
    const char* text = LookUp(request.List, "ErrorCode");
    const char* message = text != nullptr ? ErrorMessage(ParseErrorCode(text)) : nullptr;
    if (message == nullptr)
        Return.SetError(kErrorNoSuchErrorCode, ErrorMessage(kErrorNoSuchErrorCode));
    else
        Return.AddItem(std::string_view(message));
}

}  // namespace vlx
