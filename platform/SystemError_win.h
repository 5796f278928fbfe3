// The system's text for a Windows error code, shared by the Windows
// implementations of the platform layer. Private to them.
#pragma once

#include <string>
#include <string_view>

namespace vlx {

// The text FormatMessage gives for code, without the line break and the full
// stop it ends with; "<fallback> <code>" when the system has none.
std::string SystemErrorText(unsigned long code, std::string_view fallback);

}  // namespace vlx
