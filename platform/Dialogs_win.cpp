// The message box on Windows: a modal MessageBoxA captioned "Error".
#include <windows.h>

#include <string>

#include "platform/Dialogs.h"

namespace vlx {

void ShowErrorMessage(std::string_view message) noexcept {
    // The text must end in a NUL; an out-of-memory copy shows an empty box.
    std::string text;
    try {
        text.assign(message.data(), message.size());
    } catch (...) {
        text.clear();
    }
    // No owner window: the library knows none of the host's. Task-modal, so
    // the host's windows on this thread wait until the box is closed.
    MessageBoxA(nullptr, text.c_str(), "Error", MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

}  // namespace vlx
