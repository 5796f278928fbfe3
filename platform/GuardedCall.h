// The call into the host's callback, behind a barrier: whatever the callee
// raises or leaves on the stack, the library's thread goes on.
#pragma once

#include <cstdint>

namespace vlx {

// The host callback's shape (bridge/server.h: THostCallback).
using TGuardedFunction = int32_t (*)(int32_t, void**);

// What became of one guarded call.
struct TGuardedCall {
    int32_t Result = 0;   // the callee's result, when it returned
    bool Raised = false;  // true: the callee raised and did not return
    uint32_t Code = 0;    // the exception code, when Raised
};

// Calls fn(command, slot) and returns its result.
//
// On Windows the call runs under a handler for structured exceptions: an
// exception that the callee raises and does not handle itself (an access
// violation, RaiseException, another compiler's C++ throw) unwinds the
// callee's frames (running their own unwind handlers) and ends the call with
// Raised and the exception's Code; the x87 control word and MXCSR are then
// reset to what they were before the call. The stack pointer is restored after
// the call whatever the callee popped, so on i686 a stdcall callee works as
// well as a cdecl one. Elsewhere it is a plain call (what the callee throws
// passes on).
TGuardedCall CallGuarded(TGuardedFunction fn, int32_t command, void** slot);

// A short English name of a well-known structured exception code ("access
// violation"), or null.
const char* ExceptionCodeName(uint32_t code) noexcept;

}  // namespace vlx
