// How a deep-link action reports a failure to the router: its kind, code and text.
#pragma once

#include <string>

namespace norvel::deeplink {

struct DeepLinkError {
  enum class Kind { MissingParam, InvalidParam, ExecutionFailed };
  Kind kind = Kind::ExecutionFailed;
  std::string detail;  // the missing parameter's name, or the text

  // "MISSING_PARAM", "INVALID_PARAM", "EXECUTION_FAILED"
  std::string code() const;
  // "缺少必需参数: {}", "参数无效: {}", "执行失败: {}"
  std::string message() const;

  bool operator==(DeepLinkError const&) const = default;
};

}  // namespace norvel::deeplink
