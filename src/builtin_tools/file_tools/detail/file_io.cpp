#include "builtin_tools/file_tools/detail/file_io.hpp"

#include "platform/resolved_files.hpp"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <random>

#include <fmt/format.h>

#include <unistd.h>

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
  if (!f) return os_error(errno != 0 ? errno : EIO);
  return f;
}

Result<File> open_pinned(std::string const& file) {
  auto fd = platform::open_for_reading(file, platform::Lookup::NoLinks, false);
  if (!fd) return fd.error();
  File f(::fdopen(*fd, "rb"));
  if (!f) {
    int const err = errno;
    ::close(*fd);
    return os_error(err);
  }
  return f;
}

Result<void> write_all(std::FILE* f, std::string_view bytes) {
  errno = 0;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
    return os_error(errno != 0 ? errno : EIO);
  if (std::fflush(f) != 0) return os_error(errno != 0 ? errno : EIO);
  return ok();
}

}  // namespace

Result<bool> read_into(std::string const& file, std::size_t max_bytes, ReadBuffer& buffer, bool pinned) {
  Result<File> f = pinned ? open_pinned(file) : open_file(file.c_str(), "rb");
  if (!f) return f.error();
  std::setvbuf(f->get(), nullptr, _IONBF, 0);
  buffer.size_ = 0;
  if (buffer.capacity_ == 0) {
    buffer.capacity_ = 64 * 1024;
    buffer.data_.reset(new char[buffer.capacity_]);
  }
  while (true) {
    if (buffer.size_ == buffer.capacity_) {
      if (buffer.size_ > max_bytes) return false;
      // One byte past the limit is enough to tell that the file is too big.
      std::size_t const bigger = std::min(buffer.capacity_ * 2, max_bytes + 1);
      std::unique_ptr<char[]> grown(new char[bigger]);
      std::copy_n(buffer.data_.get(), buffer.size_, grown.get());
      buffer.data_ = std::move(grown);
      buffer.capacity_ = bigger;
    }
    errno = 0;
    std::size_t const n =
        std::fread(buffer.data_.get() + buffer.size_, 1, buffer.capacity_ - buffer.size_, f->get());
    buffer.size_ += n;
    if (n == 0) {
      if (std::ferror(f->get())) return os_error(errno != 0 ? errno : EIO);
      break;
    }
  }
  return buffer.size_ <= max_bytes;
}

Result<std::string> read_whole_file(fs::path const& file) {
  auto f = open_file(file.c_str(), "rb");
  if (!f) return f.error();
  std::string out;
  char chunk[64 * 1024];
  while (true) {
    errno = 0;
    std::size_t const n = std::fread(chunk, 1, sizeof chunk, f->get());
    out.append(chunk, n);
    if (n < sizeof chunk) {
      if (std::ferror(f->get())) return os_error(errno != 0 ? errno : EIO);
      if (std::feof(f->get())) break;
    }
  }
  return out;
}

void AppendFile::Close::operator()(std::FILE* f) const { std::fclose(f); }

Result<AppendFile> AppendFile::open(fs::path const& file) {
  auto f = open_file(file.c_str(), "r+b");
  if (!f) return f.error();
  if (std::fseek(f->get(), 0, SEEK_END) != 0) return os_error(errno != 0 ? errno : EIO);
  return AppendFile(f->release());
}

Result<void> AppendFile::write(std::string_view bytes) { return write_all(file_.get(), bytes); }

}  // namespace norvel::tools::detail
