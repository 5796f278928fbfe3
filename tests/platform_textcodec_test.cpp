// Windows-1252 to and from UTF-8.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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

// What the appenders must give, byte by byte: the code point of each byte
// in UTF-8, with (for XML) a zero byte and (for markup) & < > " ' as
// references.
std::string Expected(std::string_view text, bool xml, bool markup) {
    std::string out;
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        const char* entity = nullptr;
        if (xml && b == 0) entity = "&#0;";
        if (markup && b == '&') entity = "&amp;";
        if (markup && b == '<') entity = "&lt;";
        if (markup && b == '>') entity = "&gt;";
        if (markup && b == '"') entity = "&quot;";
        if (markup && b == '\'') entity = "&apos;";
        if (entity) {
            out += entity;
            continue;
        }
        const uint32_t cp = Win1252ToUnicode(b);
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Texts of every length around the 16-byte blocks and the pieces the room
// is made for, with changed bytes from none to all, appended to strings
// with and without spare capacity.
TEST(TextCodec, AppendersMatchTheByteByByteForms) {
    std::mt19937 rng(20);
    const char specials[] = {'\0', '&', '<', '>', '"', '\'', '\x80', '\x99', '\xE9', '\xFF'};
    std::vector<size_t> lengths;
    for (size_t len = 0; len <= 160; ++len) lengths.push_back(len);
    for (const size_t len : {200, 257, 300, 1000, 5000}) lengths.push_back(len);
    const unsigned densities[] = {0, 1, 5, 50, 100};  // percent of bytes changed
    for (const size_t len : lengths) {
        for (const unsigned density : densities) {
            for (int round = 0; round < 4; ++round) {
                std::string text(len, '\0');
                for (char& c : text) {
                    const unsigned r = rng();
                    c = r % 100 < density ? specials[(r >> 8) % sizeof specials]
                                          : static_cast<char>(' ' + (r >> 8) % 95);
                }
                const std::string where = "length " + std::to_string(len) + ", " +
                                          std::to_string(density) + "%, round " +
                                          std::to_string(round);
                std::string out = "pre";
                if (round % 2 == 1) out.reserve(4 * len + 100);
                AppendWin1252AsUtf8(out, text);
                ASSERT_EQ(out, "pre" + Expected(text, false, false)) << where;
                out = "pre";
                if (round % 2 == 1) out.shrink_to_fit();
                AppendWin1252AsXmlUtf8(out, text);
                ASSERT_EQ(out, "pre" + Expected(text, true, false)) << where;
                out = "pre";
                AppendWin1252AsXmlUtf8(out, "<string>", text, "</string>");
                ASSERT_EQ(out, "pre<string>" + Expected(text, true, false) + "</string>") << where;
                out = "pre";
                AppendWin1252AsEscapedXmlUtf8(out, "<name>", text, "</name>\r\n");
                ASSERT_EQ(out, "pre<name>" + Expected(text, true, true) + "</name>\r\n") << where;
            }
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
