// Folder grants: a flow's security folder list as the platform sends it, and the recorded
// grants of the state file ace_state.json.
#pragma once

#include "common/json_binding.hpp"
#include "common/json_writer.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::common {

// Read only.
struct FolderPermission {
  std::string path;
  bool read = true;
  bool write = false;
  bool execute = false;
  bool is_workdir = false;

  bool operator==(FolderPermission const&) const = default;
};

struct FolderAceConfig {
  std::string path;
  uint32_t access_mask = 0;

  bool operator==(FolderAceConfig const&) const = default;
};

struct AceEntry {
  std::string profile_name;  // empty for a system-folder entry
  std::string sid_hex;
  uint64_t file_count = 0;
  uint64_t set_time = 0;  // Unix seconds

  bool operator==(AceEntry const&) const = default;
};

struct FlowAceEntry {
  std::string profile_name;
  std::string sid_hex;
  std::vector<FolderAceConfig> folders;
  uint64_t total_file_count = 0;
  uint64_t set_time = 0;

  bool operator==(FlowAceEntry const&) const = default;
};

struct AceStore {
  std::map<std::string, AceEntry> workdir_aces;
  std::map<std::string, AceEntry> system_aces;
  std::map<std::string, FlowAceEntry> flow_aces;

  bool operator==(AceStore const&) const = default;
};

Result<void> read_value(JsonNode const& node, FolderPermission& out);
Result<void> read_value(JsonNode const& node, FolderAceConfig& out);
Result<void> read_value(JsonNode const& node, AceEntry& out);
Result<void> read_value(JsonNode const& node, FlowAceEntry& out);
Result<void> read_value(JsonNode const& node, AceStore& out);

// The text of a tool call's security folder list: a JSON array of FolderPermission.
Result<std::vector<FolderPermission>> read_folder_permissions(std::string_view text);

void to_json(OrderedJson& j, FolderAceConfig const& v);
void to_json(OrderedJson& j, AceEntry const& v);
void to_json(OrderedJson& j, FlowAceEntry const& v);
void to_json(OrderedJson& j, AceStore const& v);

}  // namespace norvel::common
