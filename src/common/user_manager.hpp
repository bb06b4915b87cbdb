// The signed-in user: one process-wide record behind an asynchronous lock, and a synchronous
// (id, token) snapshot for code that cannot wait.
#pragma once

#include "common/records/user_info.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace norvel::common {

// The id and token of one and the same sign-in, never a mix of two.
struct SignedInIdentity {
  std::optional<std::string> user_id;
  std::optional<std::string> token;

  bool operator==(SignedInIdentity const&) const = default;
};

// Makes the given record the signed-in user; a second call replaces the first user without
// passing through the signed-out state.
boost::asio::awaitable<void> set_user_record(UserInfo user);
boost::asio::awaitable<void> clear_user_record();

// Copies; nothing hands out a reference into the store.
boost::asio::awaitable<std::optional<UserInfo>> get_current_user_record();
boost::asio::awaitable<bool> is_logged_in();
boost::asio::awaitable<std::optional<std::string>> get_current_token();

// Synchronous reads that never wait on the asynchronous lock. Each call reads one snapshot, so a
// caller that needs both id and token takes current_identity() rather than two separate reads.
SignedInIdentity current_identity();
std::optional<std::string> current_user_id();
std::optional<std::string> current_token();

}  // namespace norvel::common
