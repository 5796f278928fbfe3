// The XML scanner: part kinds, names and content, reference and character-set
// decoding, the lenient handling of malformed text with its offsets, and a
// sweep over every truncation of a document.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/XmlScanner.h"

namespace vlx {
namespace {

// One line per part: a kind letter, the name in parentheses, the content in
// brackets, bytes outside printable ASCII as \xHH.
std::string Show(std::string_view s) {
    std::string out;
    for (const char ch : s) {
        // Where char is signed, E9 would be passed on as a negative int and print as FFFFFFE9.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7F) {
            // An escape such as \xE9 takes four characters and the closing zero, so eight bytes
            // are enough.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out;
}

char KindLetter(TXmlPartType type) {
    // There is no default label, so a compiler that checks enum switches can point out a kind
    // added later. ptNone gives '-', which would show up in the text if Scan ever delivered such a
    // part.
    switch (type) {
        case TXmlPartType::ptXmlProlog:
            return 'X';
        case TXmlPartType::ptComment:
            return '#';
        case TXmlPartType::ptPI:
            return '?';
        case TXmlPartType::ptDtdc:
            return 'D';
        case TXmlPartType::ptStartTag:
            return 'S';
        case TXmlPartType::ptEmptyTag:
            return 'Y';
        case TXmlPartType::ptEndTag:
            return 'E';
        case TXmlPartType::ptContent:
            return 'C';
        case TXmlPartType::ptCData:
            return 'A';
        case TXmlPartType::ptNone:
            break;
    }
    return '-';
}

// Loads, sets Normalize, starts the scan and joins the parts with blanks. The scanner belongs to
// the caller, so that a test can reuse it for another document or ask for its issues and character
// set afterwards.
std::string Parts(TXmlScanner& scanner, std::string_view text, bool normalize = false) {
    scanner.LoadFromBuffer(text);
    // Set on every call, so a reused scanner does not go on with the previous document's setting.
    scanner.Normalize = normalize;
    scanner.StartScan();
    std::string out;
    while (scanner.Scan()) {
        if (!out.empty()) out += ' ';
        out += KindLetter(scanner.CurPartType());
        // Empty names and contents are left out. Attributes of elements are in neither, so <a
        // x="1"> shows as S(a), while the XML declaration shows its attributes as content.
        if (!scanner.CurName().empty()) out += "(" + Show(scanner.CurName()) + ")";
        if (!scanner.CurContent().empty()) out += "[" + Show(scanner.CurContent()) + "]";
    }
    // When Scan returns false, the current part must be reset and not still show the last one
    // delivered.
    EXPECT_EQ(scanner.CurPartType(), TXmlPartType::ptNone);
    return out;
}

std::string Parts(std::string_view text, bool normalize = false) {
    TXmlScanner scanner;
    return Parts(scanner, text, normalize);
}

struct Case {
    const char* text;
    const char* parts;
};

TEST(XmlScanner, DeliversEveryKindOfPartWithNamesAsWritten) {
    // Several rows are about where markup ends. A "/" or ">" in quotes does not count, so <a
    // x="/"> is a start tag and <s a="/"/> an empty one. In the DOCTYPE row, the "]>" inside the
    // quoted value, the comment and the processing instruction are passed over, and only the last
    // one closes the declaration.
    const Case cases[] = {
        {"", ""},
        {"plain", "C[plain]"},
        {"<?xml version=\"1.0\"?><a>x</a>", "X(xml)[version=\"1.0\"] S(a) C[x] E(a)"},
        {"<methodCall>\r\n   <methodName>Add</methodName>\r\n</methodCall>\r\n",
         "S(methodCall) C[\\x0D\\x0A   ] S(methodName) C[Add] E(methodName) C[\\x0D\\x0A] "
         "E(methodCall) C[\\x0D\\x0A]"},
        {"<VaLuE >  a b  </VaLuE >", "S(VaLuE) C[  a b  ] E(VaLuE)"},
        {"<a x=\"1\" y='>/'>t</a>", "S(a) C[t] E(a)"},
        {"<param/><value /><s a=\"/\"/>", "Y(param) Y(value) Y(s)"},
        {"<a x=\"/\">", "S(a)"},
        {"<!-- c > -- --><a/>", "#[ c > -- ] Y(a)"},
        {"<?pi some data?>", "?(pi)[some data]"},
        {"<a><![CDATA[<b>&amp;]]></a>", "S(a) A[<b>&amp;] E(a)"},
        // CDATA gets the character-set conversion but no reference decoding.
        {"<?xml version=\"1.0\"?><![CDATA[\xC3\xA9&amp;\xE9]]>",
         "X(xml)[version=\"1.0\"] A[\\xE9&amp;\\xE9]"},
        {"<!DOCTYPE r [<!ENTITY e \"]>\"> <!-- ]> --> <?p ]>?>]><r/>",
         "D(DOCTYPE)[r [<!ENTITY e \"]>\"> <!-- ]> --> <?p ]>?>]] Y(r)"},
        {"<!DOCTYPE r SYSTEM \"x>y.dtd\"><r/>", "D(DOCTYPE)[r SYSTEM \"x>y.dtd\"] Y(r)"},
        {"<!ELEMENT r ANY>", "D(ELEMENT)[r ANY]"},
        {"<a:b>1</a:b>", "S(a:b) C[1] E(a:b)"},
        // Names of every length end at a blank, "/", ">" or "<".
        {"<dateTime.iso8601>x</dateTime.iso8601 >", "S(dateTime.iso8601) C[x] E(dateTime.iso8601)"},
        {"<a.very.long.element.name\r\nx='1'/><a.very.long.element.name\t/><n\n>",
         "Y(a.very.long.element.name) Y(a.very.long.element.name) S(n)"},
        {"<abcdefghijklmnopqrstuvwxyz<b>", "S(abcdefghijklmnopqrstuvwxyz) S(b)"},
        {"<a\tb='1'\n>", "S(a)"},
        {"</a junk>", "E(a)"},
        // A later "<?xml" is an ordinary processing instruction.
        {"<a/><?xml version=\"1.0\"?>", "Y(a) ?(xml)[version=\"1.0\"]"},
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?><a/>", "X(xml)[version=\"1.0\"] Y(a)"},
        {"  \r\n<?xml version='1.0'?>", "C[  \\x0D\\x0A] X(xml)[version='1.0']"},
    };
    for (const Case& c : cases) EXPECT_EQ(Parts(c.text), c.parts) << c.text;
}

TEST(XmlScanner, NormalizeTrimsContentAndDropsBlankParts) {
    // "  x y \t" becomes "x y": the blank in the middle stays. The line breaks between the tags
    // are nothing but blanks, so those parts are not delivered at all, not even as empty ones.
    EXPECT_EQ(Parts("<a>\r\n  <b>  x y \t</b>\r\n</a>", true), "S(a) S(b) C[x y] E(b) E(a)");
    EXPECT_EQ(Parts("<a>\r\n  <b>  x y \t</b>\r\n</a>", false),
              "S(a) C[\\x0D\\x0A  ] S(b) C[  x y \\x09] E(b) C[\\x0D\\x0A] E(a)");
}

TEST(XmlScanner, DecodesReferencesAndCharacterSetPerDocument) {
    const std::string utf8 = "<?xml version=\"1.0\" encoding=\"utf-8\"?><s>";
    // A declaration without an encoding means UTF-8, the default of XML. With no declaration at
    // all (bare), bytes of 80 and above are taken as they are: C3 A9 becomes E9 after none and
    // stays C3 A9 after bare.
    const std::string none = "<?xml version=\"1.0\"?><s>";
    const std::string latin = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><s>";
    const std::string bare = "<s>";
    // Contents are expected in Windows-1252, with BF for a character it lacks. References are
    // decoded in one pass, so "&amp;lt;" gives "&lt;" and not "<". The invalid UTF-8 rows hold an
    // overlong form (C0 AF), a surrogate (ED A0 80) and a value above 10FFFF (F4 90 80 80). The
    // same limits apply to numeric references: &#xD800; and &#1114112; stay as written.
    const struct {
        std::string text;
        const char* content;
    } cases[] = {
        {bare + "&lt;&gt;&amp;&apos;&quot;", "<>&'\""},
        {bare + "&amp;lt;", "&lt;"},
        {bare + "&#60;&#x3C;&#xe9;&#233;&#0065;", "<<\\xE9\\xE9A"},
        // Bytes made by references are not converted again.
        {utf8 + "&#195;&#169;", "\\xC3\\xA9"},
        {utf8 + "\xC3\xA9", "\\xE9"},
        {none + "\xC3\xA9", "\\xE9"},
        {latin + "\xC3\xA9", "\\xC3\\xA9"},
        {bare + "\xC3\xA9", "\\xC3\\xA9"},
        {std::string("<?xml version=\"1.0\" encoding=\"windows-1252\"?><s>") + "\xE9", "\\xE9"},
        // Characters Windows-1252 has above FF, and one it lacks.
        {utf8 + "\xE2\x82\xAC \xC5\x93 \xE2\x80\x94 \xE4\xB8\xAD \xF0\x9F\x98\x80",
         "\\x80 \\x9C \\x97 \\xBF \\xBF"},
        {bare + "&#8364;&#x4E2D;", "\\x80\\xBF"},
        // Invalid UTF-8: the first byte as it is, decoding goes on.
        {none + "caf\xE9!", "caf\\xE9!"},
        {none + "\xC3(\xE2\x82", "\\xC3(\\xE2\\x82"},
        {none + "\xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80",
         "\\xC0\\xAF \\xED\\xA0\\x80 \\xF4\\x90\\x80\\x80"},
        // Left as written: unknown names, lone ampersands, bad references.
        {bare + "&nbsp;&foo", "&nbsp;&foo"},
        {bare + "a & b &; &#; &#x; &#12 &#X41; &#xD800; &#1114112;",
         "a & b &; &#; &#x; &#12 &#X41; &#xD800; &#1114112;"},
        {bare + "&#99999999999999999999;", "&#99999999999999999999;"},
        {bare + "&LT;", "&LT;"},
    };
    for (const auto& c : cases) {
        TXmlScanner scanner;
        scanner.LoadFromBuffer(c.text);
        // Keeps blanks at the edges, so that the comparison covers the content byte for byte.
        scanner.Normalize = false;
        scanner.StartScan();
        std::string content;
        while (scanner.Scan()) {
            if (scanner.CurPartType() == TXmlPartType::ptContent)
                content = Show(scanner.CurContent());
        }
        EXPECT_EQ(content, c.content) << Show(c.text);
    }
}

TEST(XmlScanner, CharacterSetOfOneDocumentDoesNotCarryOver) {
    // One scanner reads all three documents, going from UTF-8 to plain bytes and back. A setting
    // left over from the document before would change the bytes of the next.
    TXmlScanner scanner;
    EXPECT_EQ(Parts(scanner, "<?xml version=\"1.0\"?><s>\xC3\xA9</s>"),
              "X(xml)[version=\"1.0\"] S(s) C[\\xE9] E(s)");
    EXPECT_TRUE(scanner.Utf8());
    EXPECT_EQ(Parts(scanner, "<s>\xC3\xA9</s>"), "S(s) C[\\xC3\\xA9] E(s)");
    EXPECT_FALSE(scanner.Utf8());
    // The encoding name is accepted in capitals and in single quotes as well.
    EXPECT_EQ(Parts(scanner, "<?xml version=\"1.0\" encoding='UTF-8'?><s>\xC3\xA9</s>"),
              "X(xml)[version=\"1.0\" encoding='UTF-8'] S(s) C[\\xE9] E(s)");
}

TEST(XmlScanner, ElementNamesAreNotConverted) {
    // The same C3 A9 would become E9 in content. Code that compares element names therefore has to
    // compare the bytes as they stand in the document.
    EXPECT_EQ(Parts("<?xml version=\"1.0\"?><n\xC3\xA9>x</n\xC3\xA9>"),
              "X(xml)[version=\"1.0\"] S(n\\xC3\\xA9) C[x] E(n\\xC3\\xA9)");
}

TEST(XmlScanner, KeepsItsOwnCopyUpToTheFirstZeroByte) {
    // The length of 11 is given because the constructor would otherwise stop at the zero byte and
    // the test would never see the text after it.
    std::string text = std::string("<a>xy\0z</a>", 11);
    TXmlScanner scanner;
    scanner.LoadFromBuffer(text);
    EXPECT_EQ(scanner.Text(), "<a>xy");
    // Overwrites the caller's buffer after loading. A scanner that only pointed into it would now
    // deliver exclamation marks.
    text.assign(text.size(), '!');
    scanner.StartScan();
    std::string seen;
    while (scanner.Scan())
        seen += std::string(scanner.CurName()) + std::string(scanner.CurContent()) + ";";
    // "a;" is the start tag and "xy;" the content. The end tag lay behind the zero byte, so no
    // third part comes.
    EXPECT_EQ(seen, "a;xy;");

    const char* zeroTerminated = "<b/>";
    scanner.LoadFromBuffer(zeroTerminated);
    EXPECT_EQ(scanner.Text(), "<b/>");
    // The cast picks the overload for zero-terminated text. A null pointer is expected to load as
    // empty text, and Scan then returns false even without a StartScan.
    scanner.LoadFromBuffer(static_cast<const char*>(nullptr));
    EXPECT_EQ(scanner.Text(), "");
    EXPECT_FALSE(scanner.Scan());
}

// The end of the first element is what tells a whole document from one cut
// short; inner elements of the same name are counted off, other mismatched
// end tags do not matter.
TEST(XmlScanner, TellsWhenTheRootElementHasClosed) {
    // In "<r><r></r>" the one end tag closes the inner r, so the root stays open. Names are
    // compared with case, so "</R>" does not close r, and end tags inside CDATA or comments are
    // not tags. Once closed, the root stays closed even if another element follows. A DOCTYPE
    // alone does not count as a root.
    const struct {
        const char* Text;
        bool Seen, Closed;
    } cases[] = {
        {"", false, false},
        {"text only", false, false},
        {"<?xml version=\"1.0\"?><!-- c --><!DOCTYPE r>", false, false},
        {"<r/>", true, true},
        {"<?xml version=\"1.0\"?>\r\n<r>x</r>\r\n", true, true},
        {"<r><a></r>", true, true},
        {"<r><r></r>", true, false},
        {"<r><r></r></r>", true, true},
        {"<r></R>", true, false},
        {"<r></a></b>", true, false},
        {"<r></r", true, false},
        {"<r><![CDATA[</r>]]>", true, false},
        {"<r><!-- </r> -->", true, false},
        {"<r></r><s>", true, true},
    };
    // Shared by all rows, so each one also shows that loading and starting clear what the row
    // before had set.
    TXmlScanner scanner;
    for (const auto& c : cases) {
        scanner.LoadFromBuffer(std::string_view(c.Text));
        scanner.Normalize = false;
        scanner.StartScan();
        // The body is empty because the root flags are only settled once the whole text has been
        // read.
        while (scanner.Scan()) {
        }
        EXPECT_EQ(scanner.RootSeen(), c.Seen) << c.Text;
        EXPECT_EQ(scanner.RootClosed(), c.Closed) << c.Text;
        // A new scan starts over.
        scanner.StartScan();
        EXPECT_FALSE(scanner.RootSeen()) << c.Text;
    }
}

TEST(XmlScanner, StartScanRescansTheSameText) {
    TXmlScanner scanner;
    EXPECT_EQ(Parts(scanner, "<s>&amp;\xC3\xA9</s>"), "S(s) C[&\\xC3\\xA9] E(s)");
    // Goes back to the beginning without loading again. The first pass decoded "&amp;", and the
    // stored text must still give the same content the second time.
    scanner.StartScan();
    std::string again;
    while (scanner.Scan()) again += Show(scanner.CurContent());
    EXPECT_EQ(again, "&\\xC3\\xA9");
    // Issues are counted afresh by every scan.
    EXPECT_EQ(Parts(scanner, "<s>&nbsp;</s>"), "S(s) C[&nbsp;] E(s)");
    scanner.StartScan();
    while (scanner.Scan()) {
    }
    // Parts has already scanned this text once, so a count that carried over would be 2 here.
    EXPECT_EQ(scanner.IssueCount(), 1u);
    EXPECT_EQ(scanner.Issue(), TXmlIssue::xiUnknownEntity);
}

TEST(XmlScanner, MalformedTextIsReadLenientlyAndNotedWithItsOffset) {
    // Offsets count bytes from the start of the text and point at the beginning of the trouble,
    // not at where it was noticed. In "<a>1 < 2</a>" the stray "<" is byte 5, and in "<a>x</a" the
    // cut end tag begins at byte 4. The FF row gives 24: 21 bytes of declaration and 3 of "<a>". A
    // row without an issue has offset 0.
    const struct {
        const char* text;
        const char* parts;
        TXmlIssue issue;
        // Offset 0 can also be a real position, as for "<?pi x", so it means something only
        // together with the issue.
        size_t offset;
    } cases[] = {
        {"<a>ok</a>", "S(a) C[ok] E(a)", TXmlIssue::xiNone, 0},
        {"<a>1 < 2</a>", "S(a) C[1 < 2] E(a)", TXmlIssue::xiStrayLessThan, 5},
        {"<a>x<", "S(a) C[x<]", TXmlIssue::xiStrayLessThan, 4},
        {"<a>x</a", "S(a) C[x]", TXmlIssue::xiUnterminated, 4},
        {"<a>x<!-- open", "S(a) C[x]", TXmlIssue::xiUnterminated, 4},
        {"<a><![CDATA[x", "S(a)", TXmlIssue::xiUnterminated, 3},
        {"<?pi x", "", TXmlIssue::xiUnterminated, 0},
        {"<!DOCTYPE r [ <!ENTITY e 'x'> ", "", TXmlIssue::xiUnterminated, 0},
        {"<!DOCTYPE r \"open>", "", TXmlIssue::xiUnterminated, 0},
        {"<a b=\"open><c>", "S(a) S(c)", TXmlIssue::xiUnterminated, 0},
        {"<a b=\"open", "", TXmlIssue::xiUnterminated, 0},
        {"<value<int>5</int>", "S(value) S(int) C[5] E(int)", TXmlIssue::xiUnterminated, 0},
        {"<a>&nbsp;</a>", "S(a) C[&nbsp;] E(a)", TXmlIssue::xiUnknownEntity, 3},
        {"<a>x & y</a>", "S(a) C[x & y] E(a)", TXmlIssue::xiLoneAmpersand, 5},
        {"<a>&#xZZ;</a>", "S(a) C[&#xZZ;] E(a)", TXmlIssue::xiBadCharRef, 3},
        {"<?xml version=\"1.0\"?><a>\xFF</a>", "X(xml)[version=\"1.0\"] S(a) C[\\xFF] E(a)",
         TXmlIssue::xiInvalidUtf8, 24},
        {"< a>", "C[< a>]", TXmlIssue::xiStrayLessThan, 0},
    };
    for (const auto& c : cases) {
        TXmlScanner scanner;
        // Must run before the two checks below, because the scan is what records the issue. The
        // scanner is new for each row, so none can come from an earlier one.
        EXPECT_EQ(Parts(scanner, c.text), c.parts) << c.text;
        EXPECT_EQ(scanner.Issue(), c.issue) << c.text;
        EXPECT_EQ(scanner.IssueOffset(), c.offset) << c.text;
    }
}

TEST(XmlScanner, PartOffsetsCoverTheMarkup) {
    TXmlScanner scanner;
    scanner.LoadFromBuffer("<a>text</a>");
    scanner.StartScan();
    std::vector<std::pair<size_t, size_t>> spans;
    while (scanner.Scan()) spans.emplace_back(scanner.CurStart(), scanner.CurFinal());
    // CurFinal is one past the last byte: "<a>" covers 0 to 3, "text" 3 to 7 and "</a>" 7 to 11.
    // Each part begins where the one before ended, so without dropped parts the spans leave no
    // gap.
    EXPECT_EQ(spans, (std::vector<std::pair<size_t, size_t>>{{0, 3}, {3, 7}, {7, 11}}));
}

TEST(XmlScanner, DeclaredEntitiesAreNeverExpandedNorFilesOpened) {
    const auto dir =
        std::filesystem::temp_directory_path() /
        ("vlx_scanner_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(dir);
    const auto secret = dir / "secret.txt";
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before the scan. It has to exist: with a missing file, a scanner that tried to open it could
    // still pass.
    std::ofstream(secret) << "TOPSECRET";
    // One entity is external and one internal, since each could be expanded in its own way. Both
    // references must come out as they were written, like any unknown name.
    const std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file://" +
                            secret.string() + "\"><!ENTITY y \"inner\">]><r>&x;&y;</r>";
    std::string content;
    TXmlScanner scanner;
    scanner.LoadFromBuffer(doc);
    scanner.Normalize = false;
    scanner.StartScan();
    while (scanner.Scan()) {
        // Appended and not assigned, so that text delivered in further parts would show up in the
        // comparison too.
        if (scanner.CurPartType() == TXmlPartType::ptContent) content += scanner.CurContent();
    }
    EXPECT_EQ(content, "&x;&y;");
    std::filesystem::remove_all(dir);
}

// Every prefix of a document, at the end of an exact-size heap block, so that
// a read past the end is a read past the allocation.
TEST(XmlScanner, EveryTruncationScansToTheEndWithinBounds) {
    // Holds each kind of part along with references, a two-byte character, a byte order mark and
    // quoted slashes, so the cuts fall inside all of these. The document ends exactly with the
    // root's end tag, which the check of RootClosed relies on.
    const std::string doc =
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!DOCTYPE m [<!ENTITY e \"v\">]>"
        "<!-- note --><?pi d?><methodResponse><params><param><value><struct><member>"
        "<name>a&amp;b</name><value><string>caf\xC3\xA9 &#233;&#x20AC; &lt;x&gt;</string></value>"
        "</member></struct></value></param></params><x a='1' "
        "b=\"/\"/><![CDATA[c]]></methodResponse>";
    for (size_t len = 0; len <= doc.size(); ++len) {
        // The block has no closing zero, so the length in the view is the only bound. At length 0
        // it is an allocation of no bytes, where even the first read would be outside.
        std::unique_ptr<char[]> block(new char[len]);
        std::memcpy(block.get(), doc.data(), len);
        for (const bool normalize : {false, true}) {
            TXmlScanner scanner;
            scanner.LoadFromBuffer(std::string_view(block.get(), len));
            scanner.Normalize = normalize;
            scanner.StartScan();
            size_t parts = 0, last = 0;
            while (scanner.Scan()) {
                // Each part takes up at least one byte, so there can never be more parts than
                // bytes. This also ends the loop if Scan should stop moving forward.
                ASSERT_LE(++parts, len) << len;
                ASSERT_LE(scanner.CurStart(), scanner.CurFinal());
                ASSERT_LE(scanner.CurFinal(), len);
                // Parts may leave gaps, as with the byte order mark or the blank parts dropped by
                // Normalize, but they must not overlap or go backwards.
                ASSERT_GE(scanner.CurStart(), last);
                last = scanner.CurFinal();
            }
            // Only the whole document closes its root element.
            EXPECT_EQ(scanner.RootClosed(), len == doc.size()) << len;
            // "<methodResponse>" is 16 bytes long, so the root counts as seen from the length that
            // includes its ">". One byte less leaves the tag unterminated, and it is not
            // delivered.
            EXPECT_EQ(scanner.RootSeen(), len >= doc.find("<methodResponse>") + 16) << len;
        }
    }
}

}  // namespace
}  // namespace vlx
