// The module reference where the host's unload is not guarded: nothing.
#include "platform/ModuleHold.h"

namespace vlx {

void* HoldOwnModule() noexcept {
    return nullptr;
}

void ReleaseOwnModule(void*) noexcept {}

}  // namespace vlx
