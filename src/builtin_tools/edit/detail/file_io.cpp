#include "builtin_tools/edit/detail/file_io.hpp"

#include "builtin_tools/text/unicode_text.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace norvel::tools::detail {
namespace {

namespace fs = std::filesystem;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

Result<std::string> read_text_file(fs::path const& file) {
  errno = 0;
  File f(std::fopen(file.c_str(), "rb"));
  if (!f) return os_error(errno);
  std::string text;
  std::error_code ec;
  if (auto size = fs::file_size(file, ec); !ec) text.reserve(static_cast<std::size_t>(size));
  char buffer[64 * 1024];
  for (;;) {
    std::size_t const n = std::fread(buffer, 1, sizeof buffer, f.get());
    text.append(buffer, n);
    if (n < sizeof buffer) {
      if (std::ferror(f.get())) return os_error(errno);
      break;
    }
  }
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace norvel::tools::detail
