// The few text helpers the station's files share.
//
// vlsim is a host: it loads the library at run time and reaches it only
// through the exported C functions, so it does not use the toolkit's own
// text functions. These are its one copy of each.
#pragma once

#include <string>
#include <string_view>

namespace vlx::sim {

// Compares ASCII letters without regard to case; other bytes must be equal.
bool SameName(std::string_view a, std::string_view b);

// The text without the white space (blank, tab, line breaks, vertical tab,
// form feed) at either end.
std::string Trim(std::string_view text);

// The text in double quotes for a log line or an error detail: quotes and
// backslashes escaped, line breaks and tabs as \n \r \t, other control
// characters as '?', so the result never carries a byte below 0x20.
std::string Quoted(std::string_view text);

// The position of the first byte that XML 1.0 cannot carry in a document
// (01 to 08, 0B, 0C, 0E to 1F; tab and line breaks are allowed), or npos.
size_t FindControlCharacter(std::string_view text);

// The text with each of those bytes replaced by '?'.
std::string WithoutControlCharacters(std::string_view text);

}  // namespace vlx::sim
