// The XML scanner beneath the request and response parsers.
//
// TXmlScanner keeps its own copy of an 8-bit text and hands it out part by
// part: declarations, comments, processing instructions, tags, content and
// CDATA sections. It is a tokeniser, not a validator: it never checks that
// tags balance, never raises and never reads outside its copy. Names and
// texts are views into the copy (or into a buffer of the scanner when a text
// had to be decoded); they stay valid until the next Scan or LoadFromBuffer.
// One scanner serves one thread at a time.
//
// Text decoding (content and CDATA):
// - &lt; &gt; &amp; &apos; &quot; become < > & ' " (names are case-sensitive).
// - &#N; and &#xH; (lower-case x) with a code below 256 become that byte.
//   A code of 256 up to 10FFFF (surrogates excepted) becomes its
//   Windows-1252 byte, or BF ("¿") when Windows-1252 lacks the character.
// - Bytes produced by references are not converted again.
// - Character set: when the document's own XML declaration names UTF-8 or
//   US-ASCII (letter case ignored) or names no encoding, runs of text are converted
//   from UTF-8 to Windows-1252, a character that Windows-1252 lacks becoming
//   BF. With another encoding, or without an XML declaration, bytes are
//   taken as they are. The declaration counts only as the first markup of
//   the text; one whose pseudo-attributes cannot be read names no encoding.
//   Element names are never converted.
// - CDATA sections get the character-set conversion, no reference decoding.
//
// Lenient handling of malformed text, each noted as an issue (Issue()):
// - a reference that is not well formed or whose code is out of range
//   (xiBadCharRef), an unknown entity name such as &nbsp; (xiUnknownEntity),
//   and an ampersand that starts no reference (xiLoneAmpersand) are kept as
//   written, ampersand included;
// - a byte sequence that is not valid UTF-8 (xiInvalidUtf8): its first byte
//   is taken as it is and decoding goes on with the next byte, so 8-bit text
//   in the local code page survives;
// - a "<" that is not followed by a name, "/", "!" or "?" is text
//   (xiStrayLessThan);
// - a tag cut short by another "<" ends there (xiUnterminated);
// - markup that never ends (no closing ">", "-->", "?>", "]]>") is dropped
//   and ends the scan (xiUnterminated).
// - A document type declaration, internal subset included, is one part of
//   its own that is skipped by readers; no entity declared in it is ever
//   expanded and nothing outside the text is ever opened.
// - A UTF-8 byte-order mark at the very start is skipped.
//
// The scanner notes where the first element of the text ends (RootClosed),
// which is how a reader tells a whole document from one cut short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Export.h"
#include "platform/TextCodec.h"

namespace vlx {

enum class TXmlPartType : uint8_t {
    ptNone,       // before the first Scan and after the last part
    ptXmlProlog,  // <?xml ...?>, only as the first markup of the text
    ptComment,    // <!-- ... -->; CurContent is the comment text
    ptPI,         // <?target ...?>; CurName is the target, CurContent the rest
    ptDtdc,       // <!DOCTYPE ...> and any other <!...> declaration; CurName is the keyword
    ptStartTag,   // <name ...>
    ptEmptyTag,   // <name .../>
    ptEndTag,     // </name>
    ptContent,    // the text between two pieces of markup, decoded
    ptCData,      // <![CDATA[ ... ]]>; CurContent is the section's text
};

// What the scanner met that is not well formed; see the header comment.
enum class TXmlIssue : uint8_t {
    xiNone,
    xiUnterminated,
    xiStrayLessThan,
    xiUnknownEntity,
    xiLoneAmpersand,
    xiBadCharRef,
    xiInvalidUtf8,
};

class VLX_API TXmlScanner {
public:
    // Copies the text up to its first zero byte (or its end) and resets
    // everything, the character set and the issue included; the buffer of
    // the copy is reused from one text to the next.
    void LoadFromBuffer(std::string_view text);
    void LoadFromBuffer(const char* zeroTerminated);

