#include "builtin_tools/edit/detail/file_io.hpp"

#include "builtin_tools/text/unicode_text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>

namespace norvel::tools::detail {
namespace {

namespace fs = std::filesystem;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string random_suffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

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

Result<void> replace_file_contents(fs::path const& file, std::string_view bytes) {
  std::error_code ec;
  // Renaming over a symbolic link would replace the link; the edit belongs to what it points at.
  fs::path const target = fs::canonical(file, ec);
  if (ec) return os_error(ec);
  // Writing a file clears set-user and set-group bits; the replacement keeps only the rest.
  auto const perms = fs::status(target, ec).permissions() & fs::perms::all;
  if (ec) return os_error(ec);
  {
    // The rename needs only the folder's permission; a file we may not write stays refused.
    errno = 0;
    File probe(std::fopen(target.c_str(), "r+b"));
    if (!probe) return os_error(errno);
  }

  // A short name of its own, so that a file whose name is near the length limit can be edited too.
  fs::path const temp = target.parent_path() / fmt::format(".edit-{}.tmp", random_suffix());
  errno = 0;
  // "x": never reuse or follow something already standing under the temporary name.
  File f(std::fopen(temp.c_str(), "wbx"));
  if (!f) return os_error(errno);
  auto discard = [&](Error e) -> Result<void> {
    f.reset();
    std::error_code ignored;
    fs::remove(temp, ignored);
    return e;
  };
  // Before any content lands in it, so a private file is never readable by others, not even briefly.
  fs::permissions(temp, perms, fs::perm_options::replace, ec);
  if (ec) return discard(os_error(ec));
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size())
    return discard(os_error(errno));
  if (std::fflush(f.get()) != 0) return discard(os_error(errno));
  if (std::fclose(f.release()) != 0) return discard(os_error(errno));
  fs::rename(temp, target, ec);
  if (ec) return discard(os_error(ec));
  return ok();
}

}  // namespace norvel::tools::detail
