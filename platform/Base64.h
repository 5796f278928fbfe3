// The base64 codec (RFC 2045 alphabet), table driven.
//
// Encoding writes either 76-character lines separated by CR LF (57 input
// bytes per line, no line break after the last line) or one unbroken run;
// "=" pads the last group. Decoding skips every character outside the
// alphabet (line breaks, blanks, anything else) and stops at the first "=".
#pragma once

#include <string>
#include <string_view>

#include "platform/Export.h"

namespace vlx {

VLX_API std::string Base64Encode(std::string_view bytes, bool lineBreaks);
VLX_API void Base64EncodeAppend(std::string& out, std::string_view bytes, bool lineBreaks);
VLX_API size_t Base64EncodedSize(size_t inputSize, bool lineBreaks) noexcept;
VLX_API std::string Base64Decode(std::string_view text);

// The base64 text as a document should carry it: only the characters of the
// alphabet, "=", CR and LF are kept (what a decoder reads is the same). Text
// that holds nothing else is returned as it is, without a copy; otherwise
// the kept characters are put into buffer and a view of it is returned.
VLX_API std::string_view Base64KeepAlphabet(std::string_view text, std::string& buffer);

}  // namespace vlx
