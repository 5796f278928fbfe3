#include "platform/XmlScanner.h"

#include <cstring>

#include "platform/SysUtils.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vlx {

namespace {

constexpr size_t npos = std::string::npos;

constexpr bool IsBlank(unsigned char c) noexcept {
    return c <= 0x20;
}
constexpr bool IsSpace(unsigned char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
constexpr bool IsNameStart(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}
inline bool IsAsciiAlnum(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
inline int HexValue(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Byte classes of the hot loops, one table lookup each.
enum : uint8_t { kNameEnd = 1, kMarkupStart = 2 };
struct TByteClasses {
    uint8_t Of[256] = {};
    constexpr TByteClasses() {
        for (int c = 0; c < 256; ++c) {
            const auto u = static_cast<unsigned char>(c);
            if (IsSpace(u) || c == '/' || c == '>' || c == '<') Of[c] |= kNameEnd;
            if (IsNameStart(u) || c == '/' || c == '!' || c == '?') Of[c] |= kMarkupStart;
        }
    }
};
constexpr TByteClasses kClasses;

// The first byte in [p, e) that decoding has to look at: an ampersand (when
// references are decoded) or a byte of 80 or above (when converting from
// UTF-8); e when there is none. Sixteen bytes at a time, since most values
// hold neither.
const char* FindSpecial(const char* p, const char* e, bool references, bool utf8) noexcept {
#if defined(__SSE2__)
    const __m128i amp = _mm_set1_epi8(references ? '&' : 0);
    while (e - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int hits = (references ? _mm_movemask_epi8(_mm_cmpeq_epi8(v, amp)) : 0) |
                         (utf8 ? _mm_movemask_epi8(v) : 0);
        if (hits != 0) return p + __builtin_ctz(static_cast<unsigned>(hits));
        p += 16;
    }
#endif
    for (; p < e; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if ((c == '&' && references) || (utf8 && c >= 0x80)) return p;
    }
    return e;
}

// The end of an element name starting at p: the first blank, "/", ">" or
// "<" in [p, e), or e. Names are short, so one 16-byte block usually holds
// the end.
const char* NameEnd(const char* p, const char* e) noexcept {
#if defined(__SSE2__)
    if (e - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hits =
            _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8(' '))),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('/')),
                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8('<')))),
                         _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')),
                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))),
                                      _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
        const int mask = _mm_movemask_epi8(hits);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < e && (kClasses.Of[static_cast<unsigned char>(*p)] & kNameEnd) == 0) ++p;
    return p;
}

// The first "<" in [p, e), or e. Content between tags is mostly short, so
// the first 32 bytes are searched inline before the library search.
const char* FindLessThan(const char* p, const char* e) noexcept {
#if defined(__SSE2__)
    const __m128i lt = _mm_set1_epi8('<');
    for (int block = 0; block < 2 && e - p >= 16; ++block) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(v, lt));
        if (hits != 0) return p + __builtin_ctz(static_cast<unsigned>(hits));
        p += 16;
    }
#endif
    if (e - p < 16) {
        while (p < e && *p != '<') ++p;
        return p;
    }
    const void* hit = std::memchr(p, '<', static_cast<size_t>(e - p));
    return hit ? static_cast<const char*>(hit) : e;
}

// Reads the encoding pseudo-attribute of an XML declaration's text (what
// stands between "<?xml" and "?>"). Returns false when the declaration names
// no encoding or cannot be read as name="value" pairs.
bool DeclaredEncoding(std::string_view decl, std::string_view& encoding) noexcept {
    size_t i = 0;
    const size_t n = decl.size();
    while (i < n) {
        while (i < n && IsSpace(static_cast<unsigned char>(decl[i]))) ++i;
        const size_t nameStart = i;
        while (i < n && decl[i] != '=' && !IsSpace(static_cast<unsigned char>(decl[i]))) ++i;
        const std::string_view name = decl.substr(nameStart, i - nameStart);
        if (name.empty()) return false;
        while (i < n && IsSpace(static_cast<unsigned char>(decl[i]))) ++i;
        if (i >= n || decl[i] != '=') return false;
        ++i;
        while (i < n && IsSpace(static_cast<unsigned char>(decl[i]))) ++i;
        if (i >= n || (decl[i] != '"' && decl[i] != '\'')) return false;
        const char quote = decl[i++];
        const size_t valueStart = i;
        while (i < n && decl[i] != quote) ++i;
        if (i >= n) return false;
        if (name == "encoding") {
            encoding = decl.substr(valueStart, i - valueStart);
            return true;
        }
        ++i;
    }
    return false;
}

}  // namespace

