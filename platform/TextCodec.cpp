#include "platform/TextCodec.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vlx {

namespace {

// The code points of the bytes 80 to 9F; the undefined five keep their own
// number. Every other byte is its own code point.
constexpr uint16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

// The UTF-8 form of each byte of 80 and above, padded to four bytes so that
// one fixed-size copy writes it, and its length.
struct TUtf8Forms {
    char Bytes[128][4] = {};
    uint8_t Length[128] = {};
    constexpr TUtf8Forms() {
        for (int b = 0x80; b < 0x100; ++b) {
            const uint32_t cp = b >= 0xA0 ? static_cast<uint32_t>(b) : kHighControls[b - 0x80];
            char* out = Bytes[b - 0x80];
            if (cp < 0x800) {
                out[0] = static_cast<char>(0xC0 | (cp >> 6));
                out[1] = static_cast<char>(0x80 | (cp & 0x3F));
                Length[b - 0x80] = 2;
            } else {
                out[0] = static_cast<char>(0xE0 | (cp >> 12));
                out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out[2] = static_cast<char>(0x80 | (cp & 0x3F));
                Length[b - 0x80] = 3;
            }
        }
    }
};
constexpr TUtf8Forms kUtf8;

// What the appending functions do with the bytes they change.
enum class TForms {
    Utf8,    // bytes of 80 and above to UTF-8
    Xml,     // the same, and a zero byte to "&#0;"
    Markup,  // the same, and & < > " ' to their entities
};

// The bytes each byte becomes, padded to eight so that one fixed-size copy
// writes any of them. A byte written as it is has length 1; every other form
// is longer, so the length alone tells which bytes to convert.
struct TForm {
    char Bytes[7];
    uint8_t Length;
};
struct TFormTable {
    TForm v[256] = {};
    constexpr explicit TFormTable(TForms forms) {
        for (int b = 0; b < 0x100; ++b) {
            TForm& f = v[b];
            if (b >= 0x80) {
                for (int i = 0; i < 4; ++i) f.Bytes[i] = kUtf8.Bytes[b - 0x80][i];
                f.Length = kUtf8.Length[b - 0x80];
                continue;
            }
            const char* entity = nullptr;
            if (forms != TForms::Utf8 && b == 0) entity = "&#0;";
            if (forms == TForms::Markup) {
                switch (b) {
                    case '&':
                        entity = "&amp;";
                        break;
                    case '<':
                        entity = "&lt;";
                        break;
                    case '>':
                        entity = "&gt;";
                        break;
                    case '"':
                        entity = "&quot;";
                        break;
                    case '\'':
                        entity = "&apos;";
                        break;
                    default:
                        break;
                }
            }
            if (entity) {
                uint8_t n = 0;
                while (entity[n]) {
                    f.Bytes[n] = entity[n];
                    ++n;
                }
                f.Length = n;
            } else {
                f.Bytes[0] = static_cast<char>(b);
                f.Length = 1;
            }
        }
    }
};
constexpr TFormTable kUtf8Forms(TForms::Utf8);
constexpr TFormTable kXmlForms(TForms::Xml);
constexpr TFormTable kMarkupForms(TForms::Markup);

template <TForms Forms>
constexpr const TForm* FormsOf() noexcept {
    return Forms == TForms::Utf8  ? kUtf8Forms.v
           : Forms == TForms::Xml ? kXmlForms.v
                                  : kMarkupForms.v;
}

// The most bytes one input byte becomes.
template <TForms Forms>
constexpr size_t kWidest = Forms == TForms::Utf8  ? 3
                           : Forms == TForms::Xml ? 4
                                                  : 6;

#if defined(__SSE2__)
// One bit for each byte of the block that does not stay as it is.
template <TForms Forms>
inline int ChangedBytes(__m128i v) noexcept {
    if (Forms == TForms::Utf8) return _mm_movemask_epi8(v);
    // As signed bytes, zero and those of 80 and above are the ones below 1.
    __m128i hit = _mm_cmpgt_epi8(_mm_set1_epi8(1), v);
    if (Forms == TForms::Markup) {
        // & and ' differ in their last bit only, < and > in the one before.
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
        hit = _mm_or_si128(hit,
                           _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(1)), _mm_set1_epi8('\'')));
        hit = _mm_or_si128(hit,
                           _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8('>')));
    }
    return _mm_movemask_epi8(hit);
}
#endif

