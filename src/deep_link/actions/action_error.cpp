#include "deep_link/actions/action_error.hpp"

namespace norvel::deeplink {

std::string DeepLinkError::code() const {
  switch (kind) {
    case Kind::MissingParam: return "MISSING_PARAM";
    case Kind::InvalidParam: return "INVALID_PARAM";
    case Kind::ExecutionFailed: return "EXECUTION_FAILED";
  }
  return "EXECUTION_FAILED";
}

std::string DeepLinkError::message() const {
  switch (kind) {
    case Kind::MissingParam: return "缺少必需参数: " + detail;
    case Kind::InvalidParam: return "参数无效: " + detail;
    case Kind::ExecutionFailed: return "执行失败: " + detail;
  }
  return "执行失败: " + detail;
}

}  // namespace norvel::deeplink
