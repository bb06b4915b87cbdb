// The edit_file tool object: line-level SEARCH/REPLACE editing of one existing text file.
#pragma once

#include "builtin_tools/builtin_tool.hpp"

namespace norvel::tools {

class EditFileTool final : public BuiltinTool {
 public:
  std::string_view name() const override;
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  ToolOutcome execute(nlohmann::json arguments) const override;
};

}  // namespace norvel::tools
