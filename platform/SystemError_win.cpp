/*
 * Copies the system's message out of a buffer Windows allocates, then trims it.
 */
#include "platform/SystemError_win.h"

#include <windows.h>

namespace vlx {

std::string SystemErrorText(unsigned long code, std::string_view fallback) {
    char* buffer = nullptr;
    // With ALLOCATE_BUFFER the call stores a pointer through the cast argument; IGNORE_INSERTS
    // keeps placeholders such as %1, as no arguments are passed.
    const DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text;
    if (n != 0 && buffer != nullptr) {
        text.assign(buffer, n);
        LocalFree(buffer);
    }
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    // Tested after trimming, so a failed lookup and a message of only stops and blanks both end
    // here.
    if (text.empty()) {
        text = fallback;
        text += ' ';
        text += std::to_string(code);
    }
    return text;
}

}  // namespace vlx
