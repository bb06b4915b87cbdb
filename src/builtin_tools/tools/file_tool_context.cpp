#include "builtin_tools/tools/file_tool_context.hpp"

#include "builtin_tools/system_params.hpp"
#include "sandbox/flow_sandbox.hpp"

namespace norvel::tools {

FileToolContext file_tool_context_for(nlohmann::json const& arguments) {
  FileToolContext ctx;
  auto const params = read_system_params(arguments);
  if (params.flow_id && params.security_dirs_json) ctx.readable_folders = sandbox::readable_flow_folders(*params.flow_id);
  return ctx;
}

}  // namespace norvel::tools
