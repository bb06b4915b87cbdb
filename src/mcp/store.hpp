// Where the manager keeps its state: the configuration store, the server folders with their
// manifest and status file, and the classification of launch commands.
#pragma once

#include "common/records/mcp_config.hpp"
#include "common/records/mcp_runtime.hpp"
#include "common/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::mcp {

// Each path is absent when the configuration folder cannot be determined.
std::optional<std::filesystem::path> mcp_config_path();
// Also absent for a name that is not one plain folder name: empty, "." or "..", or holding
// "/", "\", ":" or a NUL byte.
std::optional<std::filesystem::path> mcp_server_dir(std::string_view name);
std::optional<std::filesystem::path> stderr_log_path(std::optional<std::filesystem::path> const& server_dir);

// Never fails: a missing, unreadable or malformed file reads as an empty store.
common::McpStore load_mcp_store();
// Creates the configuration folder when missing. A file that exists but does not read as a
// store is moved aside first, so a save never silently replaces the user's data.
Result<void> save_mcp_store(common::McpStore const& store);

// One load-change-save of the store, serialised with every other through this function, so two
// writers never lose each other's change. `change` says whether anything is to be written.
Result<void> update_mcp_store(std::function<bool(common::McpStore&)> const& change);

std::optional<common::McpConfig> mcp_store_get(common::McpStore const& store, std::string_view name);
// Keys the configuration by its own name, replacing one of that name.
void mcp_store_upsert(common::McpStore& store, common::McpConfig config);
std::optional<common::McpConfig> mcp_store_remove(common::McpStore& store, std::string_view name);

// Whether the name is stored; the file is written only when the flag changes.
Result<bool> set_mcp_auto_start(std::string_view name, bool auto_start);

// "parse mcp.json: {}" when the file does not read as a manifest.
Result<common::McpManifest> read_mcp_manifest(std::filesystem::path const& server_dir);
// runtime/status.json in the server folder, creating runtime/ when missing.
Result<void> write_status_json(std::filesystem::path const& server_dir, common::McpRuntimeStatus const& status);
// "installed", "failed" or "not_required", from the server's status.json.
std::string read_runtime_status(std::string_view name);

// "npx", "uvx", "node", "python" or "command".
std::string launch_type_of(common::McpLaunch const& launch);
// The package or script the launch runs: the first argument that is empty or does not begin
// with "-", else the command.
std::string launch_identifier(common::McpLaunch const& launch);

}  // namespace norvel::mcp
