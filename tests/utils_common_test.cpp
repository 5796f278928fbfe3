// RC4, URL encoding, text splitting, the string functions and the variant
// byte arrays of the common module.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "xmlrpc/XmlRpcUtils.h"

namespace vlx {
namespace {

// Gives two lower-case digits per byte, high half first: 0xB2 becomes "b2". The casts matter
// because char may be signed, and a byte from 0x80 up would then give a negative index.
std::string ToHex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

// Builds the bytes 01, 02, 03 and so on up to n, so n = 5 gives 01 02 03 04 05. Counting starts at
// 1 to match the published keys.
std::string KeyOfLength(int n) {
    std::string key;
    for (int i = 1; i <= n; ++i) key += static_cast<char>(i);
    return key;
}

// The published keystreams for the keys 01 02 03 ... of each length
// (RFC 6229), at byte offsets 0, 16, 240, 256, 4080 and 4096.
struct Rc4Vector {
    int KeyLength;
    // Number of keystream bytes that come before the 16 listed ones.
    size_t Offset;
    // Sixteen bytes as 32 lower-case hex digits, the form ToHex writes.
    const char* Keystream;
};
const Rc4Vector kRc4Vectors[] = {
    {5, 0, "b2396305f03dc027ccc3524a0a1118a8"},     {5, 16, "6982944f18fc82d589c403a47a0d0919"},
    {5, 240, "28cb1132c96ce286421dcaadb8b69eae"},   {5, 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
    {5, 4080, "068326a2118416d21f9d04b2cd1ca050"},  {5, 4096, "ff25b58995996707e51fbdf08b34d875"},
    {7, 0, "293f02d47f37c9b633f2af5285feb46b"},     {7, 16, "e620f1390d19bd84e2e0fd752031afc1"},
    {7, 240, "914f02531c9218810df60f67e338154c"},   {7, 256, "d0fdb583073ce85ab83917740ec011d5"},
    {7, 4080, "f3172ceffc3b3d997c85ccd5af1a950c"},  {7, 4096, "e74b0b9731227fd37c0ec08a47ddd8b8"},
    {8, 0, "97ab8a1bf0afb96132f2f67258da15a8"},     {8, 16, "8263efdb45c4a18684ef87e6b19e5b09"},
    {8, 240, "9636ebc9841926f4f7d1f362bddf6e18"},   {8, 256, "d0a990ff2c05fef5b90373c9ff4b870a"},
    {8, 4080, "d5fa5a3469d29aaaf83d23589db8c85b"},  {8, 4096, "3fb46e2c8f0f068edce8cdcd7dfc5862"},
    {10, 0, "ede3b04643e586cc907dc21851709902"},    {10, 16, "03516ba78f413beb223aa5d4d2df6711"},
    {10, 240, "3cfd6cb58ee0fdde640176ad0000044d"},  {10, 256, "48532b21fb6079c9114c0ffd9c04a1ad"},
    {10, 4080, "1f135ed14ce60a91369d2322bef25e3c"}, {10, 4096, "08b6be45124a43e2eb77953f84dc8553"},
    {16, 0, "9ac7cc9a609d1ef7b2932899cde41b97"},    {16, 16, "5248c4959014126a6e8a84f11d1a9e1c"},
    {16, 240, "065902e4b620f6cc36c8589f66432f2b"},  {16, 256, "d39d566bc6bce3010768151549f3873f"},
    {16, 4080, "ff38265c1642c1abe8d3c2fe5e572bf8"}, {16, 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
    {24, 0, "0595e57fe5f0bb3c706edac8a4b2db11"},    {24, 16, "dfde31344a1af769c74f070aee9e2326"},
    {24, 240, "b06b9b1e195d13d8f4a7995c4553ac05"},  {24, 256, "6bd2378ec341c9a42f37ba79f88a32ff"},
    {24, 4080, "29a0b8aed54a132324c62e423f54b4c8"}, {24, 4096, "3cb0f3b5020a98b82af9fe154484a168"},
    {32, 0, "eaa6bd25880bf93d3f5d1e4ca2611d91"},    {32, 16, "cfa45c9f7e714b54bdfa80027cb14380"},
    {32, 240, "114ae344ded71b35f2e60febad727fd8"},  {32, 256, "02e1e7056b0f623900496422943e97b6"},
    {32, 4080, "a13a7c79c7e119b5ab0296ab28c300b9"}, {32, 4096, "f3e4c0a2e02d1d01f7f0a74618af2b48"},
};

// RC4 combines the data with its keystream by exclusive or, so zero bytes come out as the
// keystream itself.
TEST(Rc4, EncryptingZerosGivesThePublishedKeystream) {
    for (const Rc4Vector& v : kRc4Vectors) {
        SCOPED_TRACE(testing::Message() << "key length " << v.KeyLength << " offset " << v.Offset);
        TRC4 rc4(KeyOfLength(v.KeyLength));
        // The cipher has no way here to jump ahead, so everything up to the offset is encrypted as
        // well. For offset 4096 that is 4112 zeros, of which substr keeps the last 16 bytes.
        const std::string keystream = rc4.EncryptString(std::string(v.Offset + 16, '\0'));
        EXPECT_EQ(ToHex(keystream.substr(v.Offset)), v.Keystream);
    }
}

// One object serves several calls, and each must give the result of a fresh one. If the key
// schedule carried on from the previous call, the second encryption would differ from the first
// and the decryption would fail.
TEST(Rc4, EveryOperationStartsAgainAtTheBeginningOfTheKeystream) {
    TRC4 rc4("Key");
    const std::string plain = "Plaintext, with some length to it";
    const std::string once = rc4.EncryptString(plain);
    EXPECT_EQ(rc4.EncryptString(plain), once);
    EXPECT_EQ(rc4.DecryptString(once), plain);
    EXPECT_EQ(rc4.DecryptString(once), plain);
    // The well-known short vector for the key "Key".
    EXPECT_EQ(ToHex(TRC4("Key").EncryptString("Plaintext")), "bbf316e8d940af0ad3");

    TMemoryStream in, out;
    in.WriteBuffer(plain.data(), static_cast<int64_t>(plain.size()));
    in.SetPosition(5);  // positions are not used
    rc4.EncryptStream(in, out);
    EXPECT_EQ(out.View(), once);
    // The same stream is source and target, so the ciphertext has to be read before the target is
    // emptied or overwritten.
    rc4.DecryptStream(out, out);  // in place
    EXPECT_EQ(out.View(), plain);
}

TEST(Rc4, EncryptingAnEmptyStreamLeavesTheOutputEmpty) {
    TRC4 rc4("k");
    TMemoryStream in, out;
    // Old content makes the check meaningful: the size can be 0 afterwards only if the output is
    // replaced and not appended to.
    out.WriteBuffer("old", 3);
    rc4.EncryptStream(in, out);
    EXPECT_EQ(out.GetSize(), 0);
}

TEST(Rc4, KeyLengthsOutside1To256AreRefused) {
    // Both ends of the allowed range must work for a full round trip, and their direct neighbours
    // 0 and 257 must be refused.
    for (const int n : {1, 256}) {
        TRC4 rc4(std::string(static_cast<size_t>(n), 'k'));
        EXPECT_EQ(rc4.DecryptString(rc4.EncryptString("abc")), "abc") << n;
    }
    for (const int n : {0, 257}) {
        try {
            TRC4 rc4(std::string(static_cast<size_t>(n), 'k'));
            ADD_FAILURE() << "key length " << n << " accepted";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "RC4: Invalid key length");
        }
    }
    // A refused key leaves the state as it was.
    TRC4Data data;
    RC4Init(data, "abc", 3);
    // The copy is taken after a successful setup, so the comparison below shows that a refused
    // empty key did not disturb a schedule already in use.
    const TRC4Data before = data;
    EXPECT_THROW(RC4Init(data, "", 0), Exception);
    EXPECT_EQ(std::memcmp(&before, &data, sizeof data), 0);
}

// Key is the working table that encryption changes, and OrgKey the copy taken at setup from which
// a reset restores it. The two are equal after setup and after a reset, and differ once data has
// been processed.
TEST(Rc4, ResetRestoresAndBurnOverwritesTheKeySchedule) {
    TRC4Data data;
    RC4Init(data, "secret", 6);
    EXPECT_EQ(std::memcmp(data.Key, data.OrgKey, 256), 0);
    char buffer[8] = {};
    // Encrypts in place. The output is not looked at; the call is made for the swaps it leaves in
    // Key.
    RC4Crypt(data, buffer, buffer, sizeof buffer);
    EXPECT_NE(std::memcmp(data.Key, data.OrgKey, 256), 0);
    RC4Reset(data);
    EXPECT_EQ(std::memcmp(data.Key, data.OrgKey, 256), 0);
    // Both tables must be overwritten, because OrgKey alone would be enough to rebuild the working
    // one.
    RC4Burn(data);
    for (const uint8_t b : data.Key) ASSERT_EQ(b, 0xFF);
    for (const uint8_t b : data.OrgKey) ASSERT_EQ(b, 0xFF);
}

// A space becomes "+", yet a "+" in the input is kept as it is, so " +" gives "++" and the
// encoding cannot be undone without loss. Other bytes outside the kept set become % and two
// upper-case hex digits.
TEST(UrlEncode, KeepsItsCharacterSetAndEncodesTheRest) {
    const struct {
        // A std::string and not a char pointer, so that the row starting with a zero byte keeps
        // its full length of 5.
        std::string In;
        const char* Out;
    } cases[] = {
        {"", ""},
        {" +%=~\xE4", "++%25%3D%7E%E4"},
        {"AZaz09", "AZaz09"},
        {"$-_@.&+!'*\"(),;/#?:", "$-_@.&+!'*\"(),;/#?:"},
        {"a b", "a+b"},
        {std::string("\0\x1F\x7F\x80\xFF", 5), "%00%1F%7F%80%FF"},
        {"<>[]{}|\\^`", "%3C%3E%5B%5D%7B%7D%7C%5C%5E%60"},
    };
    for (const auto& c : cases) EXPECT_EQ(URLEncode(c.In), c.Out) << c.In;
}

// Copies the list into a vector, so that a single comparison covers the count, the order and the
// text of the items.
std::vector<std::string> Items(const TStringList& list) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < list.Count(); ++i) out.push_back(list.Strings(i));
    return out;
}

// With empty fields kept, n separators give n + 1 fields, so "," gives two empty ones and "" gives
// one. Without them, "" gives none. Spaces around a field are part of it and are not trimmed.
TEST(ParseString, SplitsAtTheSeparatorKeepingEmptyFieldsOnRequest) {
    using V = std::vector<std::string>;
    const struct {
        const char* Text;
        bool KeepEmpty;
        V Expected;
    } cases[] = {
        {"a,,b", false, {"a", "b"}},
        {"a,,b", true, {"a", "", "b"}},
        {"a,b,", true, {"a", "b", ""}},
        {"a,b,", false, {"a", "b"}},
        {"", false, {}},
        {"", true, {""}},
        {",", true, {"", ""}},
        {"abc", false, {"abc"}},
        {" a , b ", false, {" a ", " b "}},
    };
    for (const auto& c : cases) {
        TStringList list;
        // The last argument clears the list first; the return value is the number of fields added.
        EXPECT_EQ(ParseString(c.Text, ',', list, c.KeepEmpty, true),
                  static_cast<int32_t>(c.Expected.size()))
            << c.Text;
        EXPECT_EQ(Items(list), c.Expected) << c.Text << " keepEmpty " << c.KeepEmpty;
    }
}

TEST(ParseString, AppendsUnlessAskedToClearAndCountsOnlyWhatItAdded) {
    TStringList list;
    list.Add("x");
    // The list holds three items afterwards, but the result is 2, as "x" was there before the
    // call.
    EXPECT_EQ(ParseString("a;b", ';', list, false, false), 2);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"x", "a", "b"}));
    EXPECT_EQ(ParseString("c", ';', list, false, true), 1);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"c"}));
}

