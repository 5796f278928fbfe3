// Conversions between the toolkit's 8-bit text (Windows-1252) and UTF-8.
//
// Windows-1252 leaves five bytes undefined (81, 8D, 8F, 90, 9D); they stand
// for the C1 control characters of the same number (U+0081, U+008D, U+008F,
// U+0090, U+009D), so every one of the 256 bytes has a code point and every
// byte string survives a trip to UTF-8 and back unchanged.
//
// From UTF-8: a character that Windows-1252 lacks becomes BF ("¿"); a byte
// that does not start a valid UTF-8 sequence (overlong forms, surrogates and
// code points above 10FFFF included) is taken as it is, so text that was
// never UTF-8 keeps its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Export.h"

namespace vlx {

// The Windows-1252 text as UTF-8. Bytes below 0x80 are copied unchanged.
VLX_API std::string Win1252ToUtf8(std::string_view text);
// Appends Win1252ToUtf8(text) to out without a temporary string.
VLX_API void AppendWin1252AsUtf8(std::string& out, std::string_view text);
// The same for XML text: a zero byte, which would end the document for its
// reader, is written as the character reference "&#0;".
VLX_API void AppendWin1252AsXmlUtf8(std::string& out, std::string_view text);
// Appends head, the text as above, and tail: the markup around a text costs
// no growth of out of its own.
VLX_API void AppendWin1252AsXmlUtf8(std::string& out, std::string_view head, std::string_view text,
                                    std::string_view tail);
// The same with the markup characters & < > " ' of the text written as the
// entities &amp; &lt; &gt; &quot; &apos;.
VLX_API void AppendWin1252AsEscapedXmlUtf8(std::string& out, std::string_view head,
                                           std::string_view text, std::string_view tail);
// The UTF-8 text as Windows-1252 (see above for what has no byte).
VLX_API std::string Utf8ToWin1252(std::string_view text);

// The code point of a Windows-1252 byte.
VLX_API uint32_t Win1252ToUnicode(unsigned char byte) noexcept;
// The Windows-1252 byte of a Unicode code point, or BF when Windows-1252
// lacks the character.
VLX_API unsigned char UnicodeToWin1252(uint32_t codePoint) noexcept;
// Decodes one UTF-8 sequence at p (p < e, *p >= 0x80): its length and code
// point, or 0 when the bytes there are not valid UTF-8.
VLX_API size_t DecodeUtf8(const char* p, const char* e, uint32_t& codePoint) noexcept;
// The first byte of 0x80 or above in [p, e), or e.
VLX_API const char* FindNonAscii(const char* p, const char* e) noexcept;

}  // namespace vlx
