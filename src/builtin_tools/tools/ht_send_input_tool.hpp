// The ht_send_input tool object: sends text or a special key to a running terminal session.
#pragma once

#include "builtin_tools/builtin_tool.hpp"

namespace norvel::tools {

class HtSendInputTool final : public BuiltinTool {
 public:
  std::string_view name() const override;
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  ToolOutcome execute(nlohmann::json arguments) const override;
};

}  // namespace norvel::tools
