/*
 * Turns a DeepLinkError into its fixed code and its display text, each through a switch on kind
 * alone. For example, MissingParam with the detail "hash" gives "MISSING_PARAM" and "缺少必需参数:
 * hash".
 */
#include "deep_link/actions/action_error.hpp"

namespace norvel::deeplink {

std::string DeepLinkError::code() const {
  switch (kind) {
    case Kind::UnknownAction: return "UNKNOWN_ACTION";
    case Kind::MissingParam: return "MISSING_PARAM";
    case Kind::InvalidParam: return "INVALID_PARAM";
    case Kind::SignatureInvalid: return "SIGNATURE_INVALID";
    case Kind::Expired: return "LINK_EXPIRED";
    case Kind::LoginRequired: return "NOT_AUTHENTICATED";
    case Kind::UserMismatch: return "USER_MISMATCH";
    case Kind::ExecutionFailed: return "EXECUTION_FAILED";
  }
  // Each enumerator returns above, so only a value outside the enumeration gets here; it reads as
  // ExecutionFailed, as in message().
  return "EXECUTION_FAILED";
}

std::string DeepLinkError::message() const {
  switch (kind) {
    case Kind::UnknownAction: return "未知 action: " + detail;
    case Kind::MissingParam: return "缺少必需参数: " + detail;
    case Kind::InvalidParam: return "参数无效: " + detail;
    case Kind::SignatureInvalid: return "签名校验失败: " + detail;
    case Kind::Expired: return "链接已过期";
    case Kind::LoginRequired: return "需要登录";
    case Kind::UserMismatch: return "用户不匹配（链接绑定的用户与当前登录用户不同）";
    case Kind::ExecutionFailed: return "执行失败: " + detail;
  }
  return "执行失败: " + detail;
}

}  // namespace norvel::deeplink
