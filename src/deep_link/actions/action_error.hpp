// How a deep link fails, from the router's checks to an action's body: its kind, code and text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace norvel::deeplink {

struct DeepLinkError {
  enum class Kind {
    UnknownAction,
    MissingParam,
    InvalidParam,
    SignatureInvalid,
    Expired,
    LoginRequired,
    UserMismatch,
    ExecutionFailed,
  };
  Kind kind = Kind::ExecutionFailed;
  // The action's name, the missing parameter's name, or the text; unused by Expired,
  // LoginRequired and UserMismatch.
  std::string detail;

  // "UNKNOWN_ACTION", "MISSING_PARAM", "INVALID_PARAM", "SIGNATURE_INVALID", "LINK_EXPIRED",
  // "NOT_AUTHENTICATED", "USER_MISMATCH", "EXECUTION_FAILED"
  std::string code() const;
  // The form in which the error is shown and logged, e.g. "缺少必需参数: {}".
  std::string message() const;

  bool operator==(DeepLinkError const&) const = default;
};

// The text of an action the user was asked about and declined.
inline constexpr std::string_view declined_text = "用户未同意该操作";

inline DeepLinkError deep_link_error(DeepLinkError::Kind kind, std::string detail = {}) {
  DeepLinkError e;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

}  // namespace norvel::deeplink
