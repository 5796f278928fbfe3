// Text conversions: integer, decimal and boolean text, and the general
// floating-point text that every double value of a document is written with.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/SysUtils.h"

namespace vlx {
namespace {

// Fixes the text that numbers are written as and the texts that are accepted back. Tables of value
// and text cover the formats and their limits, while large repeatable samples check that
// floating-point text reads back to the same bits and carries no needless digits. Rejected texts
// are tested beside the accepted ones: the throwing functions must raise EConvertError, and the
// Try form must return false and leave its output alone. The floating-point texts rely on '.' as
// the decimal separator.
struct FloatCase {
    double value;
    const char* text;
};

TEST(FloatToStr, GeneralTextWithTheShortestExactDigits) {
    const double inf = std::numeric_limits<double>::infinity();
    // The rows mark where the notation changes: 999999999999999 and 0.00001 stay plain, while 1E15
    // and 1E-6 take an exponent, written without a plus sign or leading zeros. 9007199254740993 is
    // 2^53 + 1, which a double cannot hold, so the literal itself already rounds to ...992.
    const FloatCase cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {-1.0, "-1"},
        {0.5, "0.5"},
        {1.0 / 3.0, "0.3333333333333333"},
        {2.0 / 3.0, "0.6666666666666666"},
        {-2.0 / 3.0, "-0.6666666666666666"},
        {3.141592653589793, "3.141592653589793"},
        {0.1, "0.1"},
        {123.456, "123.456"},
        {1e15 - 1, "999999999999999"},
        {1e15, "1E15"},
        {1e16, "1E16"},
        {123456789012345678.0, "1.2345678901234568E17"},
        {9007199254740993.0, "9.007199254740992E15"},
        {1e23, "1E23"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1E-6"},
        {1.5e-7, "1.5E-7"},
        {-1.5e-6, "-1.5E-6"},
        {1e20, "1E20"},
        {1e300, "1E300"},
        {5e-324, "5E-324"},
        {-2.2250738585072014e-308, "-2.2250738585072014E-308"},
        {std::numeric_limits<double>::max(), "1.7976931348623157E308"},
        {100.0, "100"},
        {1234567.125, "1234567.125"},
        {0.1 + 0.2, "0.30000000000000004"},
        {999999999999999.4, "999999999999999.4"},
        {999999999999999.9, "999999999999999.9"},
        {12345678901234.56, "12345678901234.56"},
        {0.0000099999999999999999, "9.999999999999999E-6"},
        {inf, "INF"},
        {-inf, "-INF"},
        {std::nan(""), "NAN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FloatToStr(c.value), c.text) << "value " << c.value;
        // Starts with a character in place to show that the text is added after it and does not
        // replace it.
        std::string appended = "x";
        AppendFloat(appended, c.value);
        EXPECT_EQ(appended, std::string("x") + c.text);
    }
}

// Bit patterns: random ones (every exponent), subnormals, and the extremes.
std::vector<double> SampleDoubles(size_t count) {
    // The fixed seed yields the same bit patterns on each run, so a failing value can be
    // reproduced.
    std::mt19937_64 rng(20260101);
    // These eight values are returned even when count is smaller. The nextafter entry is the
    // largest subnormal.
    std::vector<double> values = {std::numeric_limits<double>::max(),
                                  -std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::min(),
                                  std::numeric_limits<double>::denorm_min(),
                                  -std::numeric_limits<double>::denorm_min(),
                                  std::nextafter(std::numeric_limits<double>::min(), 0.0),
                                  1.0 / 3.0,
                                  0.1 + 0.2};
    while (values.size() < count) {
        uint64_t bits = rng();
        // The mask keeps the sign and the 52 fraction bits and clears the exponent. It applies
        // when the size is a multiple of 8, first at size 8, so about one value in eight is
        // subnormal.
        if (values.size() % 8 == 0) bits &= 0x800FFFFFFFFFFFFFull;  // subnormal
        double v;
        std::memcpy(&v, &bits, sizeof v);
        // An exponent of all ones means infinity or NaN; such a pattern is dropped and another one
        // drawn, so those values need their own checks.
        if (std::isfinite(v)) values.push_back(v);
    }
    return values;
}

TEST(FloatToStr, EveryFiniteDoubleReadsBackExactly) {
    for (double v : SampleDoubles(1000000)) {
        const std::string text = FloatToStr(v);
        const double back = StrToFloat(text);
        // Compares bits rather than values, because == would accept 0.0 for -0.0.
        ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
    }
    // NaN is unequal even to itself, so only its kind can be checked.
    EXPECT_TRUE(std::isnan(StrToFloat(FloatToStr(std::nan("")))));
    EXPECT_TRUE(std::isnan(StrToFloat(FloatToStr(std::nan("")))));
    EXPECT_EQ(StrToFloat(FloatToStr(-std::numeric_limits<double>::infinity())),
              -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::signbit(StrToFloat(FloatToStr(-0.0))));
}

// A value that 15 significant digits give exactly is written with those
// digits (trailing zeros dropped), as the 15-digit text always was.
TEST(FloatToStr, FifteenDigitValuesKeepTheirFifteenDigitText) {
    std::mt19937_64 rng(15);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    std::uniform_int_distribution<int> exponent(-320, 300);
    for (int i = 0; i < 100000; ++i) {
        char sci[40];
        // One digit before the point and 14 after it make 15 significant digits. Reading that text
        // back gives the double nearest to a 15-digit decimal.
        std::snprintf(sci, sizeof sci, "%.14e", mantissa(rng) * std::pow(10.0, exponent(rng)));
        const double v = std::strtod(sci, nullptr);
        // Powers down to -320 reach the subnormal range, where fewer fraction bits remain and 15
        // digits no longer survive the trip.
        if (v == 0 || std::fpclassify(v) == FP_SUBNORMAL) continue;
        // Reduces the mantissa to bare digits: "1.50000000000000e+03" becomes "15".
        std::string expected;
        for (const char* p = sci; *p && *p != 'e'; ++p)
            if (*p != '.') expected += *p;
        while (expected.size() > 1 && expected.back() == '0') expected.pop_back();
        std::string digits;
        for (const char c : FloatToStr(v)) {
            if (c == 'E') break;
            // Leading zeros only place the point, so they are skipped until a digit has been
            // taken: "0.0015" gives "15". "1500" gives "1500" and loses its end zeros below. Only
            // digits are compared here, not the magnitude.
            if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
        }
        while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
        ASSERT_EQ(digits, expected) << sci;
    }
}

TEST(StrToInt, AcceptsBlanksSignAndDigitsWithinThirtyTwoBits) {
    // Blanks and tabs may come before the number, but "12 " in the list below shows that none may
    // follow it.
    const std::pair<const char*, int32_t> good[] = {
        {"0", 0},
        {"7", 7},
        {"-7", -7},
        {"+7", 7},
        {"  42", 42},
        {"\t-3", -3},
        {"007", 7},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
    };
    for (const auto& [text, value] : good) EXPECT_EQ(StrToInt(text), value) << text;

    const char* bad[] = {
        "",    " ",   "-",   "+",   "1.5",        "1e3",         "0x10",
        "$10", "12 ", "1 2", "--1", "2147483648", "-2147483649", "99999999999999999999",
        "abc"};
    for (const char* text : bad) {
        // The marker value shows that a failed conversion does not write to its output.
        int32_t v = 123;
        EXPECT_FALSE(TryStrToInt(text, v)) << text;
        EXPECT_EQ(v, 123);
        EXPECT_THROW(StrToInt(text), EConvertError) << text;
    }
    try {
        StrToInt("x1");
        // Reached only when no exception was thrown, so a silent success also fails the test.
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'x1' is not a valid integer value");
    }
}

TEST(StrToFloat, ReadsDecimalTextWithTheProcessSeparator) {
    // The texts below are written with '.', so another separator ends the test here instead of
    // failing row after row.
    ASSERT_EQ(DecimalSeparator(), '.');
    // Unlike the integer form, a trailing blank is allowed. A value too small for a double becomes
    // 0, whereas 1e400, too large, is among the rejected texts.
    const std::pair<const char*, double> good[] = {
        {"0", 0},        {"1.5", 1.5},     {"-1.5", -1.5},  {"+2", 2},
        {".5", 0.5},     {"5.", 5},        {"1E3", 1000},   {"1e-3", 0.001},
        {"2.5E+2", 250}, {" 3.25 ", 3.25}, {"1e-400", 0.0}, {"4.94065645841247E-324", 5e-324},
    };
    for (const auto& [text, value] : good) EXPECT_EQ(StrToFloat(text), value) << text;
    EXPECT_EQ(StrToFloat("inf"), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(StrToFloat("NaN")));

    // The C function strtod would read "0x1p3", "infinity" and "nan(1)", and would stop partway
    // through "1.5.2"; here they are all errors.
    const char* bad[] = {"",      ".",   "e5",    "1e",       "1e+",    "1,5", "0x1p3",
                         "1.5.2", "abc", "1e400", "infinity", "nan(1)", "1 5"};
    for (const char* text : bad) EXPECT_THROW(StrToFloat(text), EConvertError) << text;
}

TEST(StrToBool, NumbersAreTrueWhenNonzeroElseTheWords) {
    // "0.0" and "0.5" show that the number's value decides, not a comparison with the text "0".
    const std::pair<const char*, bool> good[] = {
        {"1", true},    {"0", false},     {"-1", true},     {"2", true},
        {"0.0", false}, {"0.5", true},    {"true", true},   {"TRUE", true},
        {"True", true}, {"false", false}, {"FaLsE", false}, {" true ", true},
    };
    for (const auto& [text, value] : good) EXPECT_EQ(StrToBool(text), value) << text;
    for (const char* text : {"", "yes", "t", "truex", "no"})
        EXPECT_THROW(StrToBool(text), EConvertError) << text;
}

TEST(TextHelpers, CaseAndFormatting) {
    EXPECT_TRUE(SameText("Size", "sIZE"));
    EXPECT_FALSE(SameText("Size", "Sizes"));
    EXPECT_FALSE(SameText("[", "{"));  // letters only: '[' is not the upper case of '{'
    // These two bytes differ by 0x20, just like the two cases of an ASCII letter, yet bytes above
    // 0x7F must not be folded.
    EXPECT_FALSE(SameText("\xC4", "\xE4"));
    EXPECT_EQ(UpperCase("abc-Z\xE4"), "ABC-Z\xE4");
    EXPECT_EQ(LowerCase("ABC-z"), "abc-z");
    EXPECT_EQ(Trim("  a b \r\n"), "a b");
    EXPECT_EQ(IntToStr(-2147483648LL), "-2147483648");
    EXPECT_EQ(Format("Key [%s] not found", "k"), "Key [k] not found");
    // A long argument must come through whole, not cut to some fixed length.
    EXPECT_EQ(Format("%s", std::string(5000, 'x').c_str()).size(), 5000u);
    EXPECT_EQ(TimeSeparator(), ':');
}

}  // namespace
}  // namespace vlx
