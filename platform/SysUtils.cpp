/*
 * Converts integers, floating-point numbers and booleans to and from text, with ASCII case,
 * trimming, formatting and file-error helpers. Float reading and writing each have one core,
 * ReadFloat and WriteFloat, which take the separator as a parameter: the locale variants pass
 * DecimalSeparator(), the invariant ones '.'. The Try readers report failure by their result, the
 * others throw with the text quoted. The macro must be defined before the first standard header,
 * which reads it.
 */
#if defined(_WIN32) && !defined(__USE_MINGW_ANSI_STDIO)
#define __USE_MINGW_ANSI_STDIO 1  // the C99 conversions of Format
#endif

#include "platform/SysUtils.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/Locale.h"

namespace vlx {

namespace {

// Texts quoted in error messages are cut, so a huge input cannot make a huge
// message.
std::string Quoted(std::string_view text) {
    constexpr size_t kMax = 64;
    std::string q = "'";
    if (text.size() > kMax) {
        q.append(text.substr(0, kMax));
        q += "...";
    } else {
        q.append(text);
    }
    q += '\'';
    return q;
}

bool IsBlank(char c) noexcept {
    return c == ' ' || c == '\t';
}

// Readers and writers handle the separator as one char, so an empty or multi-byte one falls back
// to '.'.
char ReadDecimalSeparator() noexcept {
    const lconv* lc = std::localeconv();
    if (lc && lc->decimal_point && lc->decimal_point[0] && !lc->decimal_point[1])
        return lc->decimal_point[0];
    return '.';
}

bool EqualsNoCase(std::string_view a, const char* b) noexcept {
    return SameText(a, std::string_view(b));
}

}  // namespace

// The first call fixes the value, thread-safely; a later setlocale does not change it.
char DecimalSeparator() noexcept {
    static const char sep = ReadDecimalSeparator();
    return sep;
}

char TimeSeparator() noexcept {
    static const char sep = LocaleTimeSeparator();
    return sep;
}

// Gathers the magnitude in 64 bits and applies the sign last. Empty text or a lone sign fails, and
// a failure leaves value untouched.
bool TryStrToInt(std::string_view text, int32_t& value) noexcept {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return false;
    int64_t v = 0;
    for (; i < text.size(); ++i) {
        // A character below '0' wraps to a large unsigned number, so one comparison rejects every
        // non-digit.
        const unsigned d = static_cast<unsigned char>(text[i]) - '0';
        if (d > 9) return false;
        v = v * 10 + d;
        // Admits 2147483648, one past INT32_MAX, because -2147483648 needs that magnitude; without
        // a minus the check after the loop rejects it. Stopping here also keeps v from overflowing
        // on long input.
        if (v > int64_t{INT32_MAX} + 1) return false;
    }
    if (negative) v = -v;
    if (v > INT32_MAX) return false;
    value = static_cast<int32_t>(v);
    return true;
}

int32_t StrToInt(std::string_view text) {
    int32_t v;
    if (!TryStrToInt(text, v)) throw EConvertError(Quoted(text) + " is not a valid integer value");
    return v;
}

#if defined(__i386__) && defined(__GNUC__)
namespace {

// On 32-bit x86 the run-time library's decimal conversion multiplies in the
// x87 unit. At its usual 64-bit precision (the default of many programs that
// load this library) such a product is rounded twice and its last bit can be
// wrong, so the text would not read back as the double that wrote it. While
// one lives, the unit rounds to double precision.
class TDoubleRounding {
public:
    TDoubleRounding() noexcept {
        __asm__ volatile("fnstcw %0" : "=m"(FSaved));
        // Changes only the two precision-control bits: 0x037F becomes 0x027F.
        const uint16_t word = static_cast<uint16_t>((FSaved & ~0x0300u) | 0x0200u);
        __asm__ volatile("fldcw %0" : : "m"(word));
    }
    ~TDoubleRounding() { __asm__ volatile("fldcw %0" : : "m"(FSaved)); }
    TDoubleRounding(const TDoubleRounding&) = delete;
    TDoubleRounding& operator=(const TDoubleRounding&) = delete;

private:
    uint16_t FSaved = 0;
};

}  // namespace
#endif

namespace {

// Checks the syntax by hand while copying into buf, so the conversion sees only the accepted form.
// value is written only on success.
bool ReadFloat(std::string_view text, double& value, char sep) noexcept {
    size_t b = 0, e = text.size();
    while (b < e && IsBlank(text[b])) ++b;
    while (e > b && IsBlank(text[e - 1])) --e;
    std::string_view t = text.substr(b, e - b);
    if (t.empty()) return false;
    bool negative = false;
    std::string_view body = t;
    if (body[0] == '+' || body[0] == '-') {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (EqualsNoCase(body, "NAN")) {
        value = std::nan("");
        return true;
    }
    if (EqualsNoCase(body, "INF")) {
        value = negative ? -HUGE_VAL : HUGE_VAL;
        return true;
    }
    // Check the syntax: digits [sep digits] [E [sign] digits], at least one
    // mantissa digit; build a copy with '.' for the conversion.
    char buf[512];
    // The two spare bytes are for a minus sign and the terminating null.
    if (body.size() + 2 > sizeof buf) return false;
    size_t n = 0;
    if (negative) buf[n++] = '-';
    size_t i = 0, mantissaDigits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9')
        buf[n++] = body[i++], ++mantissaDigits;
    if (i < body.size() && body[i] == sep) {
        buf[n++] = '.';
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9')
            buf[n++] = body[i++], ++mantissaDigits;
    }
    // Digits on either side of the separator count: with sep '.', both "5." and ".5" pass, while
    // "." and "E5" fail.
    if (mantissaDigits == 0) return false;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        buf[n++] = 'e';
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
            if (body[i] == '-') buf[n++] = '-';
            ++i;
        }
        size_t expDigits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9')
            buf[n++] = body[i++], ++expDigits;
        if (expDigits == 0) return false;
    }
    if (i != body.size()) return false;
    double v = 0;
#if defined(__i386__) && defined(__GNUC__)
    const TDoubleRounding rounding;
#endif
    // from_chars ignores the locale and knows only '.', hence the rewritten separator; it also
    // refuses a leading plus, which was removed above.
    const auto r = std::from_chars(buf, buf + n, v);
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow gives 0 or a subnormal value; overflow is an error.
        buf[n] = '\0';
        v = std::strtod(buf, nullptr);
        if (std::isinf(v)) return false;
    } else if (r.ec != std::errc() || r.ptr != buf + n) {
        return false;
    }
    value = v;
    return true;
}

