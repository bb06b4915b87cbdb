/*
 * Rewrites relative path strings inside a tool call's JSON arguments, taking the work folder from
 * those same arguments. Both public functions join through join_work_dir, which works on text
 * alone: the file need not exist, and a ".." in the value stays in the result.
 */
#include "builtin_tools/path_resolver.hpp"

#include "builtin_tools/detail/text.hpp"
#include "builtin_tools/system_params.hpp"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <string>

namespace norvel::tools {
namespace {

bool is_absolute_path(std::string_view text) { return std::filesystem::path(text).is_absolute(); }

std::string join_work_dir(std::string_view work_dir, std::string_view value) {
  return (std::filesystem::path(work_dir) / std::filesystem::path(value)).string();
}

}  // namespace

nlohmann::json resolve_image_ref(nlohmann::json element, std::string_view work_dir,
                                 std::string_view tool_name) {
  if (!element.is_string()) return element;
  auto const& text = element.get_ref<std::string const&>();
  if (detail::is_web_address(text) || text.empty() || is_absolute_path(text)) return element;
  auto joined = join_work_dir(work_dir, text);
  spdlog::debug("[PATH_RESOLVE] 工具 {} image_refs 元素: {} -> {}", tool_name, text, joined);
  return joined;
}

nlohmann::json resolve_tool_paths(std::string_view tool_name, nlohmann::json arguments) {
  if (tool_name.starts_with("ht_")) return arguments;
  auto const params = read_system_params(arguments);
  // Without a work folder there is nothing to join to, so relative paths stay relative.
  if (!params.work_dir) return arguments;
  auto const& work_dir = *params.work_dir;

  for (char const* key : {"path", "file_path"}) {
    auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string()) continue;
    // `value` refers into the JSON string itself, so it must be logged before that string is
    // replaced.
    auto const& value = it->get_ref<std::string const&>();
    if (value.empty() || is_absolute_path(value)) continue;
    auto joined = join_work_dir(work_dir, value);
    spdlog::debug("[PATH_RESOLVE] 工具 {} 字段 {}: {} -> {}", tool_name, key, value, joined);
    *it = std::move(joined);
  }

  // Elements are moved out one by one into a new array that then replaces the old one, so order
  // and count stay the same.
  if (tool_name == "ask_about_images") {
    auto it = arguments.find("image_refs");
    if (it != arguments.end() && it->is_array()) {
      nlohmann::json resolved = nlohmann::json::array();
      for (auto& element : *it) resolved.push_back(resolve_image_ref(std::move(element), work_dir, tool_name));
      *it = std::move(resolved);
    }
  }
  return arguments;
}

}  // namespace norvel::tools
