#include "extraction/archive_input.hpp"

#include <archive.h>

#include <system_error>

namespace norvel::extraction {

namespace {
// Large reads keep the system calls per megabyte few; the page cache does the rest.
constexpr std::size_t kFileBlockBytes = 1 << 20;
}  // namespace

ArchiveInput::ArchiveInput(std::filesystem::path file) : file_(std::move(file)) {
  std::error_code ec;
  auto const size = std::filesystem::file_size(file_, ec);
  size_ = ec ? 0 : size;
}

int ArchiveInput::open(::archive* reader) const {
  if (in_file()) return archive_read_open_filename(reader, file_.c_str(), kFileBlockBytes);
  return archive_read_open_memory(reader, bytes_.data(), bytes_.size());
}

}  // namespace norvel::extraction
