// The interface every built-in tool object implements, and the value a successful call returns.
#pragma once

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace norvel::tools {

// A tool body answers either its output text or an error text written for the calling agent.
using ToolOutcome = Result<std::string>;

// Stateless: one shared object per tool serves any number of concurrent calls.
class BuiltinTool {
 public:
  virtual ~BuiltinTool() = default;
  virtual std::string_view name() const = 0;
  virtual std::string_view description() const = 0;
  // A new JSON Schema object on each call, owned by the caller.
  virtual nlohmann::json input_schema() const = 0;
  // Synchronous; runs to its end on the calling thread.
  virtual ToolOutcome execute(nlohmann::json arguments) const = 0;
};

// {"content":[{"text":...,"type":"text"}],"isError":false}; a free value, so keys come out sorted.
nlohmann::json tool_output_object(std::string text);

// The honest answer of a tool whose body is not part of this build yet.
ToolOutcome not_implemented_yet(std::string_view tool_name);

}  // namespace norvel::tools
