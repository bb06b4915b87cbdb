/*
 * Reads text members from a tool call's JSON arguments. string_arg makes the type checks and the
 * other two build on it: one turns absent or blank text into an error, the other treats an empty
 * string as absent.
 */
#include "ht_integration/tools/tool_args.hpp"

#include "common/utf8.hpp"

namespace norvel::terminal::detail {

Result<std::string> require_str_arg(nlohmann::json const& args, std::string_view key) {
  auto value = string_arg(args, key);
  if (!value) return fail("缺少必需参数: {}", key);
  if (common::is_blank(*value)) return fail("参数 {} 不能为空字符串", key);
  return std::move(*value);
}

std::optional<std::string> string_arg(nlohmann::json const& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto const it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> non_empty_string_arg(nlohmann::json const& args, std::string_view key) {
  auto value = string_arg(args, key);
  // Only zero length counts as absent here; a single space is kept, though require_str_arg would
  // refuse it.
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace norvel::terminal::detail
