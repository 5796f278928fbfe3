// Windows-1252 to and from UTF-8.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/TextCodec.h"

namespace vlx {
namespace {

std::string AllBytes() {
    std::string s;
    for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
    return s;
}

TEST(TextCodec, EncodesEachKindOfByte) {
    struct Row {
        const char* win1252;
        const char* utf8;
    };
    const Row rows[] = {
        {"", ""},
        {"plain <ascii> & \x01\x7F", "plain <ascii> & \x01\x7F"},
        {"Jos\xE9 M\xFCller", "Jos\xC3\xA9 M\xC3\xBCller"},
        {"\xA0\xFF", "\xC2\xA0\xC3\xBF"},
        {"\x80", "\xE2\x82\xAC"},  // euro sign
        {"\x9F", "\xC5\xB8"},      // Y with diaeresis
        {"\x99", "\xE2\x84\xA2"},  // trade mark sign
        {"\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
        {"\xC3\xA9", "\xC3\x83\xC2\xA9"},  // 8-bit text that looks like UTF-8 stays two characters
    };
    for (const Row& r : rows) {
        EXPECT_EQ(Win1252ToUtf8(r.win1252), r.utf8) << r.win1252;
        EXPECT_EQ(Utf8ToWin1252(r.utf8), r.win1252) << r.win1252;
        std::string out = "pre";
        AppendWin1252AsUtf8(out, r.win1252);
        EXPECT_EQ(out, std::string("pre") + r.utf8);
    }
}

TEST(TextCodec, DecodesWhatHasNoByteAndKeepsInvalidBytes) {
    struct Row {
        const char* utf8;
        const char* win1252;
    };
    const Row rows[] = {
        {"\xE4\xB8\xAD", "\xBF"},                  // a character Windows-1252 lacks
        {"a\xF0\x9F\x98\x80z", "a\xBFz"},          // four-byte sequence
        {"\xC2\x80", "\xBF"},                      // U+0080 is not the euro sign
        {"\xC2\x85", "\xBF"},                      // a C1 control with a character in its byte
        {"Jos\xE9", "Jos\xE9"},                    // not UTF-8: taken as it is
        {"\xC0\xAF", "\xC0\xAF"},                  // overlong
        {"\xED\xA0\x80", "\xED\xA0\x80"},          // surrogate
        {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},  // above 10FFFF
        {"\xE2\x82", "\xE2\x82"},                  // cut short
        {"\xE2\x82\xACx\xE2", "\x80x\xE2"},
    };
    for (const Row& r : rows) EXPECT_EQ(Utf8ToWin1252(r.utf8), r.win1252) << r.utf8;
}

TEST(TextCodec, EveryByteSurvivesTheRoundTrip) {
    const std::string all = AllBytes();
    EXPECT_EQ(Utf8ToWin1252(Win1252ToUtf8(all)), all);
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<unsigned char>(b);
        EXPECT_EQ(UnicodeToWin1252(Win1252ToUnicode(byte)), byte) << b;
    }
    // Random texts of every length around the 16-byte blocks of the search.
    std::mt19937 rng(1252);
    for (size_t len = 0; len < 80; ++len) {
        for (int round = 0; round < 20; ++round) {
            std::string s(len, '\0');
            for (char& c : s) {
                const unsigned r = rng();
                c = static_cast<char>(r % 4 == 0 ? (r >> 8) & 0xFF : 'a' + (r >> 8) % 26);
            }
            ASSERT_EQ(Utf8ToWin1252(Win1252ToUtf8(s)), s) << len;
        }
    }
}

TEST(TextCodec, EachDefinedByteHasExactlyOneCodePoint) {
    int reached[256] = {};
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) ++reached[UnicodeToWin1252(cp)];
    for (int b = 0; b < 256; ++b) {
        if (b != 0xBF) {
            EXPECT_EQ(reached[b], 1) << b;
        }
    }
    EXPECT_GT(reached[0xBF], 1);
    EXPECT_EQ(UnicodeToWin1252(0x20AC), 0x80);
    EXPECT_EQ(UnicodeToWin1252(0x0081), 0x81);
    EXPECT_EQ(UnicodeToWin1252(0x009F), 0xBF);
    EXPECT_EQ(UnicodeToWin1252(0x110000), 0xBF);
}

}  // namespace
}  // namespace vlx
