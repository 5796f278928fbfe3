// The request parser: what each form of a posted methodCall produces, how
// failures are reported and that they leave the next parse untouched, the
// nesting limit, documents written by Python and by our own writer, and every
// truncation of a call.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/Base64.h"
#include "support/parse_values.h"
#include "xmlrpc/XmlRpcServerParser.h"

namespace vlx {
namespace {

using parsetest::Describe;
using parsetest::Printable;

// "name(param, param)" or "raise: message".
std::string ParseCall(TRpcServerParser& parser, std::string_view text) {
    try {
        parser.Parse(text);
    } catch (const Exception& e) {
        return std::string("raise: ") + e.what();
    }
    const std::unique_ptr<TRpcResultList> list = parser.GetParameters();
    std::string out = Printable(parser.GetMethodName()) + "(";
    for (int32_t i = 0; i < list->Count(); ++i) {
        if (i > 0) out += ", ";
        out += Describe(*list->Items(i));
    }
    return out + ")";
}

std::string ParseCall(std::string_view text) {
    TRpcServerParser parser;
    return ParseCall(parser, text);
}

std::string Call(const std::string& params, const std::string& name = "m") {
    return "<?xml version=\"1.0\"?>\r\n<methodCall>\r\n<methodName>" + name +
           "</methodName>\r\n<params>\r\n" + params + "</params>\r\n</methodCall>\r\n";
}
std::string Param(const std::string& value) {
    return "<param>\r\n<value>" + value + "</value>\r\n</param>\r\n";
}
std::string Member(const std::string& name, const std::string& value) {
    return "<member><name>" + name + "</name><value>" + value + "</value></member>\r\n";
}
std::string Struct(const std::string& members) {
    return "<struct>\r\n" + members + "</struct>";
}
std::string Array(const std::string& values) {
    return "<array><data>\r\n" + values + "</data></array>";
}

struct Case {
    std::string text;
    const char* expected;
};

TEST(ServerParser, ElementNamesAreRecognisedInAnyLetterCase) {
    const struct {
        const char* name;
        TRpcTag tag;
    } cases[] = {
        {"i4", TRpcTag::tgI4},
        {"I4", TRpcTag::tgI4},
        {"int", TRpcTag::tgInt},
        {"iNt", TRpcTag::tgInt},
        {"name", TRpcTag::tgName},
        {"value", TRpcTag::tgValue},
        {"VALUE", TRpcTag::tgValue},
        {"param", TRpcTag::tgParam},
        {"params", TRpcTag::tgParams},
        {"array", TRpcTag::tgArray},
        {"string", TRpcTag::tgString},
        {"struct", TRpcTag::tgStruct},
        {"STRUCT", TRpcTag::tgStruct},
        {"double", TRpcTag::tgDouble},
        {"base64", TRpcTag::tgBase64},
        {"boolean", TRpcTag::tgBoolean},
        {"methodName", TRpcTag::tgMethodName},
        {"dateTime.iso8601", TRpcTag::tgDateTime},
        {"DATETIME.ISO8601", TRpcTag::tgDateTime},
        // Blanks and control characters around the name are trimmed.
        {"\x01int\x7f", TRpcTag::tgOther},
        {"\x01int\x1f", TRpcTag::tgInt},
        // Near misses.
        {"", TRpcTag::tgOther},
        {"int4", TRpcTag::tgOther},
        {"i5", TRpcTag::tgOther},
        {"strinh", TRpcTag::tgOther},
        {"structs", TRpcTag::tgOther},
        {"nil", TRpcTag::tgOther},
        {"value1", TRpcTag::tgOther},
        {"dateTime", TRpcTag::tgOther},
        {"i\x14", TRpcTag::tgOther},
        {"VAL\xD5"
         "E",
         TRpcTag::tgOther},
    };
    for (const auto& c : cases) EXPECT_EQ(RpcTagOf(c.name), c.tag) << Printable(c.name);
}

TEST(ServerParser, ScalarParameters) {
    const Case cases[] = {
        {Call(Param("<i4>41</i4>"), "Add"), "Add(i:41)"},
        {Call(Param("<I4>41</I4>") + Param("<int>-7</int>") + Param("<INT>+3</INT>")),
         "m(i:41, i:-7, i:3)"},
        {Call(Param("<int4>5</int4>") + Param("<nil/>")), "m(f:0, f:0)"},
        {Call(Param("abc")), "m(s'abc')"},
        {Call(Param("<string>abc</string>")), "m(s'abc')"},
        {Call(Param("<string>  a b </string>")), "m(s'  a b ')"},
        {Call(Param("<string>[NULL]</string>")), "m(s'')"},
        {Call(Param("<string> [NULL]</string>")), "m(s' [NULL]')"},
        {Call(Param("[NULL]")), "m(s'')"},
        {Call(Param("<string>[null]</string>")), "m(s'[null]')"},
        // Empty and blank elements are values of exactly that content.
        {Call(Param("<string></string>") + Param("<string> \r\n\t</string>")),
         "m(s'', s' \\x0D\\x0A\\x09')"},
        {Call(Param("<string/>") + Param("") + Param("  ") + "<param><value/></param>"),
         "m(s'', s'', s'  ', s'')"},
        {Call(Param("<base64></base64>") + Param("<base64/>") + Param("<base64> \r\n</base64>")),
         "m(64'', 64'', 64'\\x0D\\x0A')"},
        {Call(Param("<struct/>") + Param("<array/>") + Param("<array><data/></array>")),
         "m({}, [], [])"},
        {Call(Param("<i4/>")), "raise: '' is not a valid integer value"},
        // Blank text between elements is no value.
        {Call(Param(" <i4>1</i4> ") + Param("\r\n<string>s</string>\r\n")), "m(i:1, s's')"},
        {Call(Param("<string>a&amp;b &lt;c&gt;</string>")), "m(s'a&b <c>')"},
        {Call(Param("<double>1.5</double>") + Param("<double>-2E3</double>")), "m(f:1.5, f:-2000)"},
        {Call(Param("<boolean>1</boolean>") + Param("<boolean>0</boolean>") +
              Param("<boolean>TRUE</boolean>") + Param("<boolean>false</boolean>") +
              Param("<boolean>2</boolean>")),
         "m(b:1, b:0, b:1, b:0, b:1)"},
        {Call(Param("<dateTime.iso8601>19980717T14:08:55</dateTime.iso8601>") +
              Param("<DATETIME.ISO8601>19980717T14:08:55Z</DATETIME.ISO8601>")),
         "m(t:19980717T14:08:55, t:19980717T14:08:55)"},
        {Call(Param("<base64>\r\naGVs\r\nbG8=\r\n</base64>")),
         "m(64'\\x0D\\x0AaGVs\\x0D\\x0AbG8=\\x0D\\x0A')"},
        // CDATA is content taken literally, joined with the text around it.
        {Call(Param("<![CDATA[abc]]>") + Param("<string><![CDATA[abc]]></string>")),
         "m(s'abc', s'abc')"},
        {Call(Param("<string>a &amp;<![CDATA[<b>&amp;]]>c</string>")), "m(s'a &<b>&amp;c')"},
        {Call(Param("<string><![CDATA[caf\xC3\xA9]]>\xC3\xA9</string>")), "m(s'caf\\xE9\\xE9')"},
        {Call(Param("<i4><![CDATA[4]]>2</i4>")), "m(i:42)"},
        // Base64 text keeps its alphabet, "=" and line breaks only.
        {Call(Param("<base64>aG &lt;/base64&gt;k=\r\n\t</base64>")),
         "m(64'aG/base64k=\\x0D\\x0A')"},
        // A comment splits the content: the parameter keeps the last piece.
        {Call(Param("<string>ab<!-- c -->cd</string>")), "m(s'cd')"},
        {Call(Param("<i4>4<!-- c -->2</i4>")), "m(i:2)"},
        // Letter case and blanks in element names do not matter.
        {"<METHODCALL><METHODNAME>Up</METHODNAME><PARAMS><PARAM><VALUE><STRING>x</STRING>"
         "</VALUE></PARAM></PARAMS></METHODCALL>",
         "Up(s'x')"},
        {"<methodCall><methodName >n</methodName ><params><param ><value ><i4 >1</i4 ></value>"
         "</param></params></methodCall>",
         "n(i:1)"},
        {Call(Param("<unknown>x</unknown>")), "m(f:0)"},
        // An end tag ends the element whose content is used: text after it is not.
        {Call(Param("<i4>1</i4>5") + Param("<string>a</string>b")), "m(i:1, s'a')"},
        {Call("<param/>" + Param("<i4>1</i4>") + "<param></param>"), "m(i:1, f:0)"},
        // Text holding unescaped markup is read leniently and ends at the
        // stray tag.
        {Call(Param("<string>a&b<c>d</string>")), "m(s'a&b')"},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseCall(c.text), c.expected) << c.text;
}

TEST(ServerParser, MethodName) {
    const Case cases[] = {
        {Call("", " Add "), "' Add '"},
        {Call("", "a&amp;b"), "a&b()"},
        {Call("", ""), "()"},
        {"<methodCall><params/></methodCall>", "()"},
        {"<methodCall><methodName>a<!-- x -->b</methodName></methodCall>", "b()"},
        {"not xml at all", "raise: The request holds no XML element"},
        {"", "raise: The request holds no XML element"},
    };
    for (const Case& c : cases) {
        TRpcServerParser parser;
        std::string got = ParseCall(parser, c.text);
        if (std::string_view(c.expected).front() == '\'') got = "'" + parser.GetMethodName() + "'";
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

TEST(ServerParser, StructsAndArrays) {
    const Case cases[] = {
        {Call(Param(
             Struct(Member("VLXMLRPCKey", "<string>k</string>") + Member("n", "<int>1</int>")))),
         "m({VLXMLRPCKey=s'k',n=i:1})"},
        {Call(Param(Array("<value><i4>1</i4></value><value>x</value><value><boolean>0</boolean>"
                          "</value>"))),
         "m([i:1,s'x',b:0])"},
        // Integers in every spelling inside containers; int4 adds nothing.
        {Call(Param(Struct(Member("a", "<i4>1</i4>") + Member("b", "<I4>2</I4>") +
                           Member("c", "<Int>3</Int>") + Member("d", "<int4>4</int4>")))),
         "m({a=i:1,b=i:2,c=i:3})"},
        {Call(Param(Array("<value><int4>4</int4></value><value><INT>5</INT></value>"))),
         "m([i:5])"},
        // Empty and blank values are members and elements like any other.
        {Call(Param(Struct(Member("a", "<string></string>") + Member("b", "<string>  </string>") +
                           Member("c", "<string>[NULL]</string>") + Member("d", "<base64/>") +
                           Member("e", "<struct/>") + Member("f", "")))),
         "m({a=s'',b=s'  ',c=s'',d=64'',e={},f=s''})"},
        {Call(Param(Array("<value><string></string></value><value>  </value><value>z</value>"
                          "<value/><value><array/></value>"))),
         "m([s'',s'  ',s'z',s'',[]])"},
        {Call(Param(Struct("<member><name></name><value>v</value></member>"))), "m({=s'v'})"},
        // Names are kept untrimmed.
        {Call(Param(Struct(Member(" k ", "1")))), "m({ k =s'1'})"},
        // A nested struct goes under its own member's name, not the name of
        // the inner struct's last member; the same for an array of structs.
        {Call(Param(Struct(Member("outer", Struct(Member("x", "<i4>1</i4>") + Member("y", "2"))) +
                           Member("after", "3")))),
         "m({outer={x=i:1,y=s'2'},after=s'3'})"},
        {Call(
             Param(Struct(Member("list", Array("<value>" + Struct(Member("a", "1")) + "</value>" +
                                               "<value>" + Struct(Member("b", "2")) + "</value>")) +
                          Member("tail", "t")))),
         "m({list=[{a=s'1'},{b=s'2'}],tail=s't'})"},
        {Call(Param(Array("<value>" + Array("<value>1</value>") + "</value><value>" +
                          Struct(Member("s", Array(""))) + "</value>"))),
         "m([[s'1'],{s=[]}])"},
        // A comment splits a value into one member or element per piece.
        {Call(Param(Struct(Member("k", "<string>ab<!-- -->cd</string>")))), "m({k=s'ab',k=s'cd'})"},
        {Call(Param(Array("<value>ab<!-- -->cd</value>"))), "m([s'ab',s'cd'])"},
        // A member name read before any struct opened is ignored.
        {Call(Param("<name>lost</name>" + Struct(Member("k", "v")))), "m({k=s'v'})"},
        // Unbalanced closers of the other kind change nothing.
        {Call(Param(Struct(Member("k", "v") + "</array>"))), "m({k=s'v'})"},
        {Call(Param(Array("<value>v</value></struct>"))), "m([s'v'])"},
        // Closers on a parameter item itself change nothing either.
        {Call(Param("<i4>1</i4></array></struct>")), "m(i:1)"},
        // A name split by a comment: the struct's current member takes the last
        // piece, and the enclosing member keeps its own name.
        {Call(Param(Struct(
             Member("o", Struct("<member><name>a<!-- -->b</name><value>1</value></member>"))))),
         "m({o={b=s'1'}})"},
        // A struct or array whose end tag never comes is dropped.
        {Call(Param("<i4>5</i4>") + "<param><value><struct><member><name>k</name><value>1"),
         "m(i:5, f:0)"},
        // Two params, in document order.
        {Call(Param(Struct(Member("a", "1"))) + Param(Array("<value>2</value>"))),
         "m({a=s'1'}, [s'2'])"},
        // A parameter struct with faultCode becomes an error item.
        {Call(Param(Struct(Member("faultCode", "<int>4</int>") + Member("faultString", "x")))),
         "m(err(4:x))"},
        {Call(Param(Struct(Member("FAULTCODE", "<int>5</int>") + Member("faultString", "y")))),
         "m(err(5:y))"},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseCall(c.text), c.expected) << c.text;
}

TEST(ServerParser, FailuresNameTheirCause) {
    const Case cases[] = {
        {Call(Param("<int>x</int>")), "raise: 'x' is not a valid integer value"},
        {Call(Param(Struct(Member("n", "<int>12a</int>")))),
         "raise: '12a' is not a valid integer value"},
        {Call(Param(Array("<value><double>1,5</double></value>"))),
         "raise: '1,5' is not a valid floating point value"},
        {Call(Param("<boolean>yes</boolean>")), "raise: 'yes' is not a valid boolean value"},
        {Call(Param("<int>2147483648</int>")), "raise: '2147483648' is not a valid integer value"},
        {Call(Param(Struct(Member("faultCode", "<int>4</int>")))),
         "raise: Key [faultString] not found"},
        {Call(Param(Struct(Member("faultCode", "x") + Member("faultString", "y")))),
         "raise: Item is not a integer type"},
        {"<methodCall></array></methodCall>",
         "raise: End tag </array> at byte 12 closes no value inside a parameter"},
        {"<struct></struct>",
         "raise: End tag </struct> at byte 8 closes no value inside a parameter"},
        // A zero byte would end the text for the scanner: the call is refused
        // rather than carried out with what stands before it.
        {std::string("<methodCall><methodName>Add</methodName>\0<params/></methodCall>", 62),
         "raise: The request holds a NUL byte at byte 40"},
        {Call(Param("<i4>1</i4>")).substr(0, 70),
         "raise: The request ends early, before its root element is closed"},
    };
    for (const Case& c : cases) {
        const std::string got = ParseCall(c.text);
        // The platform's wording may add to the message; the start must match.
        EXPECT_EQ(got.substr(0, std::strlen(c.expected)), c.expected) << c.text;
    }
    // A date the conversion rejects raises too, naming the problem.
    EXPECT_EQ(ParseCall(Call(Param("<dateTime.iso8601>19981317T00:00:00</dateTime.iso8601>")))
                  .rfind("raise: ", 0),
              0u);
}

TEST(ServerParser, NothingCarriesOverToTheNextParse) {
    TRpcServerParser parser;
    EXPECT_EQ(
        ParseCall(parser,
                  Call(Param(Struct(Member("a", Array("<value><int>x</int></value>")))), "Bad")),
        "raise: 'x' is not a valid integer value");
    EXPECT_EQ(ParseCall(parser, Call(Param("<i4>1</i4>"), "Good")), "Good(i:1)");
    // A parse without a method name after one with a name.
    EXPECT_EQ(ParseCall(parser, "<methodCall><params>" + Param("2") + "</params></methodCall>"),
              "(s'2')");
    // Open values of a failed parse never reach the next one's parameters.
    parser.Parse(Call(Param("<i4>1</i4>") + "<param><value><array><data><value>"));
    EXPECT_THROW(parser.Parse(Call(Param("<int>bad</int>"))), EConvertError);
    EXPECT_EQ(ParseCall(parser, Call(Param("<i4>3</i4>"), "Third")), "Third(i:3)");
    // Member names of an earlier parse are gone.
    parser.Parse(Call("<param><value><struct><member><name>stale</name>"));
    EXPECT_EQ(ParseCall(parser, Call(Param("<struct><member><value>v</value></member></struct>"))),
              "m({=s'v'})");
    // The character set of an earlier document does not carry over.
    EXPECT_EQ(ParseCall(parser, Call(Param("\xC3\xA9"))), "m(s'\\xE9')");
    EXPECT_EQ(ParseCall(parser, "<methodCall><methodName>m</methodName><params>" +
                                    Param("\xC3\xA9") + "</params></methodCall>"),
              "m(s'\\xC3\\xA9')");
}

TEST(ServerParser, CharacterSetFollowsTheDocumentsDeclaration) {
    const std::string body = "<methodCall><methodName>m</methodName><params>" +
                             Param("<string>\xC3\xA9|&#233;|&#xE9;</string>") +
                             "</params></methodCall>";
    const Case cases[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body, "m(s'\\xE9|\\xE9|\\xE9')"},
        {"<?xml version=\"1.0\" encoding=\"utf-8\"?>" + body, "m(s'\\xE9|\\xE9|\\xE9')"},
        {"<?xml version=\"1.0\"?>" + body, "m(s'\\xE9|\\xE9|\\xE9')"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + body, "m(s'\\xC3\\xA9|\\xE9|\\xE9')"},
        // A peer that declares US-ASCII may still send UTF-8.
        {"<?xml version=\"1.0\" encoding=\"us-ascii\"?>" + body, "m(s'\\xE9|\\xE9|\\xE9')"},
        {body, "m(s'\\xC3\\xA9|\\xE9|\\xE9')"},
        // A character Windows-1252 lacks, and one it has above FF.
        {Call(Param("\xE4\xB8\xAD\xE2\x82\xAC")), "m(s'\\xBF\\x80')"},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseCall(c.text), c.expected) << Printable(c.text);
}

TEST(ServerParser, DocumentTypeDeclarationNeverReadsAFile) {
    const auto dir = std::filesystem::path(parsetest::ScratchDir("vlx_server_parser_dtd"));
    std::filesystem::create_directories(dir);
    const auto secret = dir / "secret.txt";
    std::ofstream(secret) << "TOPSECRET";
    const std::string doc =
        "<?xml version=\"1.0\"?>\r\n<!DOCTYPE methodCall [\r\n<!ENTITY file SYSTEM \"" +
        secret.string() + "\">\r\n<!ENTITY url SYSTEM \"file://" + secret.string() +
        "\">\r\n]>\r\n<methodCall><methodName>m&file;</methodName><params>" +
        Param("<string>&file;&url;</string>") + "</params></methodCall>";
    EXPECT_EQ(ParseCall(doc), "m&file;(s'&file;&url;')");
    std::filesystem::remove_all(dir);
}

// 100,000 nested arrays in one parameter, about 1.5 MB of text: refused at
// level 1025 on a thread with a small stack, and the parser is fine afterwards.
TEST(ServerParser, RefusesNestingDeeperThanTheLimit) {
    std::string deep = "<methodCall><methodName>m</methodName><params><param><value>";
    const size_t firstArray = deep.size();
    for (int i = 0; i < 100000; ++i) deep += "<array><data><value>";
    for (int i = 0; i < 100000; ++i) deep += "</value></data></array>";
    deep += "</value></param></params></methodCall>";
    const size_t levelLength = std::strlen("<array><data><value>");
    std::string outcome;
    parsetest::RunOnSmallStack(256 * 1024, [&] {
        TRpcServerParser parser;
        outcome = ParseCall(parser, deep);
        outcome += " | " + ParseCall(parser, Call(Param("<i4>1</i4>")));
    });
    EXPECT_EQ(outcome,
              Format("raise: Arrays and structs nested deeper than 1024 levels at byte %zu",
                     firstArray + 1024 * levelLength) +
                  " | m(i:1)");
}

TEST(ServerParser, NestingUpToTheLimitIsReadAndReleasedOnASmallStack) {
    const auto nested = [](int levels, bool structs) {
        std::string v = "<i4>7</i4>";
        for (int i = 0; i < levels; ++i)
            v = structs ? Struct(Member("k", v)) : Array("<value>" + v + "</value>");
        return Call(Param(v));
    };
    std::string arrays, structs, limited;
    parsetest::RunOnSmallStack(256 * 1024, [&] {
        TRpcServerParser parser;
        parser.Parse(nested(1024, false));
        auto list = parser.GetParameters();
        IRpcArrayRef a = list->Items(0)->GetAsArray();
        for (int i = 1; i < 1024; ++i) a = a->GetItems(0)->GetAsArray();
        arrays = Describe(*a->GetItems(0));
        parser.Parse(nested(1024, true));
        list = parser.GetParameters();
        structs = list->Items(0)->GetAsStruct()->GetKeys("k")->IsStruct() ? "ok" : "bad";
        list.reset();
        parser.MaxDepth = 3;
        limited = ParseCall(parser, nested(3, true)) + " | " + ParseCall(parser, nested(4, false));
    });
    EXPECT_EQ(arrays, "i:7");
    EXPECT_EQ(structs, "ok");
    const std::string four = nested(4, false);
    size_t fourth = 0;
    for (int i = 0; i < 4; ++i) fourth = four.find("<array>", i == 0 ? 0 : fourth + 1);
    EXPECT_EQ(limited, Format("m({k={k={k=i:7}}}) | raise: Arrays and structs nested deeper than 3 "
                              "levels at byte %zu",
                              fourth));
}

TEST(ServerParser, ParameterListOwnsItsItems) {
    TRpcServerParser parser;
    parser.Parse(Call(Param("1") + Param("2")));
    std::unique_ptr<TRpcResultList> list = parser.GetParameters();
    ASSERT_EQ(list->Count(), 2);
    EXPECT_THROW(list->Items(2), EListError);
    EXPECT_THROW(list->Items(-1), EListError);
    // A handler may keep a counted reference beyond the list's life.
    IRpcResultRef kept(list->Items(1));
    list.reset();
    EXPECT_EQ(kept->GetAsString(), "2");
    // The parser has handed everything over.
    EXPECT_EQ(parser.GetParameters()->Count(), 0);
    EXPECT_EQ(parser.GetMethodName(), "m");
}

// Python's xmlrpc.client writes these calls; each must read as the values
// Python meant.
TEST(ServerParser, ReadsCallsWrittenByPython) {
    const std::vector<std::string> docs = parsetest::PythonDocuments(R"(
import sys, datetime, xmlrpc.client as x
def out(s):
    sys.stdout.buffer.write(s.encode('utf-8') + b'\0')
out(x.dumps((41,), 'GetCount'))
out(x.dumps(({'VLXMLRPCKey': 'k3y', 'n': -5},), 'GetRecord'))
out(x.dumps(('a&b <c> "q" \'s\'', 'caf\u00e9 \u20ac \u4e2d', '', '  pad  '), 'Strings'))
out(x.dumps((1.5, -0.25, 1e20, True, False), 'Numbers'))
out(x.dumps((datetime.datetime(1998, 7, 17, 14, 8, 55), x.Binary(b'hello world')), 'Dates'))
out(x.dumps(([1, 'two', [3.5, {'k': [True]}]], {'outer': {'inner': 'v'}, 'list': [{'a': 1}, {'b': 2}]}), 'Nested'))
out(x.dumps(({},[]), 'Empty'))
out(x.dumps((None,), 'Nil', allow_none=True))
out(x.dumps((), 'NoParams'))
)");
    const char* expected[] = {
        "GetCount(i:41)",
        "GetRecord({VLXMLRPCKey=s'k3y',n=i:-5})",
        "Strings(s'a&b <c> \"q\" 's'', s'caf\\xE9 \\x80 \\xBF', s'', s'  pad  ')",
        "Numbers(f:1.5, f:-0.25, f:1E20, b:1, b:0)",
        "Dates(t:19980717T14:08:55, 64'\\x0AaGVsbG8gd29ybGQ=\\x0A')",
        "Nested([i:1,s'two',[f:3.5,{k=[b:1]}]], {outer={inner=s'v'},list=[{a=i:1},{b=i:2}]})",
        "Empty({}, [])",
        "Nil(f:0)",
        "NoParams()",
    };
    ASSERT_EQ(docs.size(), std::size(expected));
    TRpcServerParser parser;
    for (size_t i = 0; i < docs.size(); ++i)
        EXPECT_EQ(ParseCall(parser, docs[i]), expected[i]) << docs[i];
}

// Our own writer's calls read back as the values written.
TEST(ServerParser, ReadsCallsOfOurOwnWriter) {
    IRpcFunctionRef call(new TRpcFunction);
    call->SetObjectMethod("Round<Trip>");
    IRpcStructRef s(new TRpcStruct);
    s->AddItem("VLXMLRPCKey", "a&b");
    s->AddItem("n", int32_t{-12});
    s->AddItem("d", 0.125);
    s->AddItem("flag", true);
    s->AddItemDateTime("when", EncodeDate(2024, 2, 29) + EncodeTime(23, 59, 58, 0));
    s->AddItemBase64Str("bin", std::string(58, 'x'));
    IRpcArrayRef a(new TRpcArray);
    a->AddItem(int32_t{7});
    a->AddItem(false);
    a->AddItemBase64Str("hi");
    a->AddItem(s);
    s->AddItem("empty", "");
    call->AddItem(a);
    call->AddItem("x<y");
    call->AddItem(int32_t{2147483647});
    EXPECT_EQ(ParseCall(call->GetRequestXML()),
              "Round<Trip>([i:7,b:0,64'aGk=',{VLXMLRPCKey=s'a&b',n=i:-12,d=f:0.125,flag=b:1,"
              "when=t:20240229T23:59:58,bin=64'" +
                  Printable(Base64Encode(std::string(58, 'x'), true)) +
                  "',empty=s''}], s'x<y', i:2147483647)");
}

// Every prefix of a call, at the end of an exact-size heap block: each parses
// or raises one of ours, and never reads past the end.
TEST(ServerParser, EveryTruncationParsesOrRaisesCleanly) {
    const std::string doc =
        "<?xml version=\"1.0\"?>\r\n<methodCall><methodName>GetRecord</methodName><params>" +
        Param(Struct(Member("VLXMLRPCKey", "<string>k&amp;\xC3\xA9</string>") +
                     Member("n", "<i4>12</i4>") + Member("d", "<double>1.5</double>") +
                     Member("t", "<dateTime.iso8601>19980717T14:08:55</dateTime.iso8601>") +
                     Member("a", Array("<value><boolean>1</boolean></value><value><base64>aGk="
                                       "</base64></value>")))) +
        "</params></methodCall>";
    // Every prefix shorter than the whole is refused, and nothing of it is
    // left for GetParameters.
    for (size_t len = 0; len < doc.size(); ++len) {
        std::unique_ptr<char[]> block(new char[len]);
        std::memcpy(block.get(), doc.data(), len);
        TRpcServerParser parser;
        const std::string got = ParseCall(parser, std::string_view(block.get(), len));
        EXPECT_TRUE(got == "raise: The request holds no XML element" ||
                    got == "raise: The request ends early, before its root element is closed")
            << len << ": " << got;
        EXPECT_EQ(parser.GetParameters()->Count(), 0) << len;
        EXPECT_EQ(parser.GetMethodName(), "") << len;
    }
    EXPECT_EQ(ParseCall(doc),
              "GetRecord({VLXMLRPCKey=s'k&\\xE9',n=i:12,d=f:1.5,t=t:19980717T14:08:55,a=[b:1,64'"
              "aGk=']})");
}

}  // namespace
}  // namespace vlx
