// The system parameters the platform adds to a built-in tool call's arguments.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace norvel::tools {

// Each member is present only when the arguments hold it as a JSON string of at least one
// character.
struct SystemParams {
  std::optional<std::string> flow_id;             // _SYS_FLOW_ID
  std::optional<std::string> security_dirs_json;  // _SYS_SECURITY_DIRS
  std::optional<std::string> work_dir;            // _SYS_WORK_DIR
};

SystemParams read_system_params(nlohmann::json const& arguments);

}  // namespace norvel::tools
