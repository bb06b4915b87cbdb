// The ht_execute_command tool object: runs a shell command in a new terminal session.
#pragma once

#include "builtin_tools/builtin_tool.hpp"

namespace norvel::tools {

class HtExecuteCommandTool final : public BuiltinTool {
 public:
  std::string_view name() const override;
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  ToolOutcome execute(nlohmann::json arguments) const override;
  // "要执行的命令。当前系统: {os} {arch}。" for the system this build runs on.
  static std::string command_description();

};

}  // namespace norvel::tools