    // Starts a scan at the beginning of the loaded text. With Normalize set
    // (the default), content is trimmed of blanks and control characters and
    // content that is only such characters is not delivered; with Normalize
    // off, content arrives as written.
    void StartScan();
    // Moves to the next part; false when there is none (CurPartType is then
    // ptNone).
    bool Scan();
    // Whether the part after the current one is content or a CDATA section,
    // as far as the text shows before scanning it (with Normalize set, blank
    // content may still be skipped).
    bool NextIsText() const noexcept {
        // Content nearly always ends at a tag: "<" then a letter or "/".
        if (FPos >= FText.size()) return false;
        if (FText[FPos] != '<') return true;
        if (FPos + 1 < FText.size()) {
            const char d = FText[FPos + 1];
            if (d == '/' || (static_cast<unsigned char>(d | 0x20) >= 'a' &&
                             static_cast<unsigned char>(d | 0x20) <= 'z'))
                return false;
        }
        return NextIsTextAfterLessThan();
    }

    TXmlPartType CurPartType() const noexcept { return FPartType; }
    // The element name as written (no attributes, no slash), the PI target or
    // the declaration keyword; empty for other parts.
    std::string_view CurName() const noexcept { return FName; }
    // The decoded text of content and CDATA, the raw text of comments, PIs,
    // the XML declaration and other declarations; empty for tags.
    std::string_view CurContent() const noexcept { return FContent; }
    // Byte offsets of the current part in the text: its first byte and one
    // past its last.
    size_t CurStart() const noexcept { return FStart; }
    size_t CurFinal() const noexcept { return FFinal; }

    // The first issue met since StartScan (xiNone when none) and the byte
    // offset where it was met; IssueCount counts them all.
    TXmlIssue Issue() const noexcept { return FIssue; }
    size_t IssueOffset() const noexcept { return FIssueOffset; }
    size_t IssueCount() const noexcept { return FIssueCount; }

    // Whether the first element of the text has ended since StartScan: its
    // end tag was delivered (elements of the same name inside it counted
    // off), or it was an empty-element tag. A text cut short before that
    // point, or holding no element at all, never gets there.
    bool RootClosed() const noexcept { return FRootState == kRootClosed; }
    // Scans the rest of the text without delivering it and answers whether
    // the root element closes in it (RootClosed() afterwards). For a reader
    // that stopped early, to tell a text cut short from a whole one.
    bool RootClosesInTheRest() {
        while (!RootClosed() && Scan()) {
        }
        return RootClosed();
    }
    // Whether an element has started since StartScan (closed or not).
    bool RootSeen() const noexcept { return FRootState != kRootNone; }

    // Whether runs of text are converted from UTF-8 (decided by the XML
    // declaration of the loaded text).
    bool Utf8() const noexcept { return FUtf8; }
    std::string_view Text() const noexcept { return FText; }

    bool Normalize = true;

private:
    bool NextIsTextAfterLessThan() const noexcept;
    void DetectDeclaration();
    bool StartsMarkup(size_t pos) const noexcept;
    size_t Find(size_t from, std::string_view what) const noexcept;
    void Note(TXmlIssue issue, size_t offset) noexcept;
    std::string_view DecodeText(size_t from, size_t to, bool references);
    bool ScanMarkup();
    void NoteTag(TXmlPartType type) noexcept;

    std::unique_ptr<char[]> FBuffer;
    size_t FCapacity = 0;
    std::string_view FText;
    std::string FDecoded;
    size_t FPos = 0;
    size_t FDeclAt = std::string::npos;
    bool FUtf8 = false;
    TXmlPartType FPartType = TXmlPartType::ptNone;
    std::string_view FName;
    std::string_view FContent;
    size_t FStart = 0;
    size_t FFinal = 0;
    TXmlIssue FIssue = TXmlIssue::xiNone;
    size_t FIssueOffset = 0;
    size_t FIssueCount = 0;
    // The first element: its name and how many elements of that name are
    // open, so that its own end tag is told from an inner one's.
    enum : uint8_t { kRootNone, kRootOpen, kRootClosed };
    uint8_t FRootState = kRootNone;
    std::string_view FRootName;
    size_t FRootDepth = 0;
};

}  // namespace vlx
