/*
 * Picks the system parameters out of a call's arguments, treating a missing, non-string or empty
 * member alike as absent.
 */
#include "builtin_tools/system_params.hpp"

namespace norvel::tools {
namespace {

std::optional<std::string> non_empty_string(nlohmann::json const& args, char const* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  auto const& s = it->get_ref<std::string const&>();
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

SystemParams read_system_params(nlohmann::json const& arguments) {
  // Arguments that are not an object, null included, give a result with no member set.
  if (!arguments.is_object()) return {};
  return {non_empty_string(arguments, "_SYS_FLOW_ID"),
          non_empty_string(arguments, "_SYS_SECURITY_DIRS"),
          non_empty_string(arguments, "_SYS_WORK_DIR")};
}

}  // namespace norvel::tools