// Three separators with empty fields kept make four fields. Reading from the current position
// would find nothing, since the write left it at the end.
TEST(ParseStream, SplitsTheWholeStreamWhateverItsPosition) {
    TMemoryStream stream;
    stream.WriteBuffer("a|b||c", 6);  // left at its end
    TStringList list;
    EXPECT_EQ(ParseStream(stream, '|', list, true, true), 4);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"a", "b", "", "c"}));
}

TEST(StringFunctions, MidInStrAndReplace) {
    const struct {
        const char* Text;
        // Counts from 1. A start below 1 acts as 1, and a start past the end gives an empty
        // result.
        int32_t Start;
        const char* Expected;
    } mids[] = {{"abcdef", 3, "cdef"},
                {"abcdef", 1, "abcdef"},
                {"abcdef", 0, "abcdef"},
                {"abcdef", -5, "abcdef"},
                {"abcdef", 6, "f"},
                {"abcdef", 7, ""},
                {"", 1, ""}};
    for (const auto& m : mids) EXPECT_EQ(Mid(m.Text, m.Start), m.Expected) << m.Text << m.Start;

    const struct {
        // Where the search begins, counted from 1; a 0 acts as 1.
        int32_t Start;
        const char* Text;
        const char* Sought;
        // The position counts from the beginning of the text and not from Start, and 0 means not
        // found: searching "abcabc" for "abc" from 3 gives 4. An empty sought text is found at
        // Start itself as far as one past the end, so "abc" gives 4 for a start of 4 and 0 for 5.
        int32_t Expected;
    } instrs[] = {
        {3, "abcabc", "abc", 4}, {5, "abcabc", "abc", 0}, {1, "abcabc", "abc", 1},
        {1, "abcabc", "ABC", 0}, {1, "abc", "abcd", 0},   {4, "abc", "", 4},
        {5, "abc", "", 0},       {2, "abc", "", 2},       {1, "", "", 1},
        {1, "", "a", 0},         {0, "abc", "a", 1},      {3, "abc", "c", 3},
        {4, "abc", "c", 0},
    };
    for (const auto& c : instrs)
        EXPECT_EQ(InStr(c.Start, c.Text, c.Sought), c.Expected)
            << c.Start << " " << c.Text << " " << c.Sought;

    // Replacement runs once from left to right and does not search the inserted text again,
    // otherwise "a" to "aa" would not end. Matches do not overlap, so "aaaa" with "aa" to "b"
    // gives "bb". An empty sought text changes nothing, and case matters.
    const struct {
        const char* Text;
        const char* Sought;
        const char* Replacement;
        const char* Expected;
    } replaces[] = {
        {"aaa", "a", "aa", "aaaaaa"},    {"abc", "", "x", "abc"},  {"aaaa", "aa", "b", "bb"},
        {"abcabc", "bc", "", "aa"},      {"abc", "x", "y", "abc"}, {"", "a", "b", ""},
        {"a.b.c", ".", "::", "a::b::c"}, {"xAx", "a", "b", "xAx"},
    };
    for (const auto& r : replaces)
        EXPECT_EQ(Replace(r.Text, r.Sought, r.Replacement), r.Expected)
            << r.Text << " " << r.Sought << " " << r.Replacement;
}