void TXmlScanner::LoadFromBuffer(std::string_view text) {
    const void* zero = text.empty() ? nullptr : std::memchr(text.data(), 0, text.size());
    if (zero)
        text = text.substr(0, static_cast<size_t>(static_cast<const char*>(zero) - text.data()));
    // The copy is exactly as large as the text when it has to grow, so a
    // read past its end is a read past the allocation.
    if (text.size() > FCapacity) {
        FBuffer.reset(new char[text.size()]);
        FCapacity = text.size();
    }
    if (!text.empty()) std::memcpy(FBuffer.get(), text.data(), text.size());
    FText = std::string_view(FBuffer.get(), text.size());
    DetectDeclaration();
    StartScan();
}

void TXmlScanner::LoadFromBuffer(const char* zeroTerminated) {
    LoadFromBuffer(std::string_view(zeroTerminated ? zeroTerminated : ""));
}

void TXmlScanner::DetectDeclaration() {
    // The character set is decided before the first part, from an XML
    // declaration that is the first markup of the text (after an optional
    // byte-order mark and blanks); a later "<?xml" is an ordinary PI.
    FDeclAt = npos;
    FUtf8 = false;
    size_t i = FText.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (i < FText.size() && IsSpace(static_cast<unsigned char>(FText[i]))) ++i;
    if (FText.compare(i, 5, "<?xml") != 0) return;
    if (i + 5 < FText.size() && !IsSpace(static_cast<unsigned char>(FText[i + 5])) &&
        FText[i + 5] != '?')
        return;
    const size_t end = Find(i + 5, "?>");
    if (end == npos) return;
    FDeclAt = i;
    std::string_view encoding;
    const std::string_view decl(FText.data() + i + 5, end - (i + 5));
    // US-ASCII is a subset of UTF-8; a peer that declares it may still send
    // UTF-8 text, which is read as such.
    FUtf8 = !DeclaredEncoding(decl, encoding) || SameText(encoding, "UTF-8") ||
            SameText(encoding, "US-ASCII");
}

void TXmlScanner::StartScan() {
    FPos = FText.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    FPartType = TXmlPartType::ptNone;
    FName = {};
    FContent = {};
    FStart = FFinal = 0;
    FIssue = TXmlIssue::xiNone;
    FIssueOffset = 0;
    FIssueCount = 0;
    FRootState = kRootNone;
    FRootName = {};
    FRootDepth = 0;
}

void TXmlScanner::NoteTag(TXmlPartType type) noexcept {
    if (FRootState == kRootClosed) return;
    if (FRootState == kRootNone) {
        if (type == TXmlPartType::ptEmptyTag) {
            FRootState = kRootClosed;
        } else if (type == TXmlPartType::ptStartTag) {
            FRootState = kRootOpen;
            FRootName = FName;
            FRootDepth = 1;
        }
        return;
    }
    if (FName != FRootName) return;
    if (type == TXmlPartType::ptStartTag)
        ++FRootDepth;
    else if (type == TXmlPartType::ptEndTag && --FRootDepth == 0)
        FRootState = kRootClosed;
}

size_t TXmlScanner::Find(size_t from, std::string_view what) const noexcept {
    if (from > FText.size()) return npos;
    return FText.find(what, from);
}

void TXmlScanner::Note(TXmlIssue issue, size_t offset) noexcept {
    if (FIssueCount++ == 0) {
        FIssue = issue;
        FIssueOffset = offset;
    }
}

inline bool TXmlScanner::StartsMarkup(size_t pos) const noexcept {
    return pos + 1 < FText.size() &&
           (kClasses.Of[static_cast<unsigned char>(FText[pos + 1])] & kMarkupStart) != 0;
}

bool TXmlScanner::NextIsTextAfterLessThan() const noexcept {
    if (!StartsMarkup(FPos)) return true;  // a stray "<" is text
    return FText.compare(FPos, 9, "<![CDATA[") == 0;
}

bool TXmlScanner::Scan() {
    const size_t n = FText.size();
    const char* t = FText.data();
    for (;;) {
        FName = {};
        FContent = {};
        if (FPos >= n) {
            FPartType = TXmlPartType::ptNone;
            return false;
        }
        if (t[FPos] == '<' && StartsMarkup(FPos)) {
            if (ScanMarkup()) return true;
            continue;
        }
        // Content runs to the next "<" that starts markup.
        size_t q = FPos;
        for (;;) {
            q = static_cast<size_t>(FindLessThan(t + q, t + n) - t);
            if (q == n || StartsMarkup(q)) break;
            Note(TXmlIssue::xiStrayLessThan, q);
            ++q;
        }
        FStart = FPos;
        FFinal = q;
        FPos = q;
        size_t from = FStart, to = q;
        if (Normalize) {
            while (from < to && IsBlank(static_cast<unsigned char>(t[from]))) ++from;
            while (to > from && IsBlank(static_cast<unsigned char>(t[to - 1]))) --to;
            if (from == to) continue;
        }
        FPartType = TXmlPartType::ptContent;
        FContent = DecodeText(from, to, true);
        return true;
    }
}

