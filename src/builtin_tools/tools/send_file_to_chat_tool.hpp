// The send_file_to_chat tool object: delivers a local file to the chat for the user to see.
#pragma once

#include "builtin_tools/builtin_tool.hpp"

namespace norvel::tools {

class SendFileToChatTool final : public BuiltinTool {
 public:
  std::string_view name() const override;
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  ToolOutcome execute(nlohmann::json arguments) const override;
};

}  // namespace norvel::tools
