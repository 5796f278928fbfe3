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

#if defined(__SSE2__)
// The bytes of a block to convert: those of 80 and above and, with Zero, the
// zero byte (as signed bytes: those not above 0).
template <bool Zero>
inline int SpecialMask(__m128i v) noexcept {
    return Zero ? _mm_movemask_epi8(_mm_cmpgt_epi8(_mm_set1_epi8(1), v)) : _mm_movemask_epi8(v);
}
#endif

// The first byte in [p, e) of 80 or above, or (with Zero) a zero byte; e
// when there is none.
template <bool Zero>
const char* FindToConvert(const char* p, const char* e) noexcept {
#if defined(__SSE2__)
    // Most text holds neither: 64 bytes are tested at a time.
    while (e - p >= 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
        if ((SpecialMask<Zero>(a) | SpecialMask<Zero>(b) | SpecialMask<Zero>(c) |
             SpecialMask<Zero>(d)) != 0)
            break;
        p += 64;
    }
    while (e - p >= 16) {
        const int hits = SpecialMask<Zero>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        if (hits != 0) return p + __builtin_ctz(static_cast<unsigned>(hits));
        p += 16;
    }
#endif
    for (; p < e; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80 || (Zero && c == 0)) return p;
    }
    return e;
}

// Appends text converted to UTF-8. Text without a byte to convert is
// appended as it is; otherwise the rest is converted in place at the end of
// out, 16 bytes at a time where a block holds nothing to convert.
template <bool Zero>
void AppendConverted(std::string& out, std::string_view text) {
    const char* p = text.data();
    const char* const e = p + text.size();
    const char* first = FindToConvert<Zero>(p, e);
    out.append(p, static_cast<size_t>(first - p));
    if (first == e) return;
    p = first;
    // The rest in pieces: room for three bytes per byte (and one block of
    // slack) is made, filled, and cut back to what was written.
    size_t done = out.size();
    while (p < e) {
        const char* const stop = p + std::min<size_t>(static_cast<size_t>(e - p), 4096);
        out.resize(done + static_cast<size_t>(stop - p) * 3 + 16);
        char* q = out.data() + done;
        while (p < stop) {
#if defined(__SSE2__)
            if (stop - p >= 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(q), v);
                const int hits = SpecialMask<Zero>(v);
                if (hits == 0) {
                    q += 16;
                    p += 16;
                    continue;
                }
                const int plain = __builtin_ctz(static_cast<unsigned>(hits));
                q += plain;
                p += plain;
            }
#endif
            const auto c = static_cast<unsigned char>(*p++);
            if (c >= 0x80) {
                std::memcpy(q, kUtf8.Bytes[c - 0x80], 4);
                q += kUtf8.Length[c - 0x80];
            } else if (Zero && c == 0) {
                std::memcpy(q, "&#0;", 4);
                q += 4;
            } else {
                *q++ = static_cast<char>(c);
            }
        }
        done = static_cast<size_t>(q - out.data());
    }
    out.resize(done);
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
    AppendConverted<false>(out, text);
}

void AppendWin1252AsXmlUtf8(std::string& out, std::string_view text) {
    AppendConverted<true>(out, text);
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
