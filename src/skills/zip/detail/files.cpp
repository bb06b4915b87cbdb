#include "skills/zip/detail/files.hpp"

#include <cerrno>
#include <system_error>

namespace norvel::zip::detail {

Result<void> make_dirs(std::filesystem::path const& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return os_error(ec);
  return ok();
}

Result<FileHandle> create_file(std::filesystem::path const& file) {
  errno = 0;
  FileHandle handle(std::fopen(file.c_str(), "wb"));
  if (!handle) return os_error(errno != 0 ? errno : EIO);
  return handle;
}

Result<void> write_all(std::FILE* file, std::string_view bytes) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    return os_error(errno != 0 ? errno : EIO);
  }
  return ok();
}

Result<void> close_file(FileHandle file) {
  std::FILE* raw = file.release();
  errno = 0;
  if (std::fflush(raw) != 0) {
    int const code = errno != 0 ? errno : EIO;
    std::fclose(raw);
    return os_error(code);
  }
  if (std::fclose(raw) != 0) return os_error(errno != 0 ? errno : EIO);
  return ok();
}

}  // namespace norvel::zip::detail
