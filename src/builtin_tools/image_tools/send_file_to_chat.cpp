#include "builtin_tools/image_tools/send_file_to_chat.hpp"

#include "builtin_tools/image_tools/detail/mime_table.hpp"
#include "builtin_tools/image_tools/upload_client.hpp"
#include "builtin_tools/path_constraints.hpp"
#include "builtin_tools/system_params.hpp"
#include "builtin_tools/text/tool_args.hpp"
#include "builtin_tools/text/unicode_text.hpp"
#include "common/fs_utils.hpp"
#include "common/user_manager.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <filesystem>
#include <optional>

namespace norvel::tools {
namespace {

namespace fs = std::filesystem;

std::string lower_extension(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string unicode_lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The last named component, skipping "." and empty ones; none when the path ends in "..".
std::optional<std::string> final_component(std::string_view path) {
  std::optional<std::string> last;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto const part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = std::string(part);
    start = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

std::optional<std::string> optional_text(nlohmann::json const& args, char const* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string() || it->get_ref<std::string const&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string mime_type_for_path(std::string_view path) {
  auto const name = final_component(path);
  constexpr char const* kDefault = "application/octet-stream";
  if (!name) return kDefault;
  auto const dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name->size()) return kDefault;
  std::string const ext = lower_extension(std::string_view(*name).substr(dot + 1));
  auto const table = detail::mime_table();
  auto it = std::lower_bound(table.begin(), table.end(), ext,
                             [](detail::MimeEntry const& e, std::string const& key) { return e.extension < key; });
  if (it == table.end() || it->extension != ext) return kDefault;
  return std::string(it->mime_type);
}

Result<std::string> send_file_to_chat_execute(nlohmann::json const& args,
                                              std::optional<std::vector<common::FolderPermission>> const& limits) {
  auto file_path = require_string_arg(args, "file_path");
  if (!file_path) return file_path.error();
  auto const display_name = optional_text(args, "display_name");
  auto const caption = optional_text(args, "caption");

  auto target = tool_target(*file_path, limits, false);
  if (!target) return target.error();
  auto const status = platform::entry_status(target->path, target->lookup);
  if (!status || status->kind == platform::EntryKind::Missing) return fail("文件不存在: {}", *file_path);
  if (status->kind != platform::EntryKind::Regular)
    return fail("不是常规文件（可能是目录或符号链接）: {}", *file_path);
  std::uint64_t const size = status->size;
  if (size > MAX_CHAT_FILE_BYTES)
    return fail("文件 {} 字节超出 45MB 上限（实际 {:.2f} MB）", size, static_cast<double>(size) / 1048576.0);
  if (size == 0) return fail("文件为空 (0 字节)，无意义上传");

  std::string const lowered = unicode_lower(*file_path);
  for (auto ending : SENSITIVE_EXTENSIONS)
    if (lowered.ends_with(ending)) return fail("禁止上传敏感文件类型 (扩展名命中黑名单): {}", *file_path);
  auto const own_name = final_component(*file_path);
  if (own_name && is_valid_utf8(*own_name)) {
    std::string const lowered_name = unicode_lower(*own_name);
    for (auto name : SENSITIVE_FILE_NAMES)
      if (lowered_name == name) return fail("禁止上传敏感文件 (文件名命中黑名单): {}", *own_name);
  }

  auto const identity = common::current_identity();
  std::optional<std::string> user_id = identity.user_id;
  if (auto it = args.find("_SYS_USER_ID"); it != args.end() && it->is_string()) user_id = it->get<std::string>();
  if (!user_id) return fail("无法获取当前用户 ID（请确认 desktop 已登录）");
  if (!identity.token) return fail("无法获取登录 token（请确认 desktop 已登录）");
  std::string const flow_id = read_system_params(args).flow_id.value_or("default");

  std::string const filename =
      display_name ? *display_name : (own_name && is_valid_utf8(*own_name) ? *own_name : std::string("file"));
  std::string const content_type = mime_type_for_path(*file_path);

  auto token = request_upload_token(*identity.token, flow_id, filename, content_type, size);
  if (!token) return token.error();
  // The limit holds for what is read too: a file that grew since its size was looked at is not
  // read on without end.
  auto bytes = platform::read_regular_file_within(target->path, target->lookup, MAX_CHAT_FILE_BYTES);
  if (!bytes) return fail("读取文件内容失败: {}", bytes.error().message);
  if (!*bytes) return fail("读取文件内容失败: 文件在读取时增长，超出 45MB 上限");
  auto put = put_presigned_upload(token->presigned_put_url, token->required_headers, std::move(**bytes));
  if (!put) return put.error();

  nlohmann::json attachment = nlohmann::json::object();
  attachment["__norvel_attachment__"] = true;
  attachment["url"] = token->public_url;
  attachment["filename"] = filename;
  attachment["size"] = size;
  attachment["mime_type"] = content_type;
  attachment["expires_at"] = expires_at_from_ttl(token->attachment_ttl_days);
  attachment["local_path"] = *file_path;
  attachment["backend"] = token->backend;
  if (caption) attachment["caption"] = *caption;
  try {
    return attachment.dump();
  } catch (nlohmann::json::exception const& e) {
    return fail("序列化附件 JSON 失败: {}", e.what());
  }
}

}  // namespace norvel::tools
