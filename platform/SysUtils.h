// Text conversions with the semantics the toolkit relies on.
//
// Integer text: optional leading blanks, an optional sign, decimal digits,
// within the signed 32-bit range; nothing else (no trailing text).
// Decimal text: the process's decimal separator (from the C locale settings,
// read once; the writer and the reader use the same one).
// Boolean text: a number is true when it is not zero; otherwise "true" and
// "false" in any letter case.
// Every failed conversion raises EConvertError naming the text, e.g.
// "'x' is not a valid integer value".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Exceptions.h"
#include "platform/Export.h"

namespace vlx {

VLX_API int32_t StrToInt(std::string_view text);
VLX_API bool TryStrToInt(std::string_view text, int32_t& value) noexcept;
VLX_API double StrToFloat(std::string_view text);
VLX_API bool TryStrToFloat(std::string_view text, double& value) noexcept;
VLX_API bool StrToBool(std::string_view text);

VLX_API std::string IntToStr(int64_t value);
// The general floating-point text: the fewest significant digits (at most
// 17) that read back as exactly the same double, so every value that 15
// digits give exactly is written with those 15 digits' text; trailing zeros
// dropped, no separator for whole values, exponent form with the letter E
// (1E20, 1.5E-6) when the integer part has more than 15 digits or the
// magnitude is below 0.00001. NaN is written NAN, the infinities INF and -INF,
// negative zero -0; StrToFloat reads all of these back (any letter case).
VLX_API std::string FloatToStr(double value);
// Appends FloatToStr(value) to out without a temporary string.
VLX_API void AppendFloat(std::string& out, double value);
VLX_API void AppendInt(std::string& out, int64_t value);
// StrToFloat and AppendFloat with '.' as the decimal separator whatever the
// locale: the number text of XML-RPC documents.
VLX_API double StrToFloatInvariant(std::string_view text);
VLX_API void AppendFloatInvariant(std::string& out, double value);

// The separators of the process's locale settings.
VLX_API char DecimalSeparator() noexcept;
VLX_API char TimeSeparator() noexcept;

// ASCII letter case: SameText is the one case-insensitive comparison of the
// tree (letters A-Z only; bytes of 80 and above compare as they are).
VLX_API bool SameText(std::string_view a, std::string_view b) noexcept;
VLX_API std::string UpperCase(std::string_view s);
VLX_API std::string LowerCase(std::string_view s);
// The text without leading and trailing blanks and control characters
// (bytes up to 20 hexadecimal). TrimView is the rule, as a view into s;
// Trim is the same as a string of its own.
VLX_API std::string_view TrimView(std::string_view s) noexcept;
VLX_API std::string Trim(std::string_view s);

// printf-style formatting into a std::string, with the C99 conversions (%zu,
// %lld) on every platform.
#if defined(_WIN32)
VLX_API std::string Format(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
#else
VLX_API std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
#endif

}  // namespace vlx