// Copies n < 32 bytes in at most two overlapping moves.
inline void CopyShort(char* q, const char* p, size_t n) noexcept {
    if (n >= 16) {
        std::memcpy(q, p, 16);
        std::memcpy(q + n - 16, p + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(q, p, 8);
        std::memcpy(q + n - 8, p + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(q, p, 4);
        std::memcpy(q + n - 4, p + n - 4, 4);
    } else {
        for (size_t i = 0; i < n; ++i) q[i] = p[i];
    }
}

// Copies the markup around a text: mostly a tag or two, short enough for
// the moves above.
inline void CopyMarkup(char* q, std::string_view markup) noexcept {
    if (markup.size() < 32)
        CopyShort(q, markup.data(), markup.size());
    else
        std::memcpy(q, markup.data(), markup.size());
}

// Appends head, text with each byte in its form, and tail, in one pass over
// the text. The room made first is what the text takes when at most one
// byte in 16 grows by two (plus one block of slack). While every byte stays
// as it is, 16-byte blocks are copied and tested together and the output
// keeps step with the input. From the first byte to change on, each write
// makes sure of the room it fills at most, growing out (by enough for the
// widest forms of the next piece) only when that is short; out is cut back
// to what was written at the end.
template <TForms Forms>
void AppendForms(std::string& out, std::string_view head, std::string_view text,
                 std::string_view tail) {
    constexpr size_t kSlack = 16;
    constexpr size_t kPiece = 128;
    constexpr size_t kWide = kWidest<Forms>;
    const TForm* const forms = FormsOf<Forms>();
    const char* p = text.data();
    const char* const e = p + text.size();
    const size_t start = out.size();
    out.resize(start + head.size() + text.size() + text.size() / 8 + tail.size() + kSlack);
    char* q = out.data() + start;
    char* limit = out.data() + out.size();
    CopyMarkup(q, head);
    q += head.size();
    const auto makeRoom = [&](size_t need) {
        if (static_cast<size_t>(limit - q) >= need) return;
        const size_t at = static_cast<size_t>(q - out.data());
        out.resize(at + need + std::min<size_t>(static_cast<size_t>(e - p), kPiece) * kWide);
        q = out.data() + at;
        limit = out.data() + out.size();
    };
    const auto put = [&](unsigned char c) {
        const TForm& f = forms[c];
        std::memcpy(q, f.Bytes, 8);
        q += f.Length;
    };
#if defined(__SSE2__)
    if (e - p >= 16) {
        for (;;) {
            if (e - p >= 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(q), v);
                const int hits = ChangedBytes<Forms>(v);
                if (hits == 0) {
                    p += 16;
                    q += 16;
                    continue;
                }
                const int clean = __builtin_ctz(static_cast<unsigned>(hits));
                p += clean;
                q += clean;
                break;
            }
            if (p == e) break;
            // The last block overlaps bytes already found clean (their
            // bits are clear), so it is written where they were.
            const ptrdiff_t back = 16 - (e - p);
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e - 16));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q - back), v);
            const int hits = ChangedBytes<Forms>(v);
            if (hits == 0) {
                q += e - p;
                p = e;
                break;
            }
            const int clean = __builtin_ctz(static_cast<unsigned>(hits)) - static_cast<int>(back);
            p += clean;
            q += clean;
            break;
        }
    } else
#endif
    {
        const char* const first = p;
        while (p < e && forms[static_cast<unsigned char>(*p)].Length == 1) ++p;
#if defined(__SSE2__)
        CopyShort(q, first, static_cast<size_t>(p - first));  // fewer than 16 bytes
#else
        if (p != first) std::memcpy(q, first, static_cast<size_t>(p - first));
#endif
        q += p - first;
    }
#if defined(__SSE2__)
    // Blocks at a fixed stride, so that where the next one starts never
    // waits for what this one holds; the clean runs between changed bytes
    // are moved 16 bytes at a time, which stays within the text while 32
    // bytes are left.
    while (e - p >= 32) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        unsigned hits = static_cast<unsigned>(ChangedBytes<Forms>(v));
        if ((hits & (hits - 1)) == 0) {
            // At most one byte changes: the block, that byte's form, and the
            // bytes after it, with no branch on where it is. A clean block
            // takes its last byte for the one, which stays as it is.
            makeRoom(16 + 6 + 16);
            const unsigned at = static_cast<unsigned>(__builtin_ctz(hits | 0x8000u));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q), v);
            const TForm& f = forms[static_cast<unsigned char>(p[at])];
            std::memcpy(q + at, f.Bytes, 8);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q + at + f.Length),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 1)));
            q += 15 + f.Length;
            p += 16;
            continue;
        }
        makeRoom(16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q), v);
        const char* const block = p;
        do {
            const char* const hit = block + __builtin_ctz(hits);
            makeRoom(16 + 8);
            if (p != block)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(q),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
            q += hit - p;
            put(static_cast<unsigned char>(*hit));
            p = hit + 1;
            hits &= hits - 1;
        } while (hits != 0);
        // The rest of the block.
        makeRoom(16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        q += block + 16 - p;
        p = block + 16;
    }
    if (p < e && text.size() >= 16) {
        // Fewer than 32 bytes left, tested with the block at p and the last
        // block of the text: one bit per byte left, the lowest for p.
        const size_t left = static_cast<size_t>(e - p);
        const auto last = static_cast<uint64_t>(static_cast<unsigned>(
            ChangedBytes<Forms>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e - 16)))));
        uint64_t hits;
        if (left > 16)
            hits = static_cast<unsigned>(
                       ChangedBytes<Forms>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))) |
                   ((last >> (32 - left)) << 16);
        else
            hits = last >> (16 - left);
        while (hits != 0) {
            const auto clean = static_cast<unsigned>(__builtin_ctzll(hits));
            makeRoom(clean + 8);
            CopyShort(q, p, clean);
            q += clean;
            p += clean;
            put(static_cast<unsigned char>(*p++));
            hits >>= clean + 1;
        }
        makeRoom(static_cast<size_t>(e - p));
        CopyShort(q, p, static_cast<size_t>(e - p));
        q += e - p;
        p = e;
    }
