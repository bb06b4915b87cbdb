/*
 * Fetches one required string argument, with one error shared by non-object arguments, a missing
 * member and a non-string value, and another for blank text.
 */
#include "builtin_tools/text/tool_args.hpp"

#include "builtin_tools/text/unicode_text.hpp"

namespace norvel::tools {

Result<std::string> require_string_arg(nlohmann::json const& args, std::string_view name) {
  if (!args.is_object()) return fail("缺少必需参数: {}", name);
  auto const it = args.find(name);
  if (it == args.end() || !it->is_string()) return fail("缺少必需参数: {}", name);
  auto const& value = it->get_ref<std::string const&>();
  if (is_blank(value)) return fail("参数 {} 不能为空字符串", name);
  return value;
}

}  // namespace norvel::tools
