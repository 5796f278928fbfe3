/*
 * Hashes the bytes with OpenSSL's one-call EVP digest and packs the 16 result bytes into four
 * words.
 */
#include "platform/Md5.h"

#include <openssl/evp.h>

#include "platform/CryptoLibrary.h"
#include "platform/Exceptions.h"

namespace vlx {

THash128 MD5Hash(std::string_view data) {
    InitCryptoLibrary();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1 ||
        length != 16)
        throw Exception("MD5 digest failed");
    THash128 words{};
    for (size_t w = 0; w < 4; ++w) {
        const unsigned char* b = digest + 4 * w;
        // Bytes 01 02 03 04 give 0x04030201; widening first keeps a high byte from being shifted
        // into an int's sign bit.
        words[w] = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                   static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    }
    return words;
}

}  // namespace vlx
