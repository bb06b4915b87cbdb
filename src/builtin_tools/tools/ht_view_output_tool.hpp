// The ht_view_output tool object: shows the output of a terminal session.
#pragma once

#include "builtin_tools/builtin_tool.hpp"

namespace norvel::tools {

class HtViewOutputTool final : public BuiltinTool {
 public:
  std::string_view name() const override;
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  ToolOutcome execute(nlohmann::json arguments) const override;
};

}  // namespace norvel::tools
