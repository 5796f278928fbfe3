// The guarded call where there are no structured exceptions: a plain call.
#include "platform/GuardedCall.h"

namespace vlx {

TGuardedCall CallGuarded(TGuardedFunction fn, int32_t command, void** slot) {
    TGuardedCall call;
    call.Result = fn(command, slot);
    return call;
}

const char* ExceptionCodeName(uint32_t) noexcept {
    return nullptr;
}

}  // namespace vlx
