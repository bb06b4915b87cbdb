#include "common/fs_utils.hpp"

#include "common/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/process/environment.hpp>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

namespace norvel::common {

namespace fs = std::filesystem;

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Two writers of one target in this process would share its temporary sibling; one at a time.
std::mutex& atomic_write_mutex() {
  static std::mutex m;
  return m;
}

// A file that could be created but not filled is removed again; nothing else is touched.
Result<void> write_whole(fs::path const& file, std::string_view bytes) {
  std::FILE* raw = std::fopen(file.c_str(), "wb");
  if (!raw) return os_error(errno);
  // The program's own files are for its user alone; the mode is set while the file is still empty.
  std::error_code mode_error;
  fs::permissions(file, kPrivateFile, fs::perm_options::replace, mode_error);
  Result<void> written = ok();
  if (mode_error) written = os_error(mode_error);
  if (written && !bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), raw) != bytes.size())
    written = os_error(errno);
  if (std::fclose(raw) != 0 && written) written = os_error(errno);
  if (!written) {
    std::error_code ignored;
    fs::remove(file, ignored);
  }
  return written;
}

Result<void> remove_tree(fs::path const& path) {
  std::error_code ec;
  auto const st = fs::symlink_status(path, ec);
  if (st.type() == fs::file_type::not_found) return os_error(ENOENT);
  if (ec) return os_error(ec);
  if (fs::is_symlink(st)) {
    // The link goes, never what it points at.
    if (!fs::remove(path, ec) && ec) return os_error(ec);
    return ok();
  }
  if (!fs::is_directory(st)) return os_error(ENOTDIR);
  fs::remove_all(path, ec);
  if (ec) return os_error(ec);
  return ok();
}

}  // namespace

Result<std::string> read_utf8_file(fs::path const& file) {
  auto text = read_file_bytes(file);
  if (!text) return text;
  if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return text;
}

Result<std::string> read_file_bytes(fs::path const& file) {
  std::FILE* raw = std::fopen(file.c_str(), "rb");
  if (!raw) return os_error(errno);
  File f(raw);
  std::string text;
  char buffer[8192];
  while (true) {
    size_t const n = std::fread(buffer, 1, sizeof buffer, f.get());
    text.append(buffer, n);
    if (n < sizeof buffer) {
      if (std::ferror(f.get())) return os_error(errno);
      break;
    }
  }
  return text;
}

Result<void> write_file_atomic(fs::path const& target, std::string_view bytes) {
  fs::path temp = target;
  temp.replace_extension(fmt::format("tmp.{}", boost::this_process::get_id()));
  std::lock_guard lock(atomic_write_mutex());
  if (auto r = write_whole(temp, bytes); !r) return r;
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return os_error(ec);
  }
  return ok();
}

std::optional<unsigned long> atomic_write_writer(std::string_view name) {
  constexpr std::string_view kMark = ".tmp.";
  auto const at = name.rfind(kMark);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view const digits = name.substr(at + kMark.size());
  if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return std::stoul(std::string(digits));
}

Result<void> replace_user_file(fs::path const& file, std::string_view bytes) {
  std::error_code ec;
  fs::path target = file;
  std::optional<fs::perms> keep;
  auto const status = fs::status(file, ec);
  if (fs::exists(status)) {
    // Renaming over a symbolic link would replace the link; the write belongs to what it points at.
    target = fs::canonical(file, ec);
    if (ec) return os_error(ec);
    keep = status.permissions() & fs::perms::all;
    // The rename needs only the folder's permission; a file we may not write stays refused.
    errno = 0;
    File probe(std::fopen(target.c_str(), "r+b"));
    if (!probe) return os_error(errno != 0 ? errno : EIO);
  }

  thread_local std::mt19937_64 random{std::random_device{}()};
  fs::path temp;
  File out;
  for (int attempt = 0; attempt < 16 && !out; ++attempt) {
    // A short name of its own, so a file whose name is near the length limit can be replaced too.
    temp = target.parent_path() / fmt::format(".norvel-{:016x}.tmp", random());
    errno = 0;
    // "x": never reuse or follow something already standing under the temporary name.
    out.reset(std::fopen(temp.c_str(), "wbx"));
    if (!out && errno != EEXIST) return os_error(errno != 0 ? errno : EIO);
  }
  if (!out) return os_error(EEXIST);
  auto discard = [&](Error e) -> Result<void> {
    out.reset();
    std::error_code ignored;
    fs::remove(temp, ignored);
    return e;
  };
  if (keep) {
    // Before any content lands in it, so a private file is never readable by others, not even briefly.
    fs::permissions(temp, *keep, fs::perm_options::replace, ec);
    if (ec) return discard(os_error(ec));
  }
  errno = 0;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), out.get()) != bytes.size())
    return discard(os_error(errno != 0 ? errno : EIO));
  if (std::fflush(out.get()) != 0) return discard(os_error(errno != 0 ? errno : EIO));
  if (std::fclose(out.release()) != 0) return discard(os_error(errno != 0 ? errno : EIO));
  fs::rename(temp, target, ec);
  if (ec) return discard(os_error(ec));
  return ok();
}

