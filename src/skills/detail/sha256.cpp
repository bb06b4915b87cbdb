/*
 * Hashes a byte string in one call and spells it in hex, high half of each byte first, so 0xa3
 * gives "a3". Failure returns an empty text, which callers must handle.
 */
#include "skills/detail/sha256.hpp"

#include <openssl/evp.h>

namespace norvel::skills::detail {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace norvel::skills::detail
