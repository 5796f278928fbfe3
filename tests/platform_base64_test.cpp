// The base64 codec: line layout, padding, and decoding that skips everything
// outside the alphabet.
#include <gtest/gtest.h>

#include <string>

#include "platform/Base64.h"

namespace vlx {
namespace {

// Checks the base64 encoder, decoder and alphabet filter against fixed texts and against one
// another. Known pairs fix the exact output, then inputs of chosen lengths go through the wrapped
// and the flat layout and back. The filter is tied to the decoder: text reduced by it must decode
// as the original does. Input for the length tests comes from a repeatable pattern; 131 is odd, so
// 256 bytes in a row hold all 256 values, zero and those above 0x7F included.
std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return s;
}

TEST(Base64Encode, KnownTextsWithPadding) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFF\xFE\xFD", "//79"},
    };
    // The longest result here has 8 characters, too short for a line break, so both layouts must
    // give the same text.
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(Base64Encode(in, true), out);
        EXPECT_EQ(Base64Encode(in, false), out);
    }
}

TEST(Base64Encode, LinesOfSeventySixCharactersSeparatedByCrLf) {
    struct Case {
        size_t bytes;
        std::vector<size_t> lines;  // characters per line
    };
    // 57 bytes make 19 groups of 4 characters, which is exactly one line of 76; byte 58 starts a
    // second line with one padded group.
    const Case cases[] = {
        {1, {4}},        {56, {76}},         {57, {76}},          {58, {76, 4}},
        {114, {76, 76}}, {115, {76, 76, 4}}, {171, {76, 76, 76}}, {172, {76, 76, 76, 4}},
    };
    for (const auto& c : cases) {
        const std::string in = Bytes(c.bytes);
        const std::string text = Base64Encode(in, true);
        // The predicted size counts the breaks too: 58 bytes give 76 + 2 + 4 = 82.
        EXPECT_EQ(text.size(), Base64EncodedSize(c.bytes, true));
        std::vector<size_t> lines;
        size_t start = 0;
        for (;;) {
            const size_t crlf = text.find("\r\n", start);
            // The last line runs to the end of the text. A break at the very end would add a line
            // of length 0 here and fail the comparison.
            lines.push_back((crlf == std::string::npos ? text.size() : crlf) - start);
            if (crlf == std::string::npos) break;
            start = crlf + 2;
        }
        EXPECT_EQ(lines, c.lines) << c.bytes << " bytes";
        // The search starts at the last character, so it looks at that one only. The smallest case
        // has 1 byte, so size() - 1 cannot wrap around.
        EXPECT_EQ(text.find('\n', text.size() - 1), std::string::npos)
            << "no break after the last line";
        const std::string flat = Base64Encode(in, false);
        EXPECT_EQ(flat.find('\r'), std::string::npos);
        // Rounds up to whole groups of three: 58 bytes give 60 / 3 * 4 = 80 characters.
        EXPECT_EQ(flat.size(), (c.bytes + 2) / 3 * 4);
        std::string noBreaks = text;
        std::erase(noBreaks, '\r');
        std::erase(noBreaks, '\n');
        EXPECT_EQ(noBreaks, flat);
    }
    EXPECT_EQ(Base64EncodedSize(0, true), 0u);
}

TEST(Base64Encode, AppendKeepsWhatWasThere) {
    std::string out = "<b>";
    Base64EncodeAppend(out, "foobar", true);
    EXPECT_EQ(out, "<b>Zm9vYmFy");
}

TEST(Base64Decode, RoundTripsEveryLengthAndBothLayouts) {
    const std::string all = Bytes(700);
    // Covers the three possible remainders modulo 3 and, at 700 bytes, a wrapped text of 13 lines.
    for (size_t n = 0; n <= all.size(); ++n) {
        const std::string in = all.substr(0, n);
        ASSERT_EQ(Base64Decode(Base64Encode(in, true)), in) << n;
        ASSERT_EQ(Base64Decode(Base64Encode(in, false)), in) << n;
    }
}

TEST(Base64Decode, SkipsCharactersOutsideTheAlphabet) {
    // The pairs hold std::string because one text contains a zero byte; its length of 5 is passed
    // explicitly, or the text would end after "Zm".
    const std::pair<std::string, std::string> cases[] = {
        {"Zm9v YmFy", "foobar"},
        {"Zm9v\r\nYmFy\r\n", "foobar"},
        {"  Z m 9 v\tY\nmFy      ", "foobar"},
        {"Zm9vYmE=      ", "fooba"},
        {"*Zm9vYg==*", "foob"},
        {std::string("Zm\0"
                     "9v",
                     5),
         "foo"},
        {"\xC3\xA4Zm9v\xFF", "foo"},
        {"Zm9vYg", "foob"},  // missing padding
        {"Zm9vY", "foo"},    // a lone trailing character carries no byte
        {"Zm8=Zm9v", "fo"},  // data ends at the first '='
        {"", ""},
        {"\r\n", ""},
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(Base64Decode(text), bytes) << text;
}

TEST(Base64, KeepAlphabetKeepsWhatADecoderReads) {
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\r\n";
    struct Row {
        std::string text;
        std::string kept;
    };
    // The long row surrounds the alphabet with near misses: '@' and '[' sit beside 'A' and 'Z',
    // '`' and '{' beside 'a' and 'z'.
    const Row rows[] = {
        {"", ""},
        {alphabet, alphabet},
        {"aGk=      ", "aGk="},
        {"aG k=\t", "aGk="},
        {"</base64></value><param>", "/base64/valueparam"},
        {std::string(40, 'Q') + "\x80" + std::string(3, 'Q') + "\xFF-.:@[`{~",
         std::string(43, 'Q')},
        {std::string(17, 'A') + '\0' + "B", std::string(17, 'A') + "B"},
    };
    for (const Row& r : rows) {
        std::string buffer;
        EXPECT_EQ(Base64KeepAlphabet(r.text, buffer), r.kept) << r.text;
        EXPECT_EQ(Base64Decode(r.text), Base64Decode(r.kept));
    }
    // A clean text is handed back as it is.
    std::string buffer;
    // Compares addresses, so an equal copy placed in the buffer would fail.
    EXPECT_EQ(Base64KeepAlphabet(alphabet, buffer).data(), alphabet.data());
    // Every byte at every position of a block.
    for (int c = 0; c < 256; ++c) {
        for (size_t at = 0; at < 20; ++at) {
            std::string text(20, 'x');
            text[at] = static_cast<char>(c);
            const bool kept = alphabet.find(static_cast<char>(c)) != std::string::npos && c != 0;
            // 'x' belongs to the alphabet, so only the byte at this position can disappear,
            // leaving 20 or 19 characters.
            std::string expected = text;
            if (!kept) expected.erase(at, 1);
            ASSERT_EQ(Base64KeepAlphabet(text, buffer), expected) << c << " at " << at;
        }
    }
}

}  // namespace
}  // namespace vlx
