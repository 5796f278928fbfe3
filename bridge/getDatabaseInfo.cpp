#include "bridge/getDatabaseInfo.h"

namespace vlx {

// GetRecord hands the host its request list, which carries the Datakey.
VLX_HOST_METHOD(GetRecord, 5, smRequestList, rkStruct)
VLX_HOST_METHOD(GetCurrent, 6, smEmpty, rkStruct)
VLX_HOST_METHOD(GetCount, 7, smEmpty, rkStruct)
VLX_HOST_METHOD(GetFields, 8, smEmpty, rkStruct)
VLX_HOST_METHOD(GetTemplates, 9, smEmpty, rkStruct)
VLX_HOST_METHOD(GetStatus, 10, smEmpty, rkStruct)
VLX_HOST_METHOD(GetToolbarStatus, 11, smEmpty, rkStruct)
VLX_HOST_METHOD(GetVLHandle, 12, smEmpty, rkInteger)
VLX_HOST_METHOD(GetEditCount, 13, smEmpty, rkInteger)
VLX_HOST_METHOD(GetUserData, 14, smEmpty, rkStruct)

// The image methods hand the host their request list (ShowBack, ImageIndex
// and ImageType are its to read) and differ only in their command code.
VLX_HOST_METHOD(GetBadgeImage, 15, smRequestList, rkImage)
VLX_HOST_METHOD(GetPhotoImage, 16, smRequestList, rkImage)
VLX_HOST_METHOD(GetSignatureImage, 17, smRequestList, rkImage)
VLX_HOST_METHOD(GetFingerprintImage, 18, smRequestList, rkImage)

}  // namespace vlx
