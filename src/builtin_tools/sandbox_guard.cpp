/*
 * Brings the flow's registry entry in line with the folder list the call carries, then has the
 * grants ensured and the arguments checked. The order matters: the final lookup gets only the flow
 * id, so the entry must be stored before it.
 */
#include "builtin_tools/sandbox_guard.hpp"

#include "sandbox/flow_sandbox.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace norvel::tools {

Refusal check_security_dirs(std::string_view tool_name, SystemParams const& params,
                            nlohmann::json const& arguments) {
  if (!params.flow_id) return std::nullopt;
  auto const& flow_id = *params.flow_id;
  auto& registry = sandbox::flow_sandbox_registry();
  if (!params.security_dirs_json) {
    // Drops what an earlier call of the same flow stored, so that old limits do not outlive the
    // list.
    registry.remove(flow_id);
    return std::nullopt;
  }

  auto folders = common::read_folder_permissions(*params.security_dirs_json);
  if (!folders) {
    auto const& err = folders.error().message;
    spdlog::error("[SANDBOX] call_tool: security_dirs_json 解析失败，拒绝执行工具 tool={} flow_id={} err={}",
                  tool_name, flow_id, err);
    return fmt::format("安全目录配置解析失败，拒绝执行: {}", err);
  }

  // An empty list also removes the entry but goes on to the two calls below, while a missing list
  // has already returned.
  if (folders->empty()) {
    registry.remove(flow_id);
  } else if (auto stored = registry.ensure_entry(flow_id, std::move(*folders)); !stored) {
    // Running the call without the flow's limits in force would be running it unchecked.
    return stored.error().message;
  }

  if (auto refusal = sandbox::ensure_flow_aces_for_call(flow_id, *params.security_dirs_json)) return refusal;
  return sandbox::lookup_flow_sandbox(flow_id, tool_name, arguments);
}

}  // namespace norvel::tools
