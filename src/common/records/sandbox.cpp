/*
 * Maps the folder-grant records to and from JSON. Each writer fills a fresh object under the keys
 * its reader names, so a key has to change in both. The records nest: AceStore holds maps of
 * AceEntry and FlowAceEntry, and a FlowAceEntry holds a list of FolderAceConfig, with an overload
 * for each type.
 */
#include "common/records/sandbox.hpp"

namespace norvel::common {

// Only path is required. The header's initial values grant read alone, so an entry starts out with
// read true and the other three flags false.
Result<void> read_value(JsonNode const& node, FolderPermission& out) {
  return StructReader(node, "FolderPermission")
      .required("path", out.path)
      .defaulted("read", out.read)
      .defaulted("write", out.write)
      .defaulted("execute", out.execute)
      .defaulted("is_workdir", out.is_workdir)
      .read();
}

Result<void> read_value(JsonNode const& node, FolderAceConfig& out) {
  return StructReader(node, "FolderAceConfig")
      .required("path", out.path)
      .required("access_mask", out.access_mask)
      .read();
}

Result<void> read_value(JsonNode const& node, AceEntry& out) {
  return StructReader(node, "AceEntry")
      .required("profile_name", out.profile_name)
      .required("sid_hex", out.sid_hex)
      .required("file_count", out.file_count)
      .required("set_time", out.set_time)
      .read();
}

Result<void> read_value(JsonNode const& node, FlowAceEntry& out) {
  return StructReader(node, "FlowAceEntry")
      .required("profile_name", out.profile_name)
      .required("sid_hex", out.sid_hex)
      .required("folders", out.folders)
      .required("total_file_count", out.total_file_count)
      .required("set_time", out.set_time)
      .read();
}

Result<void> read_value(JsonNode const& node, AceStore& out) {
  return StructReader(node, "AceStore")
      .defaulted("workdir_aces", out.workdir_aces)
      .defaulted("system_aces", out.system_aces)
      .defaulted("flow_aces", out.flow_aces)
      .read();
}

Result<std::vector<FolderPermission>> read_folder_permissions(std::string_view text) {
  return read_json_text<std::vector<FolderPermission>>(text);
}

void to_json(OrderedJson& j, FolderAceConfig const& v) {
  j = OrderedJson::object();
  j["path"] = v.path;
  j["access_mask"] = v.access_mask;
}

void to_json(OrderedJson& j, AceEntry const& v) {
  j = OrderedJson::object();
  j["profile_name"] = v.profile_name;
  j["sid_hex"] = v.sid_hex;
  j["file_count"] = v.file_count;
  j["set_time"] = v.set_time;
}

void to_json(OrderedJson& j, FlowAceEntry const& v) {
  j = OrderedJson::object();
  j["profile_name"] = v.profile_name;
  j["sid_hex"] = v.sid_hex;
  j["folders"] = v.folders;
  j["total_file_count"] = v.total_file_count;
  j["set_time"] = v.set_time;
}

void to_json(OrderedJson& j, AceStore const& v) {
  // Generic because flow_aces holds a different entry type from the other two maps.
  auto map_of = [](auto const& entries) {
    // Starts as an object, so an empty map is written as {} rather than null.
    auto out = OrderedJson::object();
    // The std::map hands over its keys in sorted order, whatever order the entries were added in.
    for (auto const& [key, entry] : entries) out[key] = entry;
    return out;
  };
  j = OrderedJson::object();
  j["workdir_aces"] = map_of(v.workdir_aces);
  j["system_aces"] = map_of(v.system_aces);
  j["flow_aces"] = map_of(v.flow_aces);
}

}  // namespace norvel::common
