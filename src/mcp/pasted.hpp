// Servers added from pasted JSON: an "mcpServers" map, a bare launch entry, or an object whose
// members are launch entries.
#pragma once

#include "common/records/mcp_config.hpp"
#include "common/result.hpp"
#include "mcp/records.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvel::mcp {

struct McpPastedEntry {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;

  bool operator==(McpPastedEntry const&) const = default;
};

// Key (empty for a bare entry) and the entry's unchecked value, smallest key first.
std::vector<std::pair<std::string, nlohmann::json>> find_mcp_entries(nlohmann::json const& value);
// "Missing 'command' field" unless the value is an object with a text "command". Non-text
// arguments and environment values are dropped; "cmd /c X ..." becomes "X ...".
Result<McpPastedEntry> parse_mcp_entry(nlohmann::json const& value);
// "@scope/server-files@latest" gives "server-files"; "./dist/index.js" gives "index".
std::string server_name_from_package(std::string_view identifier);

// The first entry described, for the page's preview.
Result<McpInstallInfo> parse_mcp_json(std::string const& json);
// Every entry described; one bad entry fails the whole list.
Result<std::vector<McpInstallInfo>> parse_mcp_json_batch(std::string const& json);
// The configuration `add_mcp_cmd` stores: the entry keyed `name`, else the first one.
Result<common::McpConfig> parse_add_mcp_json(std::string const& name, std::string const& json);

// Registers and stores the server without starting it, then publishes the instances. Errors:
// "MCP '{}' already exists", the parse errors, "MCP '{}' already registered",
// "Failed to save config: {}".
boost::asio::awaitable<Result<void>> add_mcp_cmd(std::string name, std::string json);

}  // namespace norvel::mcp
