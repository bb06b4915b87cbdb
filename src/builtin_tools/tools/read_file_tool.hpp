// The read_file tool object: reads a text file a bounded window at a time, with line numbers.
#pragma once

#include "builtin_tools/builtin_tool.hpp"

namespace norvel::tools {

class ReadFileTool final : public BuiltinTool {
 public:
  std::string_view name() const override;
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  ToolOutcome execute(nlohmann::json arguments) const override;
};

}  // namespace norvel::tools
