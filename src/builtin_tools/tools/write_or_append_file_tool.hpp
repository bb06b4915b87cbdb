// The write_or_append_file tool object: writes, overwrites or appends a text file.
#pragma once

#include "builtin_tools/builtin_tool.hpp"

namespace norvel::tools {

class WriteOrAppendFileTool final : public BuiltinTool {
 public:
  std::string_view name() const override;
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  ToolOutcome execute(nlohmann::json arguments) const override;
};

}  // namespace norvel::tools
