/*
 * Reads a file through the platform layer, passes an error on unchanged, and returns the text only
 * once all of it has proved valid UTF-8.
 */
#include "builtin_tools/edit/detail/file_io.hpp"

#include "builtin_tools/text/unicode_text.hpp"

#include <utility>

namespace norvel::tools::detail {

Result<std::string> read_text_file(std::filesystem::path const& file, platform::Lookup lookup) {
  auto bytes = platform::read_regular_file(file, lookup);
  if (!bytes) return bytes.error();
  std::string text = std::move(*bytes);
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace norvel::tools::detail
