/*
 * Cuts UTF-8 text to a byte limit.
 */
#include "sandbox/detail/text.hpp"

namespace norvel::sandbox::detail {

std::string cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // For "aé" and 2, text[2] continues é, so `end` falls to 1.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace norvel::sandbox::detail
