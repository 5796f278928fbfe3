// The MD5 digest (RFC 1321) in the form the answer cache names its files by.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/Export.h"

namespace vlx {

// A 128-bit digest as four unsigned 32-bit words, word 0 first; each word
// holds four consecutive digest bytes in little-endian order (word 0 is bytes
// 0 to 3, byte 0 its least significant byte).
using THash128 = std::array<uint32_t, 4>;

// The MD5 digest of all bytes of data. Re-entrant. Raises Exception
// "MD5 digest failed" only when the crypto library cannot make a context.
VLX_API THash128 MD5Hash(std::string_view data);

}  // namespace vlx
