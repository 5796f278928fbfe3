// The command methods (command codes 19 to 53): each hands the host its
// command code, with the request list or an empty slot, and answers true for
// a host result of 0, false for a negative one, a fault for 1 and above.
#pragma once

#include "bridge/dllmain.h"

namespace vlx {

VLX_DECLARE_METHOD(Open)
VLX_DECLARE_METHOD(Close)
VLX_DECLARE_METHOD(First)
VLX_DECLARE_METHOD(Next)
VLX_DECLARE_METHOD(Previous)
VLX_DECLARE_METHOD(Last)
VLX_DECLARE_METHOD(Select)
VLX_DECLARE_METHOD(Delete)
VLX_DECLARE_METHOD(Revise)
VLX_DECLARE_METHOD(Add)
VLX_DECLARE_METHOD(Update)
VLX_DECLARE_METHOD(Exit)
VLX_DECLARE_METHOD(Startlog)
VLX_DECLARE_METHOD(Stoplog)
VLX_DECLARE_METHOD(Restore)
VLX_DECLARE_METHOD(Focus)
VLX_DECLARE_METHOD(Video)
VLX_DECLARE_METHOD(Print)
VLX_DECLARE_METHOD(Twain)
VLX_DECLARE_METHOD(Signature)
VLX_DECLARE_METHOD(Bitmap)
VLX_DECLARE_METHOD(Preview)
VLX_DECLARE_METHOD(ServerMode)
VLX_DECLARE_METHOD(Goto)
VLX_DECLARE_METHOD(Edit)
VLX_DECLARE_METHOD(CreateTemplate)
VLX_DECLARE_METHOD(ReviseTemplate)
VLX_DECLARE_METHOD(ManageTemplates)
VLX_DECLARE_METHOD(ReviseAssignments)
VLX_DECLARE_METHOD(Fingerprint)
VLX_DECLARE_METHOD(Template)
VLX_DECLARE_METHOD(ReviseUserData)
VLX_DECLARE_METHOD(FlipBadge)
VLX_DECLARE_METHOD(KelvornConfig)
VLX_DECLARE_METHOD(Kelvorn)

}  // namespace vlx
