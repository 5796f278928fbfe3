/*
 * Implements RC4, text helpers and copying between streams and variant byte arrays. An RC4 key is
 * expanded once into a working table and a saved copy. Encrypting alters the working table, and
 * copying the saved one back returns the cipher to the start of its keystream; the class does this
 * after each string or stream operation, while callers of the free functions must do it
 * themselves. The stream splitter reads the stream into a string and hands it to the text
 * splitter.
 */
#include "xmlrpc/XmlRpcUtils.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/SysUtils.h"
#include "xmlrpc/XmlRpcCommon.h"

namespace vlx {

// --- RC4 -------------------------------------------------------------------

void RC4Init(TRC4Data& data, const void* key, int32_t length) {
    // Must come before the loops: a zero length would divide by zero in i % length, and data is
    // still untouched when this throws.
    if (length < 1 || length > 256) throw Exception("RC4: Invalid key length");
    const auto* k = static_cast<const uint8_t*>(key);
    for (int i = 0; i < 256; ++i) data.Key[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
        j = static_cast<uint8_t>(j + data.Key[i] + k[i % length]);
        std::swap(data.Key[i], data.Key[j]);
    }
    // Saved before any keystream is drawn, because RC4Crypt goes on swapping entries in Key.
    std::memcpy(data.OrgKey, data.Key, sizeof data.Key);
}

void RC4Crypt(TRC4Data& data, const void* input, void* output, int64_t length) noexcept {
    const auto* in = static_cast<const uint8_t*>(input);
    auto* out = static_cast<uint8_t*>(output);
    // The indices are local but the table swaps persist, so a second call without RC4Reset neither
    // continues the keystream nor repeats it. To decrypt, the table must be back in the state it
    // had when encryption began.
    uint8_t i = 0, j = 0;
    for (int64_t n = 0; n < length; ++n) {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + data.Key[i]);
        std::swap(data.Key[i], data.Key[j]);
        // Each input byte is read before the output byte at the same index is written, which is
        // what lets both pointers name one buffer.
        out[n] = in[n] ^ data.Key[static_cast<uint8_t>(data.Key[i] + data.Key[j])];
    }
}

void RC4Reset(TRC4Data& data) noexcept {
    std::memcpy(data.Key, data.OrgKey, sizeof data.Key);
}

void RC4Burn(TRC4Data& data) noexcept {
    std::memset(data.Key, 0xFF, sizeof data.Key);
    // The saved copy has to go too, or RC4Reset would bring the key state back.
    std::memset(data.OrgKey, 0xFF, sizeof data.OrgKey);
}

TRC4::TRC4(std::string_view key) : FData{} {
    // Clamping to 257, itself an invalid length, keeps a huge size from wrapping in the cast to
    // int32_t to a value that RC4Init would accept.
    RC4Init(FData, key.data(), static_cast<int32_t>(std::min<size_t>(key.size(), 257)));
}

std::string TRC4::EncryptString(std::string_view text) {
    std::string out(text.size(), '\0');
    RC4Crypt(FData, text.data(), out.data(), static_cast<int64_t>(text.size()));
    RC4Reset(FData);
    return out;
}

void TRC4::EncryptStream(TMemoryStream& input, TMemoryStream& output) {
    const int64_t size = input.GetSize();
    output.SetSize(size);
    RC4Crypt(FData, input.Memory(), output.Memory(), size);
    RC4Reset(FData);
}

// --- Text ------------------------------------------------------------------

std::string URLEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kKept = "$-_@.&+!'*\"(),;/#?:";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Plain char may be signed; without the cast a byte from 0x80 up could give a negative
        // index into kHex. Byte 0xE9 becomes "%E9".
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
            kKept.find(c) != std::string_view::npos) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

int32_t ParseString(std::string_view text, char separator, TStringList& list, bool keepEmpty,
                    bool clearFirst) {
    if (clearFirst) list.Clear();
    // Counted after the optional Clear, so the result covers only the strings added here.
    const int32_t before = list.Count();
    // The text is split as if one separator were appended: n separators end
    // n + 1 fields, the last one running to the end of the text.
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        const std::string_view field = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (keepEmpty || !field.empty()) list.Add(std::string(field));
        if (end == std::string_view::npos) break;
        // After a trailing separator start equals text.size(), which substr still accepts, giving
        // an empty last field. "a,,b," split at a comma adds 4 strings with keepEmpty and 2
        // without.
        start = end + 1;
    }
    return list.Count() - before;
}

int32_t ParseStream(TStream& stream, char separator, TStringList& list, bool keepEmpty,
                    bool clearFirst) {
    // The temporary string lives until the full expression ends, so the view passed to ParseString
    // stays valid throughout.
    return ParseString(StreamToString(stream), separator, list, keepEmpty, clearFirst);
}

std::string Mid(std::string_view text, int32_t start) {
    if (start < 1) start = 1;
    if (static_cast<size_t>(start) > text.size()) return {};
    return std::string(text.substr(static_cast<size_t>(start) - 1));
}

int32_t InStr(int32_t start, std::string_view text, std::string_view sought) {
    if (start < 1) start = 1;
    const size_t from = static_cast<size_t>(start) - 1;
    // Equality is let through so that an empty sought text can match just past the end: InStr(4,
    // "abc", "") gives 4, while a start of 5 gives 0.
    if (from > text.size()) return 0;
    const size_t at = text.find(sought, from);
    return at == std::string_view::npos ? 0 : static_cast<int32_t>(at + 1);
}

std::string Replace(std::string_view text, std::string_view sought, std::string_view replacement) {
    // An empty sought text would match at last without moving it forward, and the loop would never
    // end.
    if (sought.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t last = 0;
    for (size_t at = text.find(sought); at != std::string_view::npos;
         at = text.find(sought, last)) {
        out.append(text, last, at - last);
        out.append(replacement);
        // Continues behind the match in the source text, so matches never overlap: replacing "aa"
        // by "b" in "aaa" gives "ba".
        last = at + sought.size();
    }
    out.append(text, last);
    return out;
}

// --- Variant byte arrays -----------------------------------------------------

TVariant StreamToVariant(TStream& stream) {
    const int64_t size = stream.GetSize();
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    // The buffer is sized for the whole stream, so reading has to begin at 0 wherever the caller
    // left the position.
    stream.SetPosition(0);
    stream.ReadBuffer(bytes.data(), size);
    return TVariant::ByteArray(std::move(bytes), 0);
}

void VariantToStream(const TVariant& value, TStream& stream) {
    // Fetched before the stream is touched, so a variant that raises here leaves the stream's
    // content and position as they were.
    const std::vector<uint8_t>& bytes = value.Bytes();
    stream.SetPosition(0);
    // Drops any old content beyond the new size, which writing alone would leave behind the
    // array's bytes.
    stream.SetSize(static_cast<int64_t>(bytes.size()));
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream.SetPosition(0);
}

}  // namespace vlx
