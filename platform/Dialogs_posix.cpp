// The message box where there is none: one line on standard error.
#include <cstdio>
#include <string>

#include "platform/Dialogs.h"

namespace vlx {

void ShowErrorMessage(std::string_view message) noexcept {
    // Written in one call, so the line stays whole beside other output.
    try {
        std::string line = "Error: ";
        for (char c : message) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
        line.push_back('\n');
        std::fputs(line.c_str(), stderr);
    } catch (...) {
        std::fputs("Error: \n", stderr);
    }
    std::fflush(stderr);
}

}  // namespace vlx
