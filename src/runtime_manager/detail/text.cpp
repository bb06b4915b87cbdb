/*
 * Cuts out the end of a UTF-8 text without splitting a character.
 */
#include "runtime_manager/detail/text.hpp"

#include <vector>

namespace norvel::runtimes::detail {

std::string last_chars(std::string_view text, std::size_t n) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes 10xxxxxx continue a character: "aéb" has starts 0, 1, 3.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.size() <= n) return std::string(text);
  return std::string(text.substr(starts[starts.size() - n]));
}

}  // namespace norvel::runtimes::detail
