// The response parser: the text of a methodResponse or fault becomes one
// TRpcResult. It is the base of the HTTP caller.
//
// A parser serves one caller at a time and takes no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Export.h"
#include "platform/XmlScanner.h"
#include "xmlrpc/XmlRpcParserCore.h"
#include "xmlrpc/XmlRpcTags.h"
#include "xmlrpc/XmlRpcTypes.h"

namespace vlx {

// Reads methodResponse and fault documents into one result. Element names are
// recognised in any letter case; the structure is not verified.
//
// - The first text after the start tag of a string (or directly of a
//   value), int, i4, double, dateTime.iso8601, base64 or boolean element
//   becomes a value; "[NULL]" in a string becomes the empty string. Content
//   and CDATA sections that follow one another are one text; a CDATA section
//   is taken literally. Outside any array or struct the value goes to the
//   result, a later one replacing an earlier one (of two parameters the last
//   wins).
// - An element whose content is empty or blank still gives its value: a
//   string (or a value without a type element) of exactly that content, an
//   empty base64 text; <value/> and <string/> are the empty string,
//   <base64/> empty base64, <struct/> and <array/> an empty struct and
//   array; <name></name> is the empty name. An empty number, boolean or date
//   raises its conversion error. Blank text between elements is ignored.
// - Base64 text keeps only the characters of its alphabet, "=" and line
//   breaks.
// - Content of <name> is added to the member-name list, used as a stack: a
//   struct member's value, and a struct or array closed inside a struct, take
//   the name added last.
// - A struct closed at the top becomes the result through SetAsStruct, so a
//   fault struct (one with a faultCode member) becomes an error result.
// - An unbalanced </params> hands the innermost open struct, then the
//   innermost open array, to the result and drops what is still open.
// - Comments, processing instructions, the XML declaration and a document
//   type declaration produce nothing.
class VLX_API TRpcClientParser {
public:
    // Makes nothing yet: the scanner, the value stack and the name list come
    // with the first parse.
    TRpcClientParser();
    virtual ~TRpcClientParser();
    TRpcClientParser(const TRpcClientParser&) = delete;
    TRpcClientParser& operator=(const TRpcClientParser&) = delete;

    // Parses one response into a new result, replacing the reference to the
    // previous one. Errors of the payload are results, not exceptions:
    // - only blanks and control characters: error 600 "The xml-rpc server
    //   returned a empty response";
    // - no "xml" anywhere (letter case significant): error 601 "Invalid
    //   payload received from xml-rpc server";
    // - a zero byte anywhere: error 601 "Invalid payload received from
    //   xml-rpc server: the document holds a NUL byte at byte N";
    // - a document that ends before its first element is closed: error 601
    //   "Invalid payload received from xml-rpc server: the document ends
    //   early, before its root element is closed" ("...: the document holds
    //   no element" when none started); nothing of what was read reaches
    //   the result.
    // A response with no value leaves the result dtNone. Raises EConvertError
    // with the conversion's message for a value that does not convert, and
    // EXmlRpcError for a struct value or a closed container that finds no
    // member name ("Struct value without a member name at byte N"), for
    // arrays and structs nested deeper than MaxDepth, and for a fault struct
    // that TRpcResult::SetAsStruct rejects; the result then holds what was
    // read so far. Whatever way a parse ended, the next one starts with an
    // empty value stack and name list.
    void Parse(std::string_view text);

    // Appends a name to the member-name list.
    void PushStructName(std::string_view name);
    // Removes and returns the name added last; raises EXmlRpcError "Struct
    // value without a member name" when the list is empty.
    std::string PopStructName();

    // Whether the last parse read a whole document: it ended normally, and
    // the text was not refused as empty, not XML, holding a NUL byte or cut
    // short. A fault document is whole too.
    bool WholeDocument() const noexcept { return FWhole; }

    // The result of the last parse (empty before the first); a counted
    // reference shared with the parser until the next parse replaces it.
    const IRpcResultRef& GetResult() const noexcept { return FResult; }

    // When set, the text goes through FixEmptyString before anything else,
    // so the empty-value forms it rewrites yield the empty string.
    bool FixEmptyStrings = false;

    // The deepest nesting of arrays and structs a parse accepts; one level
    // more raises EXmlRpcError "Arrays and structs nested deeper than 1024
    // levels at byte N" (N: the offset of the tag that opens one level too
    // many).
    int32_t MaxDepth = 1024;

protected:
    // The handlers of start tags, content and end tags; they read the
    // scanner's current part and are called only by Parse.
    void StartTag();
    void DataTag();
    void EndTag();

    IRpcResultRef FResult;

private:
    // Hands every part of the scan to its handler.
    void ScanParts();
    void EmptyTag();
    // Replaces the result by error 601 naming why the text is no answer.
    void Refuse(std::string_view why);
    std::string_view TakeName();
    // A value to the result (no open value), to the open struct under the
    // name added last, or to the open array.
    void AddValue(TRpcTag tag, std::string_view text);
    void CloseArray();

    std::unique_ptr<TXmlScanner> FScanner;
    TRpcParserCore FCore;  // the open values and the text of value elements
    std::vector<std::string> FNames;
    size_t FNameCount = 0;  // the entries of FNames in use (the rest keep their buffers)
    TRpcResult* FResultItem = nullptr;  // the object FResult refers to
    TRpcTag FLastTag = TRpcTag::tgNone;
    bool FWhole = false;
};

}  // namespace vlx
