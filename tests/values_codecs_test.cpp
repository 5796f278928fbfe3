// Entity escaping, ISO 8601 date text, empty-value repair and stream text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "platform/Classes.h"
#include "platform/DateUtils.h"
#include "xmlrpc/XmlRpcCommon.h"

namespace vlx {
namespace {

// Five characters are escaped: <, >, &, the double quote and the apostrophe. Other bytes,
// including those above 0x7F, pass through unchanged. An existing "&amp;" is escaped again, which
// is what lets decoding restore it exactly.
TEST(Entities, EncodeAndDecodeUndoEachOther) {
    const std::pair<const char*, const char*> cases[] = {
        {"a<b & \"c\" 'd'", "a&lt;b &amp; &quot;c&quot; &apos;d&apos;"},
        {"&amp;", "&amp;amp;"},
        {"", ""},
        {"plain text", "plain text"},
        {"<<>>", "&lt;&lt;&gt;&gt;"},
        {"\xE4\xF6\xFC", "\xE4\xF6\xFC"},
    };
    for (const auto& [plain, escaped] : cases) {
        EXPECT_EQ(EncodeEntities(plain), escaped);
        EXPECT_EQ(DecodeEntities(escaped), plain);
    }
    std::string s;
    // Covers each byte value once, zero included, and then adds text that already looks like
    // entities, complete or cut short.
    for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
    s += "&lt;&amp;&#60;&quot";
    EXPECT_EQ(DecodeEntities(EncodeEntities(s)), s);
    std::string out = "x";
    // The existing "x" has to stay, as this form adds to the string it is given.
    EncodeEntitiesAppend(out, "<");
    EXPECT_EQ(out, "x&lt;");
}

// Decoding is one pass that does not look again at its own output, so "&amp;lt;" stops at "&lt;".
// Numeric references, other names, other case and a missing semicolon are left as they are. In
// "a&&lt;b" the first & stands for itself and the entity after it is still decoded.
TEST(Entities, DecodeUndoesExactlyOneLevelAndNothingElse) {
    const std::pair<const char*, const char*> cases[] = {
        {"&amp;amp;", "&amp;"}, {"&amp;lt;", "&lt;"},         {"&#60;", "&#60;"}, {"&LT;", "&LT;"},
        {"&Amp;", "&Amp;"},     {"&nbsp;", "&nbsp;"},         {"&lt", "&lt"},     {"&", "&"},
        {"a&&lt;b", "a&<b"},    {"&quot;&apos;&gt;", "\"'>"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(DecodeEntities(in), out) << in;
}

// A date is a count of days from 1899-12-30 with the time of day as its fraction. The value is
// rounded to a millisecond first and the milliseconds are then dropped: 14:08:55.999 stays at
// second 55, while 0.9 ms after 23:59:59.999 rounds up to midnight of the next day.
TEST(DateTimeToISO, WritesSeventeenCharactersRoundedToTheMillisecond) {
    const TDateTime day = EncodeDate(1998, 7, 17);
    const std::pair<TDateTime, const char*> cases[] = {
        {0, "18991230T00:00:00"},
        {0.5, "18991230T12:00:00"},
        {day + EncodeTime(14, 8, 55, 0), "19980717T14:08:55"},
        {day + EncodeTime(14, 8, 55, 999), "19980717T14:08:55"},
        {day + EncodeTime(23, 59, 59, 999) + 0.9 / 86400000, "19980718T00:00:00"},
        {EncodeDate(1, 1, 1), "00010101T00:00:00"},
        {EncodeDate(9999, 12, 31) + EncodeTime(23, 59, 59, 0), "99991231T23:59:59"},
        {-1.25, "18991229T06:00:00"},
        {CombineDateTime(EncodeDate(1066, 10, 14), EncodeTime(9, 30, 5, 0)), "10661014T09:30:05"},
    };
    // For a negative value the whole part counts the days back and the fraction still counts
    // forward from midnight. So -1.25 is one day back, 1899-12-29, at 0.25 of a day, 06:00.
    for (const auto& [value, text] : cases) EXPECT_EQ(DateTimeToISO(value), text) << value;
    // Values outside the years 1 to 9999 are held at the nearest end of that range, and a NaN is
    // written as day zero, so the text keeps its 17 characters.
    EXPECT_EQ(DateTimeToISO(1e300), "99991231T23:59:59");
    EXPECT_EQ(DateTimeToISO(-1e300), "00010101T00:00:00");
    EXPECT_EQ(DateTimeToISO(std::nan("")), "18991230T00:00:00");
}

// The forms peers write: ours and Python's, aXMLRPC's basic time, the npm
// peers' extended form with milliseconds and Z, and the other ISO 8601
// combinations; a time zone leaves the clock time as written.
TEST(IsoToDateTime, ReadsTheIso8601FormsThatPeersWrite) {
    const TDateTime expected = EncodeDate(1998, 7, 17) + EncodeTime(14, 8, 55, 0);
    for (const char* text :
         {"19980717T14:08:55", "19980717T140855", "1998-07-17T14:08:55", "1998-07-17T140855",
          "19980717T14:08:55Z", "1998-07-17T14:08:55.000Z", "19980717T140855+02:00",
          "19980717T14:08:55-0530", "19980717T14:08:55+01", "19980717T14:08:55.0",
          " \r\n19980717T14:08:55\r\n ", "19980717T14:08:55 "}) {
        // The comparison allows a few units in the last place, because the fraction of a day for
        // this time has no exact binary form.
        EXPECT_DOUBLE_EQ(IsoToDateTime(text), expected) << text;
    }
    // The fraction is kept to the millisecond; further digits are dropped.
    const struct {
        const char* Text;
        // The digits are read as a decimal fraction, so "5" means 500 and "07" means 70. Extra
        // digits are cut and not rounded: ".9999" gives 999, unlike DateTimeToISO, which rounds.
        int32_t MSec;
    } fractions[] = {
        {"19980717T14:08:55.750", 750},  {"1998-07-17T14:08:55,5Z", 500},
        {"19980717T14:08:55.07", 70},    {"19980717T14:08:55.123999+01:00", 123},
        {"19980717T14:08:55.9999", 999},
    };
    for (const auto& f : fractions)
        EXPECT_DOUBLE_EQ(IsoToDateTime(f.Text),
                         EncodeDate(1998, 7, 17) + EncodeTime(14, 8, 55, f.MSec))
            << f.Text;
    EXPECT_EQ(IsoToDateTime("18991230T00:00:00"), 0);
    EXPECT_EQ(IsoToDateTime("00010101T00:00:00"), EncodeDate(1, 1, 1));
    EXPECT_EQ(IsoToDateTime("9999-12-31T23:59:59.999"),
              EncodeDate(9999, 12, 31) + EncodeTime(23, 59, 59, 999));
    // A date before 1899-12-30 reads back as the same day and time.
    EXPECT_EQ(DateTimeToISO(IsoToDateTime("18991229T06:00:00")), "18991229T06:00:00");
    // Checks the number as well as the text, since the same mistake in both directions would
    // cancel out in the round trip above.
    EXPECT_EQ(IsoToDateTime("18991229T06:00:00"), -1.25);
}

TEST(IsoToDateTime, RaisesAConversionErrorForEveryOtherText) {
    // Dashes must be used at both places in the date or at neither, and colons likewise in the
    // time. The ranges are strict too: hour 24, second 60, year 0 and 29 February 1900, which was
    // not a leap year, are refused. T and Z must be capitals, and a zone needs two-digit hours,
    // with minutes either complete or absent.
    const char* bad[] = {
        "",
        "1998",
        "19980717T14:08:5",
        "19980717",
        "19980717T",
        "19980717T14:08",
        "19980717T1408",
        "10101T00:00:00",  // year 1 unpadded, as some peers write it
        "1998-0717T14:08:55",
        "199807-17T14:08:55",
        "19980717T14:0855",
        "19980717T1408:55",
        "19980717 14:08:55",
        "19980717t14:08:55",
        "19980717T14.08.55",
        "19980717T14:08:55.",
        "19980717T14:08:55.x",
        "19980717T14:08:55Zjunk",
        "19980717T14:08:55+",
        "19980717T14:08:55+2",
        "19980717T14:08:55+02:",
        "19980717T14:08:55+02:0",
        "19980717T14:08:55+020",
        "19980717T14:08:55+24:00",
        "19980717T14:08:55+02:60",
        "19980717T14:08:55z",
        "1998 717T14:08:55",
        "+9980717T14:08:55",
        "19981317T00:00:00",
        "19980230T00:00:00",
        "19980717T24:00:00",
        "19980717T14:60:00",
        "19980717T14:08:60",
        "00000717T14:08:55",
        "19980017T14:08:55",
        "19980700T14:08:55",
        "1998O717T14:08:55",
        "19980717TAB:08:55",
        "19980717T14:08:5x",
        "x9980717T14:08:55",
        "19980717T-1:08:55",
        "        T  :  :  ",
        "19000229T00:00:00",
    };
    for (const char* text : bad) {
        EXPECT_THROW(IsoToDateTime(text), EConvertError) << text;
    }
    // The form is checked first, then the date, the time and the zone: the
    // first failing step names the problem, and the message quotes the text.
    const std::pair<const char*, const char*> first[] = {
        {"19981317T00:00:00", "the date is out of range"},
        {"x99807x7T14:08:55", "it is not of the form 19980717T14:08:55"},
        {"19980230T24:60:00", "the date is out of range"},
        {"19980717T24:00:60", "the time is out of range"},
        {"19980717T14:08:55+24:00", "the time zone is out of range"},
        {"1998-07-17T14:08:55.000ZZ", "it is not of the form"},
    };
    for (const auto& [text, problem] : first) {
        try {
            IsoToDateTime(text);
            ADD_FAILURE() << text;
        } catch (const EConvertError& e) {
            const std::string m = e.what();
            EXPECT_NE(m.find(problem), std::string::npos) << m;
            EXPECT_NE(m.find(text), std::string::npos) << m;
        }
    }
    // The error is also the platform's general exception.
    EXPECT_THROW(IsoToDateTime("x"), Exception);
}

TEST(IsoToDateTime, NeverReadsPastTheText) {
    // Every prefix of a valid text, placed at the very end of an exactly sized
    // heap block (so a sanitizer build sees any read beyond it).
    const std::string valid = "19980717T14:08:55";
    for (size_t n = 0; n <= valid.size(); ++n) {
        // An empty prefix still gets one byte, so the block has room beyond the text in that one
        // case.
        std::unique_ptr<char[]> block(new char[n ? n : 1]);
        std::memcpy(block.get(), valid.data(), n);
        // The view carries its length and no terminating zero follows it, so the parser has to
        // stop by size.
        const std::string_view text(block.get(), n);
        // The full form has 17 characters, and any shorter prefix lacks at least one digit of the
        // seconds.
        if (n < 17) {
            EXPECT_THROW(IsoToDateTime(text), EConvertError) << n;
        } else {
            EXPECT_NO_THROW(IsoToDateTime(text));
        }
    }
}

// A value or string element counts as empty when it holds nothing, exactly one space, or </nil> or
// </null> in any case. It is rewritten with lower-case tags around [NULL]. Two spaces, a
// self-closing tag and an unfinished closing tag leave the text as it was, and in a nested pair
// just the inner element changes.
TEST(FixEmptyString, RewritesOnlyTheListedEmptyForms) {
    const std::pair<const char*, const char*> cases[] = {
        {"<VALUE></VALUE>", "<value>[NULL]</value>"},
        {"<value><string></string></value>", "<value><string>[NULL]</string></value>"},
        {"<String></NIL></String>", "<string>[NULL]</string>"},
        {"<string></null></string>", "<string>[NULL]</string>"},
        {"<string> </string>", "<string>[NULL]</string>"},
        {"<value></nil></value><value></NULL></value>",
         "<value>[NULL]</value><value>[NULL]</value>"},
        {"<value> </value>", "<value>[NULL]</value>"},
        {"<string>  </string>", "<string>  </string>"},
        {"<string/>", "<string/>"},
        {"<value><string/></value>", "<value><string/></value>"},
        {"", ""},
        {"<name>x</name><value></value>", "<name>x</name><value>[NULL]</value>"},
        {"<<value></value>", "<<value>[NULL]</value>"},
        {"<value></value", "<value></value"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(FixEmptyString(in), out) << in;
}

TEST(StreamText, WholeContentFromTheStartAndWritesAtThePosition) {
    TMemoryStream s;
    StringToStream("hello world", s);
    EXPECT_EQ(s.GetPosition(), 11);
    EXPECT_EQ(StreamToString(s), "hello world");  // position at the end: still everything
    EXPECT_EQ(s.GetPosition(), 11);
    s.SetPosition(6);
    EXPECT_EQ(StreamToString(s), "hello world");
    // Set again because the previous read may have moved it; the test does not fix where a read
    // from the middle leaves the position.
    s.SetPosition(6);
    // Overwrites one byte in place: the "w" at offset 6 becomes "W", the position moves to 7 and
    // the rest of the text stays.
    StringToStream("W", s);
    EXPECT_EQ(s.GetPosition(), 7);
    EXPECT_EQ(s.View(), "hello World");
    // Writing nothing must neither move the position nor cut the stream there.
    StringToStream("", s);
    EXPECT_EQ(s.GetPosition(), 7);
    EXPECT_EQ(s.GetSize(), 11);
    TMemoryStream empty;
    EXPECT_EQ(StreamToString(empty), "");
    // The explicit length of 3 carries the zero byte into the string; without it the text would
    // end after "a".
    StringToStream(std::string("a\0b", 3), empty);
    EXPECT_EQ(StreamToString(empty), std::string("a\0b", 3));
}

}  // namespace
}  // namespace vlx
