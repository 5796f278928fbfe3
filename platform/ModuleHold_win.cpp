// The module reference on Windows: GetModuleHandleEx with an address of this
// module counts one more load of it, which FreeLibrary gives back.
#include <windows.h>

#include "platform/ModuleHold.h"

namespace vlx {

namespace {
// Any address inside this module.
const char kInsideModule = 0;
}  // namespace

void* HoldOwnModule() noexcept {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&kInsideModule), &module))
        return nullptr;
    return module;
}

void ReleaseOwnModule(void* hold) noexcept {
    if (hold != nullptr) FreeLibrary(static_cast<HMODULE>(hold));
}

}  // namespace vlx
