// The response parser: what each form of a methodResponse or fault produces,
// the payload errors 600 and 601, failures that leave the next parse
// untouched, the nesting limit, documents written by Python and by our own
// writer, and every truncation of a response.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/parse_values.h"
#include "xmlrpc/XmlRpcClientParser.h"

namespace vlx {
namespace {

using parsetest::Describe;
using parsetest::Printable;

// Turns every outcome of a parse into one string, so a table can hold values, error results and
// exceptions side by side. An exception becomes "raise: " and its message. Taking the parser as an
// argument lets a test run several texts through the same one.
std::string ParseReply(TRpcClientParser& parser, std::string_view text) {
    try {
        parser.Parse(text);
    } catch (const Exception& e) {
        return std::string("raise: ") + e.what();
    }
    // Describe takes the concrete class, hence the cast. The reference that GetResult returns
    // lasts until the end of the full expression, which covers the call to Describe.
    return Describe(*dynamic_cast<TRpcResult*>(parser.GetResult().get()));
}

// Uses a new parser for each text, so the rows of a table cannot influence one another.
std::string ParseReply(std::string_view text, bool fixEmptyStrings = false) {
    TRpcClientParser parser;
    parser.FixEmptyStrings = fixEmptyStrings;
    return ParseReply(parser, text);
}

// The XML declaration supplies the letters "xml" without which the parser answers 601. The head
// before params' content is 51 bytes long (23 + 18 + 10), which is the base for the byte positions
// that some tests expect.
std::string Response(const std::string& params) {
    return "<?xml version=\"1.0\"?>\r\n<methodResponse>\r\n<params>\r\n" + params +
           "</params>\r\n</methodResponse>\r\n";
}
// Adds 16 bytes before the value, so in a Response with one parameter the value's content begins
// at byte 67. The value is inserted as raw markup and must already be escaped.
std::string Param(const std::string& value) {
    return "<param>\r\n<value>" + value + "</value>\r\n</param>\r\n";
}
// Wraps the value in its own value element but escapes nothing, so tests can pass markup such as a
// comment inside it.
std::string Member(const std::string& name, const std::string& value) {
    return "<member><name>" + name + "</name><value>" + value + "</value></member>\r\n";
}
std::string Struct(const std::string& members) {
    return "<struct>\r\n" + members + "</struct>";
}
// Unlike Param and Member, this does not add value elements; the caller has to wrap each item.
std::string Array(const std::string& values) {
    return "<array><data>\r\n" + values + "</data></array>";
}
// The code goes in as text, and the message must already be escaped: "x &amp; y" is read back as
// "x & y".
std::string Fault(const std::string& code, const std::string& message) {
    return "<?xml version=\"1.0\"?><methodResponse><fault><value>" +
           Struct(Member("faultCode", "<int>" + code + "</int>") +
                  Member("faultString", "<string>" + message + "</string>")) +
           "</value></fault></methodResponse>";
}

struct Case {
    // A std::string rather than a C string, because some documents hold zero bytes that must reach
    // the parser.
    std::string text;
    // Written in Describe's notation: s'' for a string, 64'' for base64 text, i:, f:, b: and t:
    // for integer, double, boolean and date, braces for a struct, brackets for an array,
    // err(code:message) for an error result and none for a result without a value.
    const char* expected;
};

// An unusable document gives an error result and does not raise. Code 600 stands for an empty or
// blank text, and 601 for one without the letters "xml" in lower case or one that is not whole.
// "<?XML" alone therefore gives 601.
TEST(ClientParser, PayloadErrors) {
    // Positions count from zero. In the first text with a zero byte, the tags before the value
    // take 59 bytes and "a" is byte 59, so the zero is byte 60. The response around an i4 of 1 is
    // 127 bytes long, so a zero added to its end is byte 127. Cutting a response at 80 bytes stops
    // it just after the "</" of the string's end tag.
    const Case cases[] = {
        {"", "err(600:The xml-rpc server returned a empty response)"},
        {" \r\n\t ", "err(600:The xml-rpc server returned a empty response)"},
        {"<methodResponse><params><param><value>1</value></param></params></methodResponse>",
         "err(601:Invalid payload received from xml-rpc server)"},
        {"<?XML version=\"1.0\"?><methodResponse/>",
         "err(601:Invalid payload received from xml-rpc server)"},
        // The letters may stand anywhere; a response without a value is no error.
        {"<methodResponse><params><param><value>xml</value></param></params></methodResponse>",
         "s'xml'"},
        {"<?xml version=\"1.0\"?><methodResponse><params/></methodResponse>", "none"},
        {"<?xml version=\"1.0\"?><methodResponse/>", "none"},
        // Documents that are not whole: no element, one cut short, one that a
        // zero byte would cut short; what they held never reaches the result.
        {"<?xml version=\"1.0\"?>",
         "err(601:Invalid payload received from xml-rpc server: the document holds no element)"},
        {Response(Param("<string>abc</string>")).substr(0, 80),
         "err(601:Invalid payload received from xml-rpc server: the document ends early, before "
         "its root element is closed)"},
        {"<?xml version=\"1.0\"?><methodResponse><params><param><value><",
         "err(601:Invalid payload received from xml-rpc server: the document ends early, before "
         "its root element is closed)"},
        {"<?xml version=\"1.0\"?><methodResponse><methodResponse></methodResponse>",
         "err(601:Invalid payload received from xml-rpc server: the document ends early, before "
         "its root element is closed)"},
        {std::string("<?xml version=\"1.0\"?><methodResponse><params><param><value>a\0b</value>"
                     "</param></params></methodResponse>",
                     97),
         "err(601:Invalid payload received from xml-rpc server: the document holds a NUL byte at "
         "byte 60)"},
        {Response(Param("<i4>1</i4>")) + std::string(1, '\0'),
         "err(601:Invalid payload received from xml-rpc server: the document holds a NUL byte at "
         "byte 127)"},
        // A missing inner end tag is read leniently; the root's own closes it.
        {"<?xml version=\"1.0\"?><methodResponse><params><param><value><i4>5</value></param>"
         "</params></methodResponse>",
         "i:5"},
        // So is text holding unescaped markup: it ends at the stray tag.
        {Response(Param("<string>a&b<c>d</string>")), "s'a&b'"},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseReply(c.text), c.expected) << c.text;
}

// A value without a type element is a string. Type names match in any case, but a name outside the
// known ones, such as int4, leaves the result without a value and does not fail.
TEST(ClientParser, ScalarResults) {
    // The text [NULL] stands for an empty string only when it is the whole content; one leading
    // space makes it ordinary text. Characters come out as single bytes, so the two UTF-8 bytes C3
    // A9 become E9. A comment ends the content part, while CDATA is joined to the text next to it.
    const Case cases[] = {
        {Response(Param("abc")), "s'abc'"},
        {Response(Param("<string>abc</string>")), "s'abc'"},
        {Response(Param("<string>  a b </string>")), "s'  a b '"},
        {Response(Param("<string>[NULL]</string>")), "s''"},
        {Response(Param("<string> [NULL]</string>")), "s' [NULL]'"},
        {Response(Param("[NULL]")), "s''"},
        // Empty and blank elements are values of exactly that content.
        {Response(Param("<string></string>")), "s''"},
        {Response(Param("<string>   </string>")), "s'   '"},
        {Response(Param("<string/>")), "s''"},
        {Response(Param("")), "s''"},
        {Response(Param(" \t")), "s' \\x09'"},
        {Response("<param><value/></param>"), "s''"},
        {Response(Param("<base64/>")), "64''"},
        {Response(Param("<base64></base64>")), "64''"},
        {Response(Param("<struct/>")), "{}"},
        {Response(Param("<array/>")), "[]"},
        {Response(Param("<array><data/></array>")), "[]"},
        {Response(Param("<double></double>")), "raise: '' is not a valid floating point value"},
        {Response(Param("<nil/>")), "none"},
        {Response(Param("<int4>5</int4>")), "none"},
        // Blank text between elements is no value.
        {Response(Param(" <i4>1</i4>\r\n")), "i:1"},
        // CDATA is content taken literally, joined with the text around it.
        {Response(Param("<![CDATA[abc]]>")), "s'abc'"},
        {Response(Param("<string>a &amp;<![CDATA[<b>&amp;]]>c</string>")), "s'a &<b>&amp;c'"},
        {Response(Param("<string><![CDATA[caf\xC3\xA9]]></string>")), "s'caf\\xE9'"},
        {Response(Param("<string><![CDATA[a]]><!-- c --><![CDATA[b]]></string>")), "s'a'"},
        // Base64 text keeps its alphabet, "=" and line breaks only.
        {Response(Param("<base64>aG &lt;/base64&gt;k=\r\n\t</base64>")),
         "64'aG/base64k=\\x0D\\x0A'"},
        {Response(Param("<i4>1</i4>")), "i:1"},
        {Response(Param("<I4>2</I4>")), "i:2"},
        {Response(Param("<int>-3</int>")), "i:-3"},
        {Response(Param("<Int>4</Int>")), "i:4"},
        {Response(Param("<double>-0.5</double>")), "f:-0.5"},
        {Response(Param("<boolean>1</boolean>")), "b:1"},
        {Response(Param("<boolean>0</boolean>")), "b:0"},
        {Response(Param("<dateTime.iso8601>19980717T14:08:55</dateTime.iso8601>")),
         "t:19980717T14:08:55"},
        {Response(Param("<base64>aGk=\r\n</base64>")), "64'aGk=\\x0D\\x0A'"},
        {Response(Param("<string>a&amp;b&lt;&#233;</string>")), "s'a&b<\\xE9'"},
        // Only the first content part after a start tag is used.
        {Response(Param("<string>ab<!-- c -->cd</string>")), "s'ab'"},
        // An empty number is an error, not a value taken from later text;
        // used content is not followed by more.
        {Response(Param("<i4></i4>5")), "raise: '' is not a valid integer value"},
        {Response(Param("<string>a</string>b")), "s'a'"},
        // Of two parameters the last wins.
        {Response(Param("<i4>1</i4>") + Param("<string>second</string>")), "s'second'"},
        {"<?xml version=\"1.0\"?><METHODRESPONSE><PARAMS><PARAM><VALUE><STRING>Up</STRING>"
         "</VALUE></PARAM></PARAMS></METHODRESPONSE>",
         "s'Up'"},
        // Content outside any value element is ignored.
        {"<?xml version=\"1.0\"?><methodResponse>stray<params>text</params></methodResponse>",
         "none"},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseReply(c.text), c.expected) << c.text;
}

// With the switch on, a string element or an untyped value that holds nothing, one space or a
// stray </nil> or </null> tag reads as an empty string. The match is exact: two spaces stay two
// spaces.
TEST(ClientParser, FixEmptyStringsTurnsEmptyFormsIntoEmptyStrings) {
    const Case cases[] = {
        {Response(Param("<string></string>")), "s''"},
        {Response(Param("<string> </string>")), "s''"},
        {Response(Param("<STRING></nil></STRING>")), "s''"},
        {Response("<param><value></value></param>"), "s''"},
        {Response("<param><value></null></value></param>"), "s''"},
        {Response(Param("<string>  </string>")), "s'  '"},
        {Response(Param("<string/>")), "s''"},
        {Response(Param(Struct(Member("a", "<string></string>")))), "{a=s''}"},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseReply(c.text, true), c.expected) << c.text;
    // The same document with the switch off. A plain empty element is an empty string either way,
    // so the switch matters only for the other forms.
    EXPECT_EQ(ParseReply(Response(Param(Struct(Member("a", "<string></string>"))))), "{a=s''}");
}

// A struct at the top level becomes an error result as soon as it has a faultCode member, matched
// in any case, even without a fault element around it. A method that returns such a struct as
// ordinary data is therefore read as a fault.
TEST(ClientParser, StructsArraysAndFaults) {
    // Member names keep their blanks, so " b " stays distinct from "b". Where </params> arrives
    // with a struct open inside an array, the array reaches the result second and replaces the
    // struct. It prints as [] because the struct's end tag, which would have added it to the
    // array, never came.
    const Case cases[] = {
        {Response(Param(Struct(Member("a", "<i4>1</i4>") + Member(" b ", "x")))),
         "{a=i:1, b =s'x'}"},
        {Response(Param(Array("<value><i4>1</i4></value><value>x</value>"))), "[i:1,s'x']"},
        {Response(Param(Array("<value><string></string></value><value>  </value>"))),
         "[s'',s'  ']"},
        {Response(Param(Struct(Member("a", "<i4>1</i4>") + Member("b", "<I4>2</I4>") +
                               Member("c", "<int>3</int>") + Member("d", "<Int>4</Int>")))),
         "{a=i:1,b=i:2,c=i:3,d=i:4}"},
        // Nested values keep their order and names.
        {Response(Param(Array("<value>" + Struct(Member("a", "1")) + "</value><value>" +
                              Struct(Member("b", Array("<value>2</value>"))) + "</value>"))),
         "[{a=s'1'},{b=[s'2']}]"},
        {Response(Param(Struct(Member("outer", Struct(Member("x", "1") + Member("y", "2"))) +
                               Member("after", "3")))),
         "{outer={x=s'1',y=s'2'},after=s'3'}"},
        {Response(Param(Struct(Member("list", Array("<value>1</value><value>2</value>"))))),
         "{list=[s'1',s'2']}"},
        // A member without content holds the empty value under its own name;
        // so does a member whose name is empty.
        {Response(Param(
             Struct(Member("outer", Struct(Member("a", "<string></string>") +
                                           Member("b", "<base64/>") + Member("c", "<array/>")))))),
         "{outer={a=s'',b=64'',c=[]}}"},
        {Response(Param(Struct("<member><name/><value>v</value></member>" + Member("k", "")))),
         "{=s'v',k=s''}"},
        // Each piece of a name split by a comment is added: the value takes the
        // last, the first stays pending and names the struct in its parent.
        {Response(Param(Struct(
             Member("o", Struct("<member><name>a<!-- -->b</name><value>1</value></member>"))))),
         "{a={b=s'1'}}"},
        // A comment: only the first piece of a member's value is used.
        {Response(Param(Struct(Member("k", "<string>ab<!-- -->cd</string>")))), "{k=s'ab'}"},
        // </struct> with an array innermost closes the array.
        {Response(Param("<array><data><value>1</value></data></struct>")), "[s'1']"},
        // </array> with a struct innermost does nothing.
        {Response(Param("<struct>" + Member("k", "v") + "</array></struct>")), "{k=s'v'}"},
        // An unbalanced </params> hands the innermost struct, then the
        // innermost array, to the result.
        {Response("<param><value><struct>" + Member("k", "v")), "{k=s'v'}"},
        {Response("<param><value><array><data><value><struct>" + Member("k", "v")), "[]"},
        {Response("<param><value><array><data><value>1</value>"), "[s'1']"},
        // Faults and top-level structs with a faultCode member.
        {Fault("4", "x &amp; y"), "err(4:x & y)"},
        {Response(Param(Struct(Member("faultCode", "<int>7</int>") + Member("faultString", "z")))),
         "err(7:z)"},
        {Response(Param(Struct(Member("FaultCode", "<i4>8</i4>") + Member("faultstring", "w")))),
         "err(8:w)"},
        {"<?xml version=\"1.0\"?>\r\n<methodResponse>\r\n   <fault>\r\n      <value>\r\n"
         "        <struct>\r\n            <member>\r\n               <name>faultCode</name>\r\n"
         "               <value><int>42</int></value>\r\n               </member>\r\n"
         "            <member>\r\n               <name>faultString</name>\r\n"
         "               <value><string>Access denied</string></value>\r\n"
         "               </member>\r\n            </struct>\r\n         </value>\r\n"
         "      </fault>\r\n   </methodResponse>\r\n",
         "err(42:Access denied)"},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseReply(c.text), c.expected) << c.text;
}

// A document that is whole but holds a value that cannot be converted raises, in contrast to the
// payload errors, which come back as results. So does a fault without its faultString member.
TEST(ClientParser, FailuresNameTheirCause) {
    // The positions follow from the value's content beginning at byte 67. In the first struct,
    // <struct>, <member> and <value> take 8 + 8 + 7 bytes, so the nameless "1" is at byte 90. In
    // the second, the nameless array is noticed only when it closes, and its end tag begins at
    // byte 151.
    const Case cases[] = {
        {Response(Param("<int>x</int>")), "raise: 'x' is not a valid integer value"},
        {Response(Param(Struct(Member("n", "<int>x</int>")))),
         "raise: 'x' is not a valid integer value"},
        {Response(Param("<boolean>maybe</boolean>")),
         "raise: 'maybe' is not a valid boolean value"},
        {Response(Param("<double>1.5.5</double>")),
         "raise: '1.5.5' is not a valid floating point value"},
        {Response(Param("<struct><member><value>1</value></member></struct>")),
         "raise: Struct value without a member name at byte 90"},
        {Response(Param("<struct><member><name>a</name><value>1</value></member>"
                        "<member><value><array><data/></array></value></member></struct>")),
         "raise: Struct value without a member name at byte 151"},
        {"<?xml version=\"1.0\"?><methodResponse><fault><value>" +
             Struct(Member("faultCode", "<int>4</int>")) + "</value></fault></methodResponse>",
         "raise: Key [faultString] not found"},
    };
    for (const Case& c : cases) {
        const std::string got = ParseReply(c.text);
        // Compares only as many characters as the row gives, so a message may go on after the
        // expected start.
        EXPECT_EQ(got.substr(0, std::strlen(c.expected)), c.expected) << c.text;
    }
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the text begins with this message. A blank between date and time is refused, while the
    // "T" forms below are accepted with or without dashes, colons and fraction.
    EXPECT_EQ(ParseReply(Response(Param("<dateTime.iso8601>1998-07-17 14:08</dateTime.iso8601>")))
                  .rfind("raise: '1998-07-17 14:08' is not a valid date and time", 0),
              0u);
    // The ISO 8601 forms that peers write are read, here and in containers.
    EXPECT_EQ(ParseReply(Response(
                  Param(Array("<value><dateTime.iso8601>1998-07-17T14:08:55.000Z</dateTime.iso8601>"
                              "</value><value><dateTime.iso8601>19980717T140855</dateTime.iso8601>"
                              "</value>")))),
              "[t:19980717T14:08:55,t:19980717T14:08:55]");
}

// Names wait on a stack because a member's name comes before its value: the name of an outer
// member stays below while the members of an inner struct push and pop theirs. Popping from an
// empty stack raises, which is how a value without a name is detected.
TEST(ClientParser, PushAndPopStructNames) {
    TRpcClientParser parser;
    parser.PushStructName("a");
    parser.PushStructName("b");
    EXPECT_EQ(parser.PopStructName(), "b");
    EXPECT_EQ(parser.PopStructName(), "a");
    EXPECT_THROW(parser.PopStructName(), EXmlRpcError);
}

TEST(ClientParser, NothingCarriesOverToTheNextParse) {
    TRpcClientParser parser;
    // Fails halfway: the array is complete, but the struct is still open and member n's name has
    // just been read when "x" raises.
    EXPECT_EQ(ParseReply(parser, Response(Param(Struct(Member("a", Array("<value>1</value>")) +
                                                       Member("n", "<int>x</int>"))))),
              "raise: 'x' is not a valid integer value");
    const IRpcResultRef failed = parser.GetResult();
    EXPECT_EQ(ParseReply(parser, Response(Param("<i4>1</i4>"))), "i:1");
    // Each parse makes a new result object. The reference held in failed keeps the first one
    // alive, so the two addresses cannot be equal by chance.
    EXPECT_NE(failed.get(), parser.GetResult().get());
    // Open values and pending names of a parse never reach the next one.
    EXPECT_EQ(ParseReply(parser,
                         "<?xml version=\"1.0\"?><struct><member><name>pending</name>"
                         "<value><array><data><value>")
                  .substr(0, 77),
              "err(601:Invalid payload received from xml-rpc server: the document ends early");
    // The inner member has no name, but nil produces no value and so never asks for one. Only the
    // outer name k is used, and the inner struct stays empty.
    EXPECT_EQ(ParseReply(parser, Response(Param(Struct("<member><name>k</name><value>" +
                                                       Struct("<member><value><nil/></value>"
                                                              "</member>") +
                                                       "</value></member>")))),
              "{k={}}");
    // A value without a name is the probe for leftovers: had the name "pending" survived from the
    // cut-off document, it would be given to this value and nothing would raise.
    EXPECT_EQ(
        ParseReply(parser, Response(Param("<struct><member><value>1</value></member></struct>")))
            .substr(0, 40),
        "raise: Struct value without a member nam");
    // A result handed out earlier stays alive and unchanged.
    const IRpcResultRef kept = parser.GetResult();
    // Parses once more while kept still refers to the result of the parse that raised.
    EXPECT_EQ(ParseReply(parser, Response(Param("<i4>2</i4>"))), "i:2");
    // The raising parse never stored a value, so its result has no data type, and the later
    // integer must not have been written into it.
    EXPECT_EQ(kept->GetDataType(), dtNone);
}

TEST(ClientParser, CharacterSetFollowsTheDocumentsDeclaration) {
    // Holds the same character twice, once as the two raw bytes C3 A9 and once as a character
    // reference. Only the raw bytes depend on the character set, so the reference must come out as
    // E9 in every row.
    const std::string body = "<methodResponse><params>" +
                             Param("<string>\xC3\xA9|&#233;</string>") +
                             "</params></methodResponse>";
    // With UTF-8, with US-ASCII and with a declaration that names no encoding, the two bytes are
    // read as one character. With ISO-8859-1 each byte is a character of its own. The last row has
    // no declaration at all: its comment satisfies the search for "xml", and the bytes are again
    // taken one by one.
    const Case cases[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body, "s'\\xE9|\\xE9'"},
        {"<?xml version=\"1.0\"?>" + body, "s'\\xE9|\\xE9'"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + body, "s'\\xC3\\xA9|\\xE9'"},
        {"<?xml version=\"1.0\" encoding=\"US-ASCII\"?>" + body, "s'\\xE9|\\xE9'"},
        {"<!-- xml -->" + body, "s'\\xC3\\xA9|\\xE9'"},
    };
    // The message goes through Printable because the documents hold bytes outside ASCII.
    for (const Case& c : cases) EXPECT_EQ(ParseReply(c.text), c.expected) << Printable(c.text);
}

TEST(ClientParser, DocumentTypeDeclarationNeverReadsAFile) {
    const auto dir = std::filesystem::path(parsetest::ScratchDir("vlx_client_parser_dtd"));
    std::filesystem::create_directories(dir);
    const auto secret = dir / "secret.txt";
    // The unnamed stream is destroyed at the end of the statement, so the text is written and the
    // file closed before the parser runs.
    std::ofstream(secret) << "TOPSECRET";
    // Declares f as an external entity naming the file just written. A parser that resolved it
    // would put the file's text into the string.
    const std::string doc =
        "<?xml version=\"1.0\"?><!DOCTYPE methodResponse [<!ENTITY f SYSTEM \"" + secret.string() +
        "\">]><methodResponse><params>" + Param("<string>&f;</string>") +
        "</params></methodResponse>";
    // The reference stays in the value as the literal text "&f;", neither expanded nor dropped.
    EXPECT_EQ(ParseReply(doc), "s'&f;'");
    std::filesystem::remove_all(dir);
}

TEST(ClientParser, RefusesNestingDeeperThanTheLimit) {
    std::string deep = "<?xml version=\"1.0\"?><methodResponse><params><param><value>";
    // Remembers where the first struct begins, because the position expected in the message is
    // computed from it.
    const size_t firstStruct = deep.size();
    const std::string level = "<struct><member><name>k</name><value>";
    // Every level is closed again in the next loop, so the document is well formed and its depth
    // is the only reason to refuse it.
    for (int i = 0; i < 100000; ++i) deep += level;
    for (int i = 0; i < 100000; ++i) deep += "</value></member></struct>";
    deep += "</value></param></params></methodResponse>";
    std::string outcome;
    // A parser or a release of values that used much stack per level would overflow these 256 KiB
    // and end the test program, so reaching the comparison is part of the test.
    parsetest::RunOnSmallStack(256 * 1024, [&] {
        TRpcClientParser parser;
        outcome = ParseReply(parser, deep);
        // The same parser must work again after it has refused a document with 1024 structs open.
        outcome += " | " + ParseReply(parser, Response(Param("<i4>1</i4>")));
    });
    EXPECT_EQ(outcome,
              Format("raise: Arrays and structs nested deeper than 1024 levels at byte %zu",
                     firstStruct + 1024 * level.size()) +
                  " | i:1");
}

TEST(ClientParser, NestingUpToTheLimitIsReadAndReleasedOnASmallStack) {
    std::string v = "<i4>7</i4>";
    // Builds from the inside out, with arrays at even i and structs at odd i. The innermost level
    // (i = 0) is an array around the integer, the outermost (i = 1023) a struct, and together they
    // are exactly the 1024 levels allowed.
    for (int i = 0; i < 1024; ++i)
        v = i % 2 ? Struct(Member("k", v)) : Array("<value>" + v + "</value>");
    const std::string doc = Response(Param(v));
    std::string innermost;
    parsetest::RunOnSmallStack(256 * 1024, [&] {
        TRpcClientParser parser;
        parser.Parse(doc);
        // The outermost level is a struct because 1023 is odd; with another count this line and
        // the walk below would have to change.
        IRpcStructRef s = parser.GetResult()->GetAsStruct();
        // Each step goes down two levels, from a struct through its array to the next struct. The
        // 511 steps from 1022 to 2 end at the struct built with i = 1, whose member k is the
        // innermost array.
        for (int i = 1022; i > 0; i -= 2)
            s = s->GetKeys("k")->GetAsArray()->GetItems(0)->GetAsStruct();
        innermost = Describe(*s->GetKeys("k"));
        // The next parse replaces the parser's result and so lets go of the deep one. This happens
        // inside the function on purpose, so that releasing the nested values is also tried on the
        // small stack.
        parser.Parse(Response(Param("1")));
    });
    EXPECT_EQ(innermost, "[i:7]");
}

TEST(ClientParser, ReadsResponsesWrittenByPython) {
    // The script ends each document with a zero byte, which cannot occur in XML text, so the
    // output can be split there even though the documents hold line breaks.
    const std::vector<std::string> docs = parsetest::PythonDocuments(R"(
import sys, datetime, xmlrpc.client as x
def out(s):
    sys.stdout.buffer.write(s.encode('utf-8') + b'\0')
out(x.dumps((41,), methodresponse=True))
out(x.dumps(({'Name': 'caf\u00e9 \u20ac', 'Count': 3, 'Ok': True},), methodresponse=True))
out(x.dumps(([1.5, 'a&b <c>', datetime.datetime(2001, 2, 3, 4, 5, 6), x.Binary(b'\x00\xff')],), methodresponse=True))
out(x.dumps(({'outer': {'inner': [{'a': 1}, {'b': [2, 3]}]}, 'z': ''},), methodresponse=True))
out(x.dumps(x.Fault(4, 'Too many <parameters> & more')))
out(x.dumps((None,), methodresponse=True, allow_none=True))
out(x.dumps(('x',), methodresponse=True, encoding='iso-8859-1'))
)");
    // The accented letter and the euro sign each come out as one byte, E9 and 80. Python puts line
    // breaks around its base64 text, and they are kept in the value. Its None is sent as a nil
    // element, which gives no value.
    const char* expected[] = {
        "i:41",
        "{Name=s'caf\\xE9 \\x80',Count=i:3,Ok=b:1}",
        "[f:1.5,s'a&b <c>',t:20010203T04:05:06,64'\\x0AAP8=\\x0A']",
        "{outer={inner=[{a=i:1},{b=[i:2,i:3]}]},z=s''}",
        "err(4:Too many <parameters> & more)",
        "none",
        "s'x'",
    };
    // ASSERT, because the loop indexes expected by the number of documents. A Python run that
    // failed and wrote less would also stop here.
    ASSERT_EQ(docs.size(), std::size(expected));
    // One parser reads all the documents, so something left behind by a struct or a fault would
    // spoil the rows after it.
    TRpcClientParser parser;
    for (size_t i = 0; i < docs.size(); ++i)
        EXPECT_EQ(ParseReply(parser, docs[i]), expected[i]) << docs[i];
}

TEST(ClientParser, ReadsResponsesAndFaultsOfOurOwnWriter) {
    TRpcFunction response;
    IRpcArrayRef rows(new TRpcArray);
    for (int i = 0; i < 2; ++i) {
        IRpcStructRef row(new TRpcStruct);
        // The name needs escaping in the XML, and the index in it tells the two rows apart in the
        // expected text.
        row->AddItem("name", Format("R&D <%d>", i));
        row->AddItem("n", int32_t{i});
        row->AddItem("d", 2.5);
        // The comparison yields a bool, so the member is written as a boolean: 1 in the first row
        // and 0 in the second.
        row->AddItem("ok", i == 0);
        row->AddItemDateTime("t", EncodeDate(1999, 12, 31) + EncodeTime(23, 59, 59, 0));
        // The raw form takes text that is already base64, so "aGk=" must come back unchanged and
        // not encoded a second time.
        row->AddItemBase64Raw("b", "aGk=");
        rows->AddItem(row);
    }
    response.AddItem(rows);
    EXPECT_EQ(ParseReply(response.GetResponseXML()),
              "[{name=s'R&D <0>',n=i:0,d=f:2.5,ok=b:1,t=t:19991231T23:59:59,b=64'aGk='},"
              "{name=s'R&D <1>',n=i:1,d=f:2.5,ok=b:0,t=t:19991231T23:59:59,b=64'aGk='}]");
    // The rows are still in the function, but once an error is set the response is written as a
    // fault and holds only the code and the message.
    response.SetError(42, "Invalid <key> & \"more\"");
    EXPECT_EQ(ParseReply(response.GetResponseXML()), "err(42:Invalid <key> & \"more\")");
}

TEST(ClientParser, EveryTruncationParsesOrRaisesCleanly) {
    // Mixes the scalar kinds with an entity and a character of two bytes, so the cuts also fall
    // inside tags, inside "&amp;" and between the bytes C3 and A9. Nothing follows the root's end
    // tag, so even the loss of the last byte leaves the document incomplete.
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse><params>" +
        Param(Array(
            "<value>" +
            Struct(Member("s", "<string>k&amp;\xC3\xA9</string>") + Member("n", "<i4>12</i4>") +
                   Member("d", "<double>1.5</double>") +
                   Member("t", "<dateTime.iso8601>19980717T14:08:55</dateTime.iso8601>")) +
            "</value><value><boolean>1</boolean></value><value><base64>aGk=</base64></value>")) +
        "</params></methodResponse>";
    // Every prefix shorter than the whole is refused as an unusable answer
    // (600 when blank, 601 otherwise), never read as a value and never
    // raising; only the whole document gives the value.
    for (size_t len = 0; len <= doc.size(); ++len) {
        // Copies each prefix into a block of exactly its size. A view into doc would have the
        // remaining text behind it, and a read past the end would go unnoticed; here a memory
        // checker can catch it. A length of 0 is valid for the allocation and for the copy.
        std::unique_ptr<char[]> block(new char[len]);
        std::memcpy(block.get(), doc.data(), len);
        // Tries both settings because repairing empty strings must not make a cut document look
        // whole.
        for (const bool fix : {false, true}) {
            TRpcClientParser parser;
            parser.FixEmptyStrings = fix;
            const std::string got = ParseReply(parser, std::string_view(block.get(), len));
            if (len == doc.size()) {
                EXPECT_EQ(got,
                          "[{s=s'k&\\xE9',n=i:12,d=f:1.5,t=t:19980717T14:08:55},b:1,64'aGk=']");
                // The parser's own flag has to agree with the outcome: true for the full length
                // and false for every prefix.
                EXPECT_TRUE(parser.WholeDocument());
                continue;
            }
            EXPECT_FALSE(parser.WholeDocument()) << len;
            // Only the empty prefix is blank and gives 600. From the first "<" on the answer is
            // 601, at first because "xml" has not yet appeared and later because the root is not
            // closed.
            EXPECT_TRUE(got.starts_with("err(600:") || got.starts_with("err(601:"))
                << len << ": " << got;
        }
    }
}

}  // namespace
}  // namespace vlx
