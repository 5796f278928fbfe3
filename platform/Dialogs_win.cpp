// The message box on Windows: a modal MessageBoxA captioned "Error", shown
// only where a user can see it. A process without a visible window station
// (a service, a task run without logging on) would wait forever on a box
// that nobody can close: there the message goes to the debugger output
// (OutputDebugStringA) as the line "vlxmlrpc: Error: <message>" instead.
#include <windows.h>

#include <string>

#include "platform/Dialogs.h"

namespace vlx {

namespace {

// True when the process's window station is the interactive one. Unknown
// (the query fails) counts as not visible: better no box than a box that
// blocks for ever.
bool WindowStationVisible() noexcept {
    HWINSTA station = GetProcessWindowStation();
    if (station == nullptr) return false;
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    if (!GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed)) return false;
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace

void ShowErrorMessage(std::string_view message) noexcept {
    // The text must end in a NUL; an out-of-memory copy shows an empty box.
    std::string text;
    try {
        text.assign(message.data(), message.size());
    } catch (...) {
        text.clear();
    }
    if (!WindowStationVisible()) {
        try {
            std::string line = "vlxmlrpc: Error: ";
            for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
            line += "\n";
            OutputDebugStringA(line.c_str());
        } catch (...) {
            OutputDebugStringA("vlxmlrpc: Error: \n");
        }
        return;
    }
    // No owner window: the library knows none of the host's. Task-modal, so
    // the host's windows on this thread wait until the box is closed.
    MessageBoxA(nullptr, text.c_str(), "Error", MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

}  // namespace vlx
