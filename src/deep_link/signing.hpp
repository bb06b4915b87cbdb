// The checks a link must pass before its action runs: the signature with its expiry, and the
// binding to the signed-in user.
#pragma once

#include "deep_link/actions/action_error.hpp"
#include "runtime/clock.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::deeplink {

// PELMAX_DEEP_LINK_KEY when it is set, valid UTF-8 and not empty; otherwise the configured key.
// Read anew at every call. Secret: never logged, shown or put into an error.
std::string deep_link_key();

// "{action}|{expiry}|{k=v&...}" with the pairs other than __sig and __exp, sorted by key.
std::string canonical_message(std::string_view action, long long expiry,
                              std::map<std::string, std::string> const& params);

// HMAC-SHA256 of the message under the key, in lower-case hexadecimal; nothing when the
// cryptographic library cannot compute it.
std::optional<std::string> hmac_sha256_hex(std::string_view key, std::string_view message);

// Nothing when the link's __sig and __exp are present, the expiry lies from now to
// `max_ahead` ahead and the signature matches; otherwise the first failing check's error.
std::optional<DeepLinkError> verify_deep_link_signature(std::string_view action,
                                                        std::map<std::string, std::string> const& params,
                                                        runtime::Clock const& clock,
                                                        std::chrono::seconds max_ahead = std::chrono::seconds(600));

// Nothing when a user is signed in and the link's user_id, if any, is that user's.
std::optional<DeepLinkError> check_link_user(std::map<std::string, std::string> const& params);

}  // namespace norvel::deeplink
