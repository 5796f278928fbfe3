// The one message a user ever sees from the library: the box captioned
// "Error" that reports a failed creation of the server object.
#pragma once

#include <string_view>

namespace vlx {

// Shows message under the caption "Error" with one OK button and returns once
// the user has closed it. On Windows it is a modal message box when the
// process's window station is visible (interactive); without one (a service)
// it is the line "vlxmlrpc: Error: <message>" through OutputDebugStringA,
// returning at once. Where there is no such box it is the one line "Error:
// <message>" on standard error. Line breaks inside the message become blanks
// in both lines. Never raises.
void ShowErrorMessage(std::string_view message) noexcept;

}  // namespace vlx
