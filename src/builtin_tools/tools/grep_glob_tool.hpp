// The grep_glob tool: searches file contents (regex) or file names (glob) under a folder.
#pragma once

#include "builtin_tools/builtin_tool.hpp"

namespace norvel::tools {

class GrepGlobTool final : public BuiltinTool {
 public:
  std::string_view name() const override;
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  ToolOutcome execute(nlohmann::json arguments) const override;
};

}  // namespace norvel::tools