#endif
    // Short text, or no block tests: byte by byte, piece by piece.
    while (p < e) {
        const size_t piece = std::min(static_cast<size_t>(e - p), kPiece);
        makeRoom(piece * kWide + 8);
        for (const char* const stop = p + piece; p < stop;) put(static_cast<unsigned char>(*p++));
    }
    makeRoom(tail.size());
    CopyMarkup(q, tail);
    q += tail.size();
    out.resize(static_cast<size_t>(q - out.data()));
}

}  // namespace

uint32_t Win1252ToUnicode(unsigned char byte) noexcept {
    return byte >= 0x80 && byte < 0xA0 ? kHighControls[byte - 0x80] : byte;
}

unsigned char UnicodeToWin1252(uint32_t cp) noexcept {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<unsigned char>(cp);
    if (cp > 0x2122) return 0xBF;
    for (unsigned i = 0; i < 32; ++i)
        if (kHighControls[i] == cp) return static_cast<unsigned char>(0x80 + i);
    return 0xBF;
}

size_t DecodeUtf8(const char* text, const char* end, uint32_t& cp) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const auto* e = reinterpret_cast<const unsigned char*>(end);
    const unsigned char c = p[0];
    const auto cont = [&](size_t i) { return p + i < e && (p[i] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
        if (!cont(1)) return 0;
        cp = ((c & 0x1Fu) << 6) | (p[1] & 0x3Fu);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
        if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
        cp = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
        if (c == 0xF4 && p[1] > 0x8F) return 0;  // above 10FFFF
        cp = ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
        return 4;
    }
    return 0;
}

const char* FindNonAscii(const char* p, const char* e) noexcept {
#if defined(__SSE2__)
    while (e - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int hits = _mm_movemask_epi8(v);
        if (hits != 0) return p + __builtin_ctz(static_cast<unsigned>(hits));
        p += 16;
    }
#endif
    while (p < e && static_cast<unsigned char>(*p) < 0x80) ++p;
    return p;
}

void AppendWin1252AsUtf8(std::string& out, std::string_view text) {
    AppendForms<TForms::Utf8>(out, {}, text, {});
}

void AppendWin1252AsXmlUtf8(std::string& out, std::string_view text) {
    AppendForms<TForms::Xml>(out, {}, text, {});
}

void AppendWin1252AsXmlUtf8(std::string& out, std::string_view head, std::string_view text,
                            std::string_view tail) {
    AppendForms<TForms::Xml>(out, head, text, tail);
}

void AppendWin1252AsEscapedXmlUtf8(std::string& out, std::string_view head, std::string_view text,
                                   std::string_view tail) {
    AppendForms<TForms::Markup>(out, head, text, tail);
}

std::string Win1252ToUtf8(std::string_view text) {
    std::string out;
    AppendWin1252AsUtf8(out, text);
    return out;
}

std::string Utf8ToWin1252(std::string_view text) {
    const char* p = text.data();
    const char* const e = p + text.size();
    const char* high = FindNonAscii(p, e);
    if (high == e) return std::string(text);
    // The Windows-1252 text is never longer than its UTF-8 form.
    std::string out(text.size(), '\0');
    char* w = out.data();
    for (;;) {
        std::memcpy(w, p, static_cast<size_t>(high - p));
        w += high - p;
        if (high == e) break;
        uint32_t cp = 0;
        const size_t len = DecodeUtf8(high, e, cp);
        if (len == 0) {
            *w++ = *high;
            p = high + 1;
        } else {
            *w++ = static_cast<char>(UnicodeToWin1252(cp));
            p = high + len;
        }
        high = FindNonAscii(p, e);
    }
    out.resize(static_cast<size_t>(w - out.data()));
    return out;
}

}  // namespace vlx
