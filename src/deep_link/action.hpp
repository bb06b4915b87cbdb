// One deep-link action as the router runs it: the context it receives, its security level, and
// its outcome.
#pragma once

#include "deep_link/actions/action_error.hpp"
#include "deep_link/host.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::deeplink {

// What an action's execute receives; moved into the action's task and owned by it.
struct DeepLinkContext {
  std::shared_ptr<DeepLinkHost> app;
  std::string action;
  std::vector<std::string> sub_path;  // the path's non-empty segments, as written
  std::string raw_url;                // the link as received
  std::map<std::string, std::string> params;  // decoded, without __sig and __exp
};

// Any value other than Open and Signed is treated as UserBound.
enum class SecurityLevel : std::uint8_t { Open = 0, Signed = 1, UserBound = 2 };

// Success, or why the action failed.
using ActionResult = std::optional<DeepLinkError>;

class DeepLinkAction {
 public:
  virtual ~DeepLinkAction() = default;
  virtual std::string_view name() const = 0;
  virtual SecurityLevel security_level() const = 0;
  virtual boost::asio::awaitable<ActionResult> execute(DeepLinkContext ctx) const = 0;
};

using ActionTable = std::map<std::string, std::shared_ptr<DeepLinkAction const>, std::less<>>;

}  // namespace norvel::deeplink
