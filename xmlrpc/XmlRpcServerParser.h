// The request parser: the text of a posted methodCall becomes a method name
// and a list of parameter items.
//
// One parser serves one parse at a time and has no lock of its own; the
// server guards it with its parser lock.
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

// The parameters of one request, in document order: TRpcResult items that the
// list owns. Destroying the list releases every item; a caller that keeps a
// counted reference (IRpcResultRef) to an item keeps that item alive.
class VLX_API TRpcResultList {
public:
    int32_t Count() const noexcept { return static_cast<int32_t>(FItems.size()); }
    // The item at the index; the list keeps it. Raises EListError for an index
    // outside 0 .. Count-1.
    TRpcResult* Items(int32_t index) const;
    TRpcResult* operator[](int32_t index) const { return Items(index); }
    // Appends the item; the list takes ownership of it.
    void Add(TRpcResult* item);
    void Clear() noexcept { FItems.clear(); }

private:
    std::vector<TRef<TRpcResult>> FItems;
};

// Reads methodCall documents. Element names are recognised in any letter
// case; the structure (methodCall, params, param, value, member, data) is not
// verified: the parser reacts to the elements wherever they occur.
//
// - <param> opens a parameter item (dtFloat 0 until a value reaches it);
//   <array> and <struct> open values that their end tags attach to the value
//   below them: a parameter item, an array (appended) or a struct (under the
//   name of the member that holds them).
// - Content of <methodName> becomes the method name, untrimmed; content of
//   <name> the current member name of the innermost struct, untrimmed.
// - Content of string (or directly of value), int, i4, double,
//   dateTime.iso8601, base64 and boolean elements becomes a value; "[NULL]"
//   in a string becomes the empty string. Content and CDATA sections that
//   follow one another are one text; a CDATA section is taken literally.
//   Every text before the next end tag is used, so a value split by a
//   comment gives a parameter its last piece and a struct or an array one
//   member or element per piece.
// - An element whose content is empty or blank still gives its value: a
//   string (or a value without a type element) of exactly that content, an
//   empty base64 text; <value/> and <string/> are the empty string,
//   <base64/> empty base64, <struct/> and <array/> an empty struct and
//   array. An empty number, boolean or date raises its conversion error.
//   Blank text between elements is ignored.
// - Base64 text keeps only the characters of its alphabet, "=" and line
//   breaks.
// - Comments, processing instructions, the XML declaration, a document type
//   declaration and <param/> produce nothing.
// - Text without any element, a text cut short before its first element
//   closes, and a text that holds a zero byte are refused (Parse raises);
//   other malformed text is read leniently.
class VLX_API TRpcServerParser {
public:
    TRpcServerParser();
    ~TRpcServerParser();
    TRpcServerParser(const TRpcServerParser&) = delete;
    TRpcServerParser& operator=(const TRpcServerParser&) = delete;

    // Reads one method call. Starts afresh: whatever an earlier parse left
    // (method name, open values, member names) is dropped first. Raises
    // - EXmlRpcError "The request holds a NUL byte at byte N" for a text that
    //   holds a zero byte, "The request ends early, before its root element
    //   is closed" for one cut short and "The request holds no XML element"
    //   for one without any; nothing of such a text is kept;
    // - EConvertError with the conversion's message ("'x' is not a valid
    //   integer value") for a value that does not convert;
    // - EXmlRpcError for an </array> or </struct> that finds no open value or
    //   nothing below the value it closes, for arrays and structs nested
    //   deeper than MaxDepth, and for a fault struct parameter that
    //   TRpcResult::SetAsStruct rejects.
    // After a failure, the next parse is unaffected.
    void Parse(std::string_view text);

    // Hands over the parameter items of the last parse in document order and
    // leaves the parser without them; arrays and structs still open (their end
    // tag never came) are dropped, their parameter keeping what it had.
    std::unique_ptr<TRpcResultList> GetParameters();

    // The method name of the last parse; empty when it had none. Stays until
    // the next parse.
    const std::string& GetMethodName() const noexcept { return FMethodName; }

    // The deepest nesting of arrays and structs a parse accepts; one level
    // more raises EXmlRpcError "Arrays and structs nested deeper than 1024
    // levels at byte N" (N: the offset of the tag that opens one level too
    // many). Keeps what a client can post within reach of the code that walks
    // value trees recursively, such as the writers.
    int32_t MaxDepth = 1024;

protected:
    // The handlers of start tags, content and end tags; they read the
    // scanner's current part and are called only by Parse.
    void StartTag();
    void DataTag();
    void EndTag();

private:
    // Hands every part of the scan to its handler.
    void ScanParts();
    void EmptyTag();
    void Reset() noexcept;
    // The top entry of the member-name stack; empty when no struct is open.
    std::string_view CurrentMemberName() const noexcept;
    [[noreturn]] void RaiseUnbalanced(const char* element) const;

    TXmlScanner FScanner;
    TRpcParserCore FCore;  // the open values and the text of value elements
    TRpcTag FLastTag = TRpcTag::tgNone;
    std::vector<std::string> FMemberNames;
    size_t FMemberCount = 0;  // the entries of FMemberNames in use (the rest keep their buffers)
    std::string FMethodName;
};

}  // namespace vlx
