/*
 * Carries out page commands that touch the desktop: folder and file pickers, saving decoded data,
 * and opening an address. Each command answers with an Outcome, either a success value or a
 * generic application error with a message for the user. Input from the page is checked before it
 * is used: file data and name before the write, an address before it reaches the opener.
 */
#include "shell/file_commands.hpp"

#include "shell/detail/base64.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace norvel::shell {
namespace fs = std::filesystem;

namespace {

Outcome generic(std::string text) { return Outcome::app_error(AppError::generic(std::move(text))); }

common::OrderedJson texts(std::vector<std::string> const& paths) {
  // Made an array from the start, so that no selection is answered as [] and not as null.
  auto list = common::OrderedJson::array();
  for (auto const& p : paths) list.push_back(p);
  return list;
}

bool plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 4 is given so that the NUL in the literal belongs to the set; a NUL in a name would
  // cut the path short at fopen.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

Result<void> write_all(fs::path const& file, std::string_view bytes) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(file.c_str(), "wb"), &std::fclose);
  if (!out) return os_error(errno);
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), out.get()) != bytes.size()) return os_error(errno);
  // Buffered bytes may only reach the disk at the close, so its result is checked too. The release
  // keeps the deleter from closing the file a second time.
  if (std::fclose(out.release()) != 0) return os_error(errno);
  return ok();
}

// The address pattern, compiled once; \w is the Unicode word class.
class AddressPattern {
 public:
  AddressPattern() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    auto const* text = reinterpret_cast<PCRE2_SPTR>(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    code_ = pcre2_compile(text, PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  }
  ~AddressPattern() { pcre2_code_free(code_); }
  AddressPattern(AddressPattern const&) = delete;
  AddressPattern& operator=(AddressPattern const&) = delete;

  // Match data is made for each call, so one compiled pattern can serve several threads. A pattern
  // that failed to compile refuses all addresses. "tel:1" is refused because nothing is left for
  // the final .+, while "tel:12" passes after \w+ gives back the 2.
  bool matches(std::string_view text) const {
    if (!code_) return false;
    auto* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    // Invalid UTF-8 makes the match fail, which refuses the address.
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
    pcre2_match_data_free(data);
    return rc > 0;
  }

 private:
  pcre2_code* code_ = nullptr;
};

}  // namespace

Outcome select_folders_dialog(AppHandle const& app, std::string const& caller_label) {
  return Outcome::success(texts(app.dialogs(caller_label).pick_folders("选择文件夹")));
}

Outcome select_files_dialog(AppHandle const& app, std::string const& caller_label) {
  return Outcome::success(texts(app.dialogs(caller_label).pick_files("选择文件")));
}

Outcome pick_folder_cmd(AppHandle const& app, std::string const& caller_label) {
  auto folder = app.dialogs(caller_label).pick_folder("选择工作目录（员工只能在此目录内编辑和删除文件）");
  // A cancelled pick is a success with null, not an error.
  if (!folder) return Outcome::success(nullptr);
  return Outcome::success(*folder);
}

Outcome save_file_cmd(std::string_view folder_path, std::string_view filename, std::string_view data) {
  auto bytes = detail::decode_base64_strict(data);
  if (!bytes) return generic(fmt::format("base64 解码失败: {}", bytes.error().message));
  fs::path folder(folder_path);
  std::error_code ec;
  (void)fs::status(folder, ec);
  // This only tells whether the path can be resolved; a path that names a regular file gets past
  // it and fails in write_all.
  if (ec) return generic(fmt::format("目录不存在: {}", folder_path));
  if (!plain_file_name(filename)) return generic(fmt::format("非法文件名: {}", filename));

  auto target = folder / fs::path(filename);
  // A link or special file under the name could send the bytes elsewhere or block the write.
  auto existing = fs::symlink_status(target, ec);
  if (!ec && existing.type() != fs::file_type::regular) {
    return generic(fmt::format("非法文件名: {}（已存在且不是普通文件）", filename));
  }
  if (auto written = write_all(target, *bytes); !written) {
    return generic(fmt::format("写入文件失败: {}", written.error().message));
  }
  return Outcome::success(target.string());
}

bool shell_open_allowed(std::string_view url) {
  static AddressPattern const pattern;
  return pattern.matches(url);
}

Outcome shell_open(AppHandle const& app, std::string_view url) {
  if (!shell_open_allowed(url)) return generic("只能打开 http、https、mailto 或 tel 地址");
  auto opened = app.opener().open_url(url);
  if (!opened) return generic(opened.error().message);
  return Outcome::success();
}

}  // namespace norvel::shell
