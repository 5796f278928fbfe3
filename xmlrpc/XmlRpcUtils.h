// The further utilities of the common module, for programs that link the
// library: the RC4 cipher; URL encoding; splitting of text at a separator;
// three string functions; streams as variant byte arrays. (The codecs and the
// cache helpers are in xmlrpc/XmlRpcCommon.h, which includes this header.)
//
// Text is 8-bit (one byte per character); positions in text count from 1.
// The free functions keep no state and may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Classes.h"
#include "platform/Exceptions.h"
#include "platform/Export.h"
#include "platform/Variant.h"

namespace vlx {

// --- RC4 -------------------------------------------------------------------

// The cipher state: the working permutation, then a copy of the permutation
// as the key schedule left it.
struct TRC4Data {
    uint8_t Key[256];
    uint8_t OrgKey[256];
};

// The key schedule over key[0 .. length-1], repeated cyclically to 256 bytes;
// then OrgKey = Key. Raises Exception "RC4: Invalid key length" for a length
// below 1 or above 256 and leaves data unchanged.
VLX_API void RC4Init(TRC4Data& data, const void* key, int32_t length);
// XORs length bytes of input with the keystream generated afresh (both
// indices 0) from the working table, into output; the working table is left
// as the generator leaves it. input and output may be the same buffer.
VLX_API void RC4Crypt(TRC4Data& data, const void* input, void* output, int64_t length) noexcept;
// Copies OrgKey back over Key.
VLX_API void RC4Reset(TRC4Data& data) noexcept;
// Overwrites both tables, all 512 bytes, with 0xFF.
VLX_API void RC4Burn(TRC4Data& data) noexcept;

// An RC4 cipher object over the raw bytes of a key. Every string and stream
// operation resets the state afterwards, so each starts at the beginning of
// the key's keystream (same key and input, same output). The key state stays
// in the object until BurnKey. One thread at a time.
class VLX_API TRC4 {
public:
    // Raises Exception "RC4: Invalid key length" for an empty key or one
    // longer than 256 bytes.
    explicit TRC4(std::string_view key);

    void BurnKey() noexcept { RC4Burn(FData); }
    // A text of the same length; RC4 is its own inverse, so both are one
    // operation.
    std::string EncryptString(std::string_view text);
    std::string DecryptString(std::string_view text) { return EncryptString(text); }
    // Sets output's size to input's and writes the transformed content of
    // input into output's memory; positions are not used. input and output
    // may be the same stream.
    void EncryptStream(TMemoryStream& input, TMemoryStream& output);
    void DecryptStream(TMemoryStream& input, TMemoryStream& output) {
        EncryptStream(input, output);
    }

    TRC4Data& Data() noexcept { return FData; }

private:
    TRC4Data FData;
};

// --- Text ------------------------------------------------------------------

// Letters, digits and $-_@.&+!'*"(),;/#?: stay as they are; a space becomes
// "+"; every other byte becomes "%" and two upper-case hex digits. So "+"
// stays "+", the same as an encoded space, and "=" and "~" are encoded.
VLX_API std::string URLEncode(std::string_view text);

// Splits text at each separator (the last field ends at the end of the text)
// and adds the fields to list in order: all of them with keepEmpty, else only
// the non-empty ones. With clearFirst the list is emptied first. Returns the
// number of strings added. The empty text is one empty field.
VLX_API int32_t ParseString(std::string_view text, char separator, TStringList& list,
                            bool keepEmpty, bool clearFirst);
// ParseString over the whole content of the stream, from its start whatever
// its position; the stream is left at its end.
VLX_API int32_t ParseStream(TStream& stream, char separator, TStringList& list, bool keepEmpty,
                            bool clearFirst);

// The text from position start to its end; a start below 1 counts as 1, a
// start beyond the end gives the empty text.
VLX_API std::string Mid(std::string_view text, int32_t start);
// The first position at or after start where sought occurs (case-sensitive),
// or 0. An empty sought text matches at start when start is at most one past
// the end. A start below 1 counts as 1.
VLX_API int32_t InStr(int32_t start, std::string_view text, std::string_view sought);
// The text with every occurrence of sought replaced, left to right, never
// searching an inserted replacement again; an empty sought text changes
// nothing.
VLX_API std::string Replace(std::string_view text, std::string_view sought,
                            std::string_view replacement);

// --- Variant byte arrays -----------------------------------------------------

// A byte array with bounds 0 .. size-1 holding the whole stream, read from its
// start; the stream is left at its end. Stream errors pass through.
VLX_API TVariant StreamToVariant(TStream& stream);
// Replaces the stream's content with the array's bytes and rewinds it.
// Raises EVariantError "Variant is not an array" for an empty variant.
VLX_API void VariantToStream(const TVariant& value, TStream& stream);

}  // namespace vlx