// Scans the markup at FPos (a "<" that starts markup). Returns false when
// the markup never ends: it is dropped and the scan is over.
bool TXmlScanner::ScanMarkup() {
    const size_t n = FText.size();
    const char* t = FText.data();
    const size_t start = FPos;
    const auto unterminated = [&]() {
        Note(TXmlIssue::xiUnterminated, start);
        FPos = n;
        return false;
    };
    const auto finish = [&](TXmlPartType type, size_t end) {
        FPartType = type;
        FStart = start;
        FFinal = end;
        FPos = end;
        return true;
    };
    const auto finishTag = [&](TXmlPartType type, size_t end) {
        finish(type, end);
        NoteTag(type);
        return true;
    };
    const char c = t[start + 1];
    if (c == '?') {
        const size_t end = Find(start + 2, "?>");
        if (end == npos) return unterminated();
        size_t i = start + 2;
        while (i < end && !IsSpace(static_cast<unsigned char>(t[i]))) ++i;
        FName = std::string_view(t + start + 2, i - (start + 2));
        FContent = TrimView(std::string_view(t + i, end - i));
        return finish(start == FDeclAt ? TXmlPartType::ptXmlProlog : TXmlPartType::ptPI, end + 2);
    }
    if (c == '!') {
        if (FText.compare(start, 4, "<!--") == 0) {
            const size_t end = Find(start + 4, "-->");
            if (end == npos) return unterminated();
            FContent = std::string_view(t + start + 4, end - (start + 4));
            return finish(TXmlPartType::ptComment, end + 3);
        }
        if (FText.compare(start, 9, "<![CDATA[") == 0) {
            const size_t end = Find(start + 9, "]]>");
            if (end == npos) return unterminated();
            FContent = DecodeText(start + 9, end, false);
            return finish(TXmlPartType::ptCData, end + 3);
        }
        // A declaration: quoted literals and an internal subset in brackets
        // (with its comments and PIs) may hold ">" without ending it.
        size_t i = start + 2;
        while (i < n && IsAsciiAlnum(static_cast<unsigned char>(t[i]))) ++i;
        FName = std::string_view(t + start + 2, i - (start + 2));
        const size_t bodyStart = i;
        bool subset = false;
        while (i < n) {
            const char d = t[i];
            if (d == '"' || d == '\'') {
                const void* close = std::memchr(t + i + 1, d, n - i - 1);
                if (!close) return unterminated();
                i = static_cast<size_t>(static_cast<const char*>(close) - t) + 1;
                continue;
            }
            if (subset) {
                if (d == ']') {
                    subset = false;
                } else if (FText.compare(i, 4, "<!--") == 0) {
                    const size_t end = Find(i + 4, "-->");
                    if (end == npos) return unterminated();
                    i = end + 3;
                    continue;
                } else if (FText.compare(i, 2, "<?") == 0) {
                    const size_t end = Find(i + 2, "?>");
                    if (end == npos) return unterminated();
                    i = end + 2;
                    continue;
                }
            } else if (d == '[') {
                subset = true;
            } else if (d == '>') {
                FContent = TrimView(std::string_view(t + bodyStart, i - bodyStart));
                return finish(TXmlPartType::ptDtdc, i + 1);
            }
            ++i;
        }
        return unterminated();
    }
    // A tag. The name runs to a blank, "/", ">" or "<"; attributes are
    // skipped, quoted values protecting ">" and "/"; a "<" outside a quoted
    // value cuts the tag short.
    const bool endTag = c == '/';
    size_t i = start + (endTag ? 2 : 1);
    const size_t nameStart = i;
    i = NameEnd(t + i, t + n) - t;
    FName = std::string_view(t + nameStart, i - nameStart);
    // Most tags have no attributes.
    if (i < n && t[i] == '>')
        return finishTag(endTag ? TXmlPartType::ptEndTag : TXmlPartType::ptStartTag, i + 1);
    bool slash = false;
    bool afterEquals = false;
    while (i < n) {
        const char d = t[i];
        if (d == '>') {
            return finishTag(endTag ? TXmlPartType::ptEndTag
                                    : (slash ? TXmlPartType::ptEmptyTag : TXmlPartType::ptStartTag),
                             i + 1);
        }
        if (d == '<') {
            Note(TXmlIssue::xiUnterminated, start);
            return finishTag(endTag ? TXmlPartType::ptEndTag : TXmlPartType::ptStartTag, i);
        }
        if ((d == '"' || d == '\'') && afterEquals) {
            size_t j = i + 1;
            while (j < n && t[j] != d && t[j] != '<') ++j;
            if (j >= n) return unterminated();
            if (t[j] == '<') {
                i = j;
                continue;
            }
            i = j + 1;
            afterEquals = false;
            slash = false;
            continue;
        }
        if (d == '=') {
            afterEquals = true;
        } else if (!IsSpace(static_cast<unsigned char>(d))) {
            afterEquals = false;
        }
        slash = d == '/';
        ++i;
    }
    return unterminated();
}

