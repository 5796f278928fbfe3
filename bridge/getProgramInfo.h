// The query methods about the program: GetErrorMessage, answered by the library
// alone from the error message table, and the host-answered IsBusy,
// GetLastCommandError, GetFeatures and GetProgramInfo (command codes 0 to 4).
#pragma once

#include "bridge/dllmain.h"

namespace vlx {

VLX_DECLARE_METHOD(GetErrorMessage)
VLX_DECLARE_METHOD(IsBusy)
VLX_DECLARE_METHOD(GetLastCommandError)
VLX_DECLARE_METHOD(GetFeatures)
VLX_DECLARE_METHOD(GetProgramInfo)

}  // namespace vlx
