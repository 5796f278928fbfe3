// The query methods about the open database and the current record (command
// codes 5 to 14) and the four image methods (15 to 18), which return the
// host's bitmap as a BMP or JPEG file in base64.
#pragma once

#include "bridge/dllmain.h"

namespace vlx {

VLX_DECLARE_METHOD(GetRecord)
VLX_DECLARE_METHOD(GetCurrent)
VLX_DECLARE_METHOD(GetCount)
VLX_DECLARE_METHOD(GetFields)
VLX_DECLARE_METHOD(GetTemplates)
VLX_DECLARE_METHOD(GetStatus)
VLX_DECLARE_METHOD(GetToolbarStatus)
VLX_DECLARE_METHOD(GetVLHandle)
VLX_DECLARE_METHOD(GetEditCount)
VLX_DECLARE_METHOD(GetUserData)
VLX_DECLARE_METHOD(GetBadgeImage)
VLX_DECLARE_METHOD(GetPhotoImage)
VLX_DECLARE_METHOD(GetSignatureImage)
VLX_DECLARE_METHOD(GetFingerprintImage)

}  // namespace vlx
