#include "platform/Base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vlx {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLineBytes = 57;  // input bytes per 76-character line

// Two output characters for every 12-bit value, so a 3-byte group takes two
// lookups.
struct PairTable {
    char pairs[4096][2]{};
    constexpr PairTable() {
        for (unsigned v = 0; v < 4096; ++v) {
            pairs[v][0] = kAlphabet[v >> 6];
            pairs[v][1] = kAlphabet[v & 63];
        }
    }
};
constexpr PairTable kPairs;

// 0..63 for alphabet characters, 0x80 for everything else, 0x40 for '='.
struct DecodeTable {
    std::array<uint8_t, 256> v{};
    constexpr DecodeTable() {
        for (auto& x : v) x = 0x80;
        for (unsigned i = 0; i < 64; ++i)
            v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
        v['='] = 0x40;
    }
};
constexpr DecodeTable kDecode;

// The characters Base64KeepAlphabet keeps.
struct KeepTable {
    bool v[256]{};
    constexpr KeepTable() {
        for (unsigned i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = true;
        v['='] = v['\r'] = v['\n'] = true;
    }
};
constexpr KeepTable kKeep;

// The length of the leading run of text that Base64KeepAlphabet keeps.
size_t KeptPrefix(std::string_view text) noexcept {
    const char* const b = text.data();
    const char* p = b;
    const char* const e = b + text.size();
#if defined(__SSE2__)
    // Every byte of a block within one of the ranges (as signed bytes, so
    // bytes of 80 and above fall outside all of them).
    const auto in = [](__m128i v, char lo, char hi) {
        return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                             _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
    };
    const auto is = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    while (e - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i ok =
            _mm_or_si128(_mm_or_si128(_mm_or_si128(in(v, 'A', 'Z'), in(v, 'a', 'z')),
                                      _mm_or_si128(in(v, '/', '9'), is(v, '+'))),
                         _mm_or_si128(is(v, '='), _mm_or_si128(is(v, '\r'), is(v, '\n'))));
        const int bad = ~_mm_movemask_epi8(ok) & 0xFFFF;
        if (bad != 0)
            return static_cast<size_t>(p - b) +
                   static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(bad)));
        p += 16;
    }
#endif
    while (p < e && kKeep.v[static_cast<unsigned char>(*p)]) ++p;
    return static_cast<size_t>(p - b);
}

inline void PutPair(char* out, unsigned v) {
    std::memcpy(out, kPairs.pairs[v], 2);
}

// Encodes whole groups of 3 bytes; returns the characters written.
inline size_t EncodeGroups(char* out, const unsigned char* in, size_t groups) {
    char* o = out;
    for (size_t g = 0; g < groups; ++g, in += 3, o += 4) {
        const unsigned v = (unsigned{in[0]} << 16) | (unsigned{in[1]} << 8) | in[2];
        PutPair(o, v >> 12);
        PutPair(o + 2, v & 0xFFF);
    }
    return static_cast<size_t>(o - out);
}

// Encodes the final 1 or 2 bytes with padding.
inline void EncodeTail(char* o, const unsigned char* in, size_t n) {
    const unsigned v = (unsigned{in[0]} << 16) | (n > 1 ? unsigned{in[1]} << 8 : 0u);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
}

// Encodes a run of bytes without line breaks into out (exactly sized).
char* EncodeRun(char* o, const unsigned char* in, size_t n) {
    const size_t groups = n / 3;
    o += EncodeGroups(o, in, groups);
    if (n % 3) {
        EncodeTail(o, in + groups * 3, n % 3);
        o += 4;
    }
    return o;
}

}  // namespace

size_t Base64EncodedSize(size_t inputSize, bool lineBreaks) noexcept {
    const size_t chars = (inputSize + 2) / 3 * 4;
    if (!lineBreaks || inputSize == 0) return chars;
    return chars + 2 * ((inputSize - 1) / kLineBytes);
}

void Base64EncodeAppend(std::string& out, std::string_view bytes, bool lineBreaks) {
    const size_t start = out.size();
    out.resize(start + Base64EncodedSize(bytes.size(), lineBreaks));
    char* o = out.data() + start;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    if (!lineBreaks) {
        EncodeRun(o, in, n);
        return;
    }
    while (n > kLineBytes) {
        o += EncodeGroups(o, in, kLineBytes / 3);
        o[0] = '\r';
        o[1] = '\n';
        o += 2;
        in += kLineBytes;
        n -= kLineBytes;
    }
    EncodeRun(o, in, n);
}

std::string Base64Encode(std::string_view bytes, bool lineBreaks) {
    std::string s;
    Base64EncodeAppend(s, bytes, lineBreaks);
    return s;
}

std::string Base64Decode(std::string_view text) {
    std::string out;
    out.resize(text.size() / 4 * 3 + 3);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    const auto& t = kDecode.v;
    size_t i = 0;
    unsigned acc = 0;  // bits of the characters gathered in the slow path
    int have = 0;      // how many characters acc holds (0..3)
    for (;;) {
        // Fast path: four alphabet characters in a row.
        while (have == 0 && i + 4 <= n) {
            const unsigned a = t[s[i]], b = t[s[i + 1]], c = t[s[i + 2]], d = t[s[i + 3]];
            if ((a | b | c | d) & 0xC0) break;
            const unsigned v = (a << 18) | (b << 12) | (c << 6) | d;
            o[0] = static_cast<unsigned char>(v >> 16);
            o[1] = static_cast<unsigned char>(v >> 8);
            o[2] = static_cast<unsigned char>(v);
            o += 3;
            i += 4;
        }
        if (i >= n) break;
        // Slow path: one character at a time, skipping what is outside the
        // alphabet, until a group is complete; '=' ends the data.
        const unsigned x = t[s[i++]];
        if (x == 0x40) break;
        if (x & 0x80) continue;
        acc = (acc << 6) | x;
        if (++have == 4) {
            o[0] = static_cast<unsigned char>(acc >> 16);
            o[1] = static_cast<unsigned char>(acc >> 8);
            o[2] = static_cast<unsigned char>(acc);
            o += 3;
            acc = 0;
            have = 0;
        }
    }
    // A partial group: 2 characters give 1 byte, 3 give 2; a lone one gives none.
    if (have == 2) {
        *o++ = static_cast<unsigned char>(acc >> 4);
    } else if (have == 3) {
        *o++ = static_cast<unsigned char>(acc >> 10);
        *o++ = static_cast<unsigned char>(acc >> 2);
    }
    out.resize(static_cast<size_t>(o - reinterpret_cast<unsigned char*>(out.data())));
    return out;
}

std::string_view Base64KeepAlphabet(std::string_view text, std::string& buffer) {
    size_t i = KeptPrefix(text);
    if (i == text.size()) return text;
    buffer.assign(text.substr(0, i));
    for (; i < text.size(); ++i)
        if (kKeep.v[static_cast<unsigned char>(text[i])]) buffer += text[i];
    return buffer;
}

}  // namespace vlx