double ReadFloatOrRaise(std::string_view text, char sep) {
    double v;
    if (!ReadFloat(text, v, sep))
        throw EConvertError(Quoted(text) + " is not a valid floating point value");
    return v;
}

}  // namespace

bool TryStrToFloat(std::string_view text, double& value) noexcept {
    return ReadFloat(text, value, DecimalSeparator());
}

double StrToFloat(std::string_view text) {
    return ReadFloatOrRaise(text, DecimalSeparator());
}

double StrToFloatInvariant(std::string_view text) {
    return ReadFloatOrRaise(text, '.');
}

// The order matters at the edges: "0 " fails as an integer for its trailing blank but reads as the
// float 0, giving false; 5000000000 is beyond the integer range and gives true as a float. NAN
// gives true, since it differs from 0.
bool StrToBool(std::string_view text) {
    int32_t i;
    if (TryStrToInt(text, i)) return i != 0;
    double d;
    if (TryStrToFloat(text, d)) return d != 0;
    const std::string_view t = TrimView(text);
    if (SameText(t, "true")) return true;
    if (SameText(t, "false")) return false;
    throw EConvertError(Quoted(text) + " is not a valid boolean value");
}

void AppendInt(std::string& out, int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

std::string IntToStr(int64_t value) {
    std::string s;
    AppendInt(s, value);
    return s;
}

namespace {

void WriteFloat(std::string& out, double value, char sep) {
    if (std::isnan(value)) {
        out += "NAN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-INF" : "INF";
        return;
    }
    // -0.0 compares equal to 0, so signbit has to choose the text.
    if (value == 0) {
        out += std::signbit(value) ? "-0" : "0";
        return;
    }
    // The shortest digits that read back as the same double (at most 17):
    // d[.ddd]e[+-]x. A value that 15 digits give exactly has at most 15 of
    // them, and they are the 15-digit rounding without its trailing zeros.
    char sci[40];
    // For 1500 this yields 1.5e+03, from which the digits 15 and the exponent 3 are taken.
    const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char* p = sci;
    char* end = r.ptr;
    const bool negative = *p == '-';
    if (negative) ++p;
    char digits[17];
    int n = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    int exponent = 0;
    // from_chars refuses a plus sign, so it is stepped over; a minus is read with the number.
    std::from_chars(*(p + 1) == '+' ? p + 2 : p + 1, end, exponent);
    while (n > 1 && digits[n - 1] == '0') --n;

    char buf[48];
    int k = 0;
    if (negative) buf[k++] = '-';
    // The exponent belongs to the first digit: 123456789012345 has 14 and stays plain, 1E15 does
    // not; 0.00001 has -5 and stays plain, 0.0000015 becomes 1.5E-6.
    if (exponent >= 15 || exponent < -5) {
        buf[k++] = digits[0];
        if (n > 1) {
            buf[k++] = sep;
            for (int i = 1; i < n; ++i) buf[k++] = digits[i];
        }
        buf[k++] = 'E';
        const auto er = std::to_chars(buf + k, buf + sizeof buf, exponent);
        k = static_cast<int>(er.ptr - buf);
    } else if (exponent >= 0) {
        // Zeros fill the places past the last digit: digits 15 with exponent 3 give 1500, while
        // 125 with exponent 1 gives 12, the separator and 5.
        for (int i = 0; i <= exponent; ++i) buf[k++] = i < n ? digits[i] : '0';
        if (n > exponent + 1) {
            buf[k++] = sep;
            for (int i = exponent + 1; i < n; ++i) buf[k++] = digits[i];
        }
    } else {
        buf[k++] = '0';
        buf[k++] = sep;
        // Digits 12 with exponent -4 need three zeros here, for 0.00012.
        for (int i = 0; i < -exponent - 1; ++i) buf[k++] = '0';
        for (int i = 0; i < n; ++i) buf[k++] = digits[i];
    }
    out.append(buf, static_cast<size_t>(k));
}

}  // namespace

void AppendFloat(std::string& out, double value) {
    WriteFloat(out, value, DecimalSeparator());
}

void AppendFloatInvariant(std::string& out, double value) {
    WriteFloat(out, value, '.');
}

std::string FloatToStr(double value) {
    std::string s;
    AppendFloat(s, value);
    return s;
}

bool SameText(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x == y) continue;
        // Unsigned subtraction tests A to Z at once: '@' wraps to a huge value and '[' gives 26,
        // so neither is folded.
        if (x - 'A' < 26u) x += 32;
        if (y - 'A' < 26u) y += 32;
        if (x != y) return false;
    }
    return true;
}

