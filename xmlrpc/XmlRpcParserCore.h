// What the request and response parsers share: the open values and their
// nesting limit, the text of value elements (content and CDATA joined, empty
// and blank content included), base64 text kept to its alphabet, and storing
// a value element's text as a value.
//
// The parsers differ in how they use this (which content parts they take,
// where a struct's member names come from, where a value outside any
// container goes); each says so at its handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Export.h"
#include "platform/XmlScanner.h"
#include "xmlrpc/XmlRpcTags.h"
#include "xmlrpc/XmlRpcTypes.h"

namespace vlx {

class VLX_API TRpcParserCore {
public:
    // One open value: a parameter item (request parser only), an array or a
    // struct.
    struct TOpenValue {
        TRef<TRpcResult> Result;
        TRef<TRpcArray> Array;
        TRef<TRpcStruct> Struct;
    };

    // Starts a parse: no open values, no text.
    void Reset() noexcept;

    // Opens an array or a struct (tag tgArray or tgStruct); raises
    // EXmlRpcError "Arrays and structs nested deeper than N levels at byte B"
    // when maxDepth of them are open already.
    void Open(TRpcTag tag, int32_t maxDepth, size_t offset);
    // Takes the innermost open value off the stack.
    TOpenValue Close();
    std::vector<TOpenValue>& Stack() noexcept { return FStack; }
    bool Empty() const noexcept { return FStack.empty(); }
    TOpenValue& Top() noexcept { return FStack.back(); }

    // Gives a closed array or struct to a parent value: an array appends it,
    // a struct adds it under key, a parameter or result item takes it as its
    // value (a struct through the item's own SetAsStruct).
    static void Attach(TOpenValue& parent, const TOpenValue& closed, std::string_view key);
    static void Attach(TRpcResult& item, const TOpenValue& closed);
    // Stores the text of a value element with the tag (a value tag) as a
    // value: appended to an array, added to a struct under key, or set on an
    // item. Numbers, dates and booleans raise their conversion errors.
    void AddValue(TOpenValue& parent, TRpcTag tag, std::string_view key, std::string_view text) {
        if (tag == TRpcTag::tgBase64) text = Base64Text(text);
        if (parent.Array)
            parent.Array->LoadRawData(ValueTagType(tag), text);
        else if (parent.Struct)
            parent.Struct->LoadRawData(ValueTagType(tag), key, text);
        else
            SetItemFromText(*parent.Result, tag, text);
    }
    void SetValue(TRpcResult& item, TRpcTag tag, std::string_view text);

    // The text of content and CDATA parts that follow one another is one
    // text. Feed hands the current part of the scanner (content or CDATA) to
    // the core; it returns true when the text is complete (the next part is
    // markup of another kind), and Text() is then the joined text, valid
    // until the next Feed. A text of one part is the scanner's own view.
    bool Feed(const TXmlScanner& scanner) {
        if (!FPending && !scanner.NextIsText()) {
            FText = scanner.CurContent();
            return true;
        }
        return FeedPart(scanner);
    }
    std::string_view Text() const noexcept { return FText; }
    // A text still pending when the scan ended (its last part was followed by
    // markup that never ended).
    bool Pending() const noexcept { return FPending; }
    // Ends a pending text: Text() is then what it held.
    void Finish() noexcept {
        FPending = false;
        FText = FJoined;
    }

    // What an element that carries text held when nothing of it was used:
    // its blank content (or nothing), kept from its start tag to its end tag,
    // so that an empty or blank string, base64 or value element still gives
    // a value.
    void StartElement() noexcept {
        FBlank.clear();
        FUsed = false;
    }
    void NoteBlank(std::string_view text) { FBlank.append(text); }
    void NoteUsed() noexcept { FUsed = true; }
    bool Used() const noexcept { return FUsed; }
    std::string_view Blank() const noexcept { return FBlank; }

private:
    std::string_view Base64Text(std::string_view text);
    bool FeedPart(const TXmlScanner& scanner);

    std::vector<TOpenValue> FStack;
    int32_t FDepth = 0;  // arrays and structs on the stack
    std::string_view FText;
    std::string FJoined;  // the parts of a text of several parts
    bool FPending = false;
    std::string FBlank;
    bool FUsed = false;
    std::string FBase64;  // base64 text kept to its alphabet
};

}  // namespace vlx
