/*
 * Looks up the folder lists a file tool works under by the call's flow id, relying on the
 * registration made before the tool body runs.
 */
#include "builtin_tools/tools/file_tool_context.hpp"

#include "builtin_tools/system_params.hpp"
#include "sandbox/flow_sandbox.hpp"

namespace norvel::tools {

FileToolContext file_tool_context_for(nlohmann::json const& arguments, std::string_view tool_name) {
  FileToolContext ctx;
  auto const params = read_system_params(arguments);
  // Without both parameters readable_folders keeps its default; the condition mirrors the one in
  // call_folder_limits.
  if (params.flow_id && params.security_dirs_json) ctx.readable_folders = sandbox::readable_flow_folders(*params.flow_id);
  ctx.limits = call_folder_limits(arguments, tool_name);
  return ctx;
}

std::optional<std::vector<common::FolderPermission>> call_folder_limits(nlohmann::json const& arguments,
                                                                        std::string_view tool_name) {
  auto const params = read_system_params(arguments);
  // A flow id alone gives no limits, in line with check_security_dirs, which removes the flow's
  // entry in that case.
  if (!params.flow_id || !params.security_dirs_json) return std::nullopt;
  return sandbox::flow_folder_limits(*params.flow_id, tool_name);
}

}  // namespace norvel::tools
