// The read_image and ask_about_images tool objects: two names and schemas over one execute routine.
#pragma once

#include "builtin_tools/builtin_tool.hpp"

namespace norvel::tools {

class ReadImageTool : public BuiltinTool {
 public:
  std::string_view name() const override;
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  // Shared by both tools: it cannot tell which of the two names was called.
  ToolOutcome execute(nlohmann::json arguments) const final;
};

class AskAboutImagesTool final : public ReadImageTool {
 public:
  std::string_view name() const override;
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
};

}  // namespace norvel::tools