// Decodes [from, to) of the copy: references (when asked) and the UTF-8
// conversion. Text that needs neither is handed out as a view of the copy;
// decoded text never grows, so FDecoded is reused without reallocating once
// it has reached the size of the largest text.
std::string_view TXmlScanner::DecodeText(size_t from, size_t to, bool references) {
    const char* p = FText.data() + from;
    const char* const e = FText.data() + to;
    const char* special = FindSpecial(p, e, references, FUtf8);
    if (special == e) return std::string_view(p, to - from);
    FDecoded.resize(to - from);
    char* const out0 = FDecoded.data();
    char* out = out0;
    const char* const base = FText.data();
    // Each round copies the run of bytes up to the next one that needs
    // decoding in bulk, then decodes that one.
    for (bool firstRun = true;; firstRun = false) {
        const char* const run = firstRun ? special : FindSpecial(p, e, references, FUtf8);
        std::memcpy(out, p, static_cast<size_t>(run - p));
        out += run - p;
        p = run;
        if (p == e) break;
        const auto c = static_cast<unsigned char>(*p);
        if (c == '&') {
            const char* q = p + 1;
            if (q < e && *q == '#') {
                ++q;
                const bool hex = q < e && *q == 'x';
                if (hex) ++q;
                uint32_t code = 0;
                const char* digits = q;
                while (q < e) {
                    const int v = hex ? HexValue(static_cast<unsigned char>(*q))
                                      : (*q >= '0' && *q <= '9' ? *q - '0' : -1);
                    if (v < 0) break;
                    if (code <= 0x10FFFF) code = code * (hex ? 16 : 10) + static_cast<uint32_t>(v);
                    ++q;
                }
                if (q > digits && q < e && *q == ';' && code <= 0x10FFFF &&
                    !(code >= 0xD800 && code <= 0xDFFF)) {
                    *out++ = static_cast<char>(code < 256 ? static_cast<unsigned char>(code)
                                                          : UnicodeToWin1252(code));
                    p = q + 1;
                    continue;
                }
                Note(TXmlIssue::xiBadCharRef, static_cast<size_t>(p - base));
            } else {
                while (q < e && q - p <= 8 && IsAsciiAlnum(static_cast<unsigned char>(*q))) ++q;
                const std::string_view name(p + 1, static_cast<size_t>(q - p - 1));
                if (q < e && *q == ';' && !name.empty()) {
                    char byte = 0;
                    if (name == "lt")
                        byte = '<';
                    else if (name == "gt")
                        byte = '>';
                    else if (name == "amp")
                        byte = '&';
                    else if (name == "apos")
                        byte = '\'';
                    else if (name == "quot")
                        byte = '"';
                    if (byte != 0) {
                        *out++ = byte;
                        p = q + 1;
                        continue;
                    }
                    Note(TXmlIssue::xiUnknownEntity, static_cast<size_t>(p - base));
                } else {
                    Note(TXmlIssue::xiLoneAmpersand, static_cast<size_t>(p - base));
                }
            }
            *out++ = '&';
            ++p;
            continue;
        }
        // A byte of 80 or above, met only when converting from UTF-8.
        uint32_t cp = 0;
        const size_t len = DecodeUtf8(p, e, cp);
        if (len == 0) {
            Note(TXmlIssue::xiInvalidUtf8, static_cast<size_t>(p - base));
            *out++ = static_cast<char>(c);
            ++p;
        } else {
            *out++ = static_cast<char>(UnicodeToWin1252(cp));
            p += len;
        }
    }
    return std::string_view(out0, static_cast<size_t>(out - out0));
}

}  // namespace vlx
