// Text conversions: integer, decimal and boolean text, and the general
// floating-point text that every double value of a document is written with.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/SysUtils.h"

namespace vlx {
namespace {

struct FloatCase {
    double value;
    const char* text;
};

TEST(FloatToStr, GeneralTextWithFifteenDigits) {
    const double inf = std::numeric_limits<double>::infinity();
    const FloatCase cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {-1.0, "-1"},
        {0.5, "0.5"},
        {1.0 / 3.0, "0.333333333333333"},
        {2.0 / 3.0, "0.666666666666667"},
        {-2.0 / 3.0, "-0.666666666666667"},
        {123.456, "123.456"},
        {1e15 - 1, "999999999999999"},
        {1e15, "1E15"},
        {1e16, "1E16"},
        {123456789012345678.0, "1.23456789012346E17"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1E-6"},
        {1.5e-7, "1.5E-7"},
        {-1.5e-6, "-1.5E-6"},
        {1e20, "1E20"},
        {1e300, "1E300"},
        {5e-324, "4.94065645841247E-324"},
        {std::numeric_limits<double>::max(), "1.79769313486232E308"},
        {100.0, "100"},
        {1234567.125, "1234567.125"},
        {0.1 + 0.2, "0.3"},
        {999999999999999.4, "999999999999999"},
        {999999999999999.9, "1E15"},  // rounds up to sixteen integer digits
        {0.0000099999999999999999, "0.00001"},
        {inf, "INF"},
        {-inf, "-INF"},
        {std::nan(""), "NAN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FloatToStr(c.value), c.text) << "value " << c.value;
        std::string appended = "x";
        AppendFloat(appended, c.value);
        EXPECT_EQ(appended, std::string("x") + c.text);
    }
}

TEST(FloatToStr, ReadsBackToTheSameFifteenDigitValue) {
    const double values[] = {1.0 / 3.0, 123.456, 1e15, 1.5e-7, 5e-324, -2.5e100, 0.00001};
    for (double v : values) {
        const double back = StrToFloat(FloatToStr(v));
        EXPECT_EQ(FloatToStr(back), FloatToStr(v));
        EXPECT_NEAR(back, v, std::fabs(v) * 1e-14);
    }
    EXPECT_TRUE(std::isnan(StrToFloat(FloatToStr(std::nan("")))));
    EXPECT_EQ(StrToFloat(FloatToStr(-std::numeric_limits<double>::infinity())),
              -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::signbit(StrToFloat(FloatToStr(-0.0))));
}

TEST(StrToInt, AcceptsBlanksSignAndDigitsWithinThirtyTwoBits) {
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
        int32_t v = 123;
        EXPECT_FALSE(TryStrToInt(text, v)) << text;
        EXPECT_EQ(v, 123);
        EXPECT_THROW(StrToInt(text), EConvertError) << text;
    }
    try {
        StrToInt("x1");
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'x1' is not a valid integer value");
    }
}

TEST(StrToFloat, ReadsDecimalTextWithTheProcessSeparator) {
    ASSERT_EQ(DecimalSeparator(), '.');
    const std::pair<const char*, double> good[] = {
        {"0", 0},        {"1.5", 1.5},     {"-1.5", -1.5},  {"+2", 2},
        {".5", 0.5},     {"5.", 5},        {"1E3", 1000},   {"1e-3", 0.001},
        {"2.5E+2", 250}, {" 3.25 ", 3.25}, {"1e-400", 0.0}, {"4.94065645841247E-324", 5e-324},
    };
    for (const auto& [text, value] : good) EXPECT_EQ(StrToFloat(text), value) << text;
    EXPECT_EQ(StrToFloat("inf"), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(StrToFloat("NaN")));

    const char* bad[] = {"",      ".",   "e5",    "1e",       "1e+",    "1,5", "0x1p3",
                         "1.5.2", "abc", "1e400", "infinity", "nan(1)", "1 5"};
    for (const char* text : bad) EXPECT_THROW(StrToFloat(text), EConvertError) << text;
}

TEST(StrToBool, NumbersAreTrueWhenNonzeroElseTheWords) {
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
    EXPECT_FALSE(SameText("\xC4", "\xE4"));
    EXPECT_EQ(UpperCase("abc-Z\xE4"), "ABC-Z\xE4");
    EXPECT_EQ(LowerCase("ABC-z"), "abc-z");
    EXPECT_EQ(Trim("  a b \r\n"), "a b");
    EXPECT_EQ(IntToStr(-2147483648LL), "-2147483648");
    EXPECT_EQ(Format("Key [%s] not found", "k"), "Key [k] not found");
    EXPECT_EQ(Format("%s", std::string(5000, 'x').c_str()).size(), 5000u);
    EXPECT_EQ(TimeSeparator(), ':');
}

}  // namespace
}  // namespace vlx
