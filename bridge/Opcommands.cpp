/*
 * Defines the command methods as a table, each row pairing a method declared in the header with
 * the code sent to the host and what the call's slot holds. Reading the request, locking and
 * turning the host's result into an answer are the same for every row, so a new command needs only
 * a row here and its declaration.
 */
#include "bridge/Opcommands.h"

namespace vlx {

// Fixes the kind to rkCommand, for which RunHostCall answers from the host's return code alone and
// never reads the slot back. Close thus sends 20 with a null slot, though its request is still
// read first.
#define VLX_COMMAND(Name, Command, Slot) VLX_HOST_METHOD(Name, Command, Slot, rkCommand)

// The commands that hand over their request list are those whose members the
// host reads (Next among them, for all its signature says).
VLX_COMMAND(Open, 19, smRequestList)
VLX_COMMAND(Close, 20, smEmpty)
VLX_COMMAND(First, 21, smEmpty)
VLX_COMMAND(Next, 22, smRequestList)
VLX_COMMAND(Previous, 23, smEmpty)
VLX_COMMAND(Last, 24, smEmpty)
VLX_COMMAND(Select, 25, smRequestList)
VLX_COMMAND(Delete, 26, smRequestList)
VLX_COMMAND(Revise, 27, smRequestList)
VLX_COMMAND(Add, 28, smRequestList)
VLX_COMMAND(Update, 29, smRequestList)
VLX_COMMAND(Exit, 30, smEmpty)
VLX_COMMAND(Startlog, 31, smEmpty)
VLX_COMMAND(Stoplog, 32, smEmpty)
VLX_COMMAND(Restore, 33, smEmpty)
VLX_COMMAND(Focus, 34, smRequestList)
VLX_COMMAND(Video, 35, smEmpty)
VLX_COMMAND(Print, 36, smRequestList)
VLX_COMMAND(Twain, 37, smEmpty)
VLX_COMMAND(Signature, 38, smEmpty)
VLX_COMMAND(Bitmap, 39, smEmpty)
VLX_COMMAND(Preview, 40, smEmpty)
VLX_COMMAND(ServerMode, 41, smRequestList)
VLX_COMMAND(Goto, 42, smRequestList)
VLX_COMMAND(Edit, 43, smRequestList)
VLX_COMMAND(CreateTemplate, 44, smRequestList)
VLX_COMMAND(ReviseTemplate, 45, smRequestList)
VLX_COMMAND(ManageTemplates, 46, smEmpty)
VLX_COMMAND(ReviseAssignments, 47, smRequestList)
VLX_COMMAND(Fingerprint, 48, smEmpty)
VLX_COMMAND(Template, 49, smRequestList)
VLX_COMMAND(ReviseUserData, 50, smRequestList)
VLX_COMMAND(FlipBadge, 51, smRequestList)
VLX_COMMAND(KelvornConfig, 52, smEmpty)
VLX_COMMAND(Kelvorn, 53, smEmpty)

#undef VLX_COMMAND

}  // namespace vlx