Result<fs::path> move_aside_corrupt(fs::path const& file, std::string_view reason,
                                    std::chrono::system_clock::time_point now) {
  auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  fs::path aside = file;
  aside += fmt::format(".corrupt-{}", seconds < 0 ? 0 : seconds);
  std::error_code ec;
  fs::rename(file, aside, ec);
  if (ec) return os_error(ec);
  spdlog::warn("[fs_utils] 无法读取的文件 {} 已移至 {}: {}", file.string(), aside.string(), reason);
  return aside;
}

Result<void> replace_store_file(fs::path const& file, std::string_view bytes, StoreReadCheck const& check) {
  // Only a file is a store that can be moved aside; anything else in its place makes the write fail.
  std::error_code ec;
  if (fs::is_regular_file(fs::status(file, ec))) {
    auto text = read_utf8_file(file);
    Result<void> readable = text ? check(*text) : Result<void>(text.error());
    if (!readable) {
      if (auto moved = move_aside_corrupt(file, readable.error().message); !moved) return moved.error();
    }
  }
  return write_file_atomic(file, bytes);
}

Result<void> create_private_dirs(fs::path const& folder) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    auto st = fs::symlink_status(at, ec);
    if (st.type() != fs::file_type::not_found) break;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    fs::create_directory(*it, ec);
    if (ec) return os_error(ec);
    fs::permissions(*it, kPrivateFolder, fs::perm_options::replace, ec);
    if (ec) return os_error(ec);
  }
  if (!fs::is_directory(folder, ec)) return os_error(ec ? ec : std::make_error_code(std::errc::not_a_directory));
  if (missing.empty()) {
    fs::permissions(folder, kPrivateFolder, fs::perm_options::replace, ec);
    if (ec) return os_error(ec);
  }
  return ok();
}

std::size_t make_tree_private(fs::path const& root) {
  std::size_t changed = 0;
  auto tighten = [&changed](fs::path const& p, fs::file_status const& st) {
    auto perms = st.permissions();
    if ((perms & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none) return;
    std::error_code ec;
    fs::permissions(p, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ec);
    if (!ec) ++changed;
  };
  std::error_code ec;
  auto top = fs::symlink_status(root, ec);
  if (ec || !fs::is_directory(top)) return 0;
  tighten(root, top);
  // Links are never followed: what they point at is not the program's to change.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code st_ec;
    auto st = it->symlink_status(st_ec);
    if (st_ec || fs::is_symlink(st) || fs::is_socket(st)) continue;
    tighten(it->path(), st);
  }
  return changed;
}

boost::asio::awaitable<Result<void>> remove_dir_with_retries(fs::path path, uint64_t delay_ms,
                                                             uint32_t max_retries) {
  for (uint32_t attempt = 0;; ++attempt) {
    auto removed = remove_tree(path);
    if (removed) co_return ok();
    if (attempt >= max_retries) {
      co_return fail("删除目录 {} 失败（已重试{}次）: {}", path.string(), max_retries, removed.error().message);
    }
    spdlog::warn("[fs_utils] 第{}次删除 {} 失败: {}，{}ms 后重试", attempt + 1, path.string(),
                 removed.error().message, delay_ms);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(delay_ms));
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return os_error(ec);
  }
}

}  // namespace norvel::common