TEST(Variant, StreamAndVariantRoundTrip) {
    TMemoryStream source;
    const std::string bytes("\x00\x01\xFFzz\x80", 6);
    source.WriteBuffer(bytes.data(), 6);
    // The position is moved off the start to show that the whole stream is taken anyway; all six
    // bytes arrive and the position ends at 6.
    source.SetPosition(2);
    const TVariant v = StreamToVariant(source);
    EXPECT_EQ(source.GetPosition(), 6);
    ASSERT_TRUE(v.IsArray());
    EXPECT_EQ(v.LowBound(), 0);
    // The upper bound is inclusive, so six bytes have the bounds 0 to 5.
    EXPECT_EQ(v.HighBound(), 5);

    TMemoryStream target;
    // These 18 bytes are longer than the six to be written, so a write that did not cut the stream
    // would leave a tail behind.
    target.WriteBuffer("longer old content", 18);
    VariantToStream(v, target);
    EXPECT_EQ(target.GetPosition(), 0);
    EXPECT_EQ(target.View(), bytes);

    TMemoryStream empty;
    const TVariant none = StreamToVariant(empty);
    // An array without elements has an upper bound one below its lower bound. It is still an
    // array, so writing it empties the target, whereas the default variant below is refused.
    EXPECT_EQ(none.HighBound(), -1);
    VariantToStream(none, target);
    EXPECT_EQ(target.GetSize(), 0);

    try {
        VariantToStream(TVariant(), target);
        ADD_FAILURE() << "an empty variant was accepted";
    } catch (const EVariantError& e) {
        EXPECT_STREQ(e.what(), "Variant is not an array");
    }
}

}  // namespace
}  // namespace vlx