std::string UpperCase(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return r;
}

std::string LowerCase(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return r;
}

// Without the casts, bytes of 80 hexadecimal and above would be negative where char is signed, and
// would be trimmed. All-blank text gives an empty view.
std::string_view TrimView(std::string_view s) noexcept {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

std::string Trim(std::string_view s) {
    return std::string(TrimView(s));
}

std::string Format(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    // The measuring pass consumes ap, so the writing pass needs its own copy.
    va_list ap2;
    va_copy(ap2, ap);
    // Returns the length without the terminating null; zero or a negative error result leaves s
    // empty.
    const int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string s;
    if (n > 0) {
        s.resize(static_cast<size_t>(n));
        std::vsnprintf(s.data(), s.size() + 1, format, ap2);
    }
    va_end(ap2);
    return s;
}

}  // namespace vlx

namespace vlx {

void RaiseFileError(std::string_view what, const std::string& fileName, std::string_view reason) {
    std::string message(what);
    message += " \"";
    message += fileName;
    message += "\": ";
    message += reason;
    throw EFileError(std::move(message));
}

// Taking the number by value fixes the caller's errno before building the message can change it.
void RaiseFileError(std::string_view what, const std::string& fileName, int err) {
    RaiseFileError(what, fileName, std::string_view(std::strerror(err)));
}

}  // namespace vlx
