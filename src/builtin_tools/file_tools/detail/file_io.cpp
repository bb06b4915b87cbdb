/*
 * Opens an existing file for update, moves to its end, and passes each write through stdio with a
 * flush, turning failures into system errors.
 */
#include "builtin_tools/file_tools/detail/file_io.hpp"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <random>

#include <fmt/format.h>


namespace norvel::tools::detail {
namespace fs = std::filesystem;

namespace {

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

Result<File> open_file(char const* file, char const* mode) {
  errno = 0;
  File f(std::fopen(file, mode));
  // The C standard does not require fopen to set errno, so it is zeroed beforehand and EIO stands
  // in when it stays zero.
  if (!f) return os_error(errno != 0 ? errno : EIO);
  return f;
}

Result<void> write_all(std::FILE* f, std::string_view bytes) {
  errno = 0;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
    return os_error(errno != 0 ? errno : EIO);
  // Flushing here brings a delayed failure, such as a full disk, back to the caller; the closers
  // discard the result of fclose.
  if (std::fflush(f) != 0) return os_error(errno != 0 ? errno : EIO);
  return ok();
}

}  // namespace

void AppendFile::Close::operator()(std::FILE* f) const { std::fclose(f); }

Result<AppendFile> AppendFile::open(fs::path const& file) {
  auto f = open_file(file.c_str(), "r+b");
  if (!f) return f.error();
  if (std::fseek(f->get(), 0, SEEK_END) != 0) return os_error(errno != 0 ? errno : EIO);
  return AppendFile(f->release());
}

Result<void> AppendFile::write(std::string_view bytes) { return write_all(file_.get(), bytes); }

}  // namespace norvel::tools::detail
