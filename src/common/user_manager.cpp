#include "common/user_manager.hpp"

#include "runtime/async_mutex.hpp"

#include <mutex>
#include <shared_mutex>

namespace norvel::common {

namespace {

struct UserRecord {
  runtime::AsyncMutex mutex;
  std::optional<UserInfo> user;  // guarded by mutex
};

struct IdentitySnapshot {
  mutable std::shared_mutex mutex;
  SignedInIdentity identity;  // guarded by mutex
};

// Created on first use and never destroyed, so a task still running at exit cannot meet a
// destroyed store.
UserRecord& user_record() {
  static auto* record = new UserRecord;
  return *record;
}

IdentitySnapshot& identity_snapshot() {
  static auto* snapshot = new IdentitySnapshot;
  return *snapshot;
}

void publish_identity(SignedInIdentity identity) {
  auto& s = identity_snapshot();
  std::unique_lock lock(s.mutex);
  s.identity = std::move(identity);
}

}  // namespace

// The snapshot is replaced while the record's lock is held, so concurrent sign-ins leave the
// snapshot and the record naming the same user, in the order the lock granted them.
boost::asio::awaitable<void> set_user_record(UserInfo user) {
  auto& r = user_record();
  auto guard = co_await r.mutex.lock();
  publish_identity({user.user_id, user.token});
  r.user = std::move(user);
}

boost::asio::awaitable<void> clear_user_record() {
  auto& r = user_record();
  auto guard = co_await r.mutex.lock();
  publish_identity({});
  r.user.reset();
}

boost::asio::awaitable<std::optional<UserInfo>> get_current_user_record() {
  auto& r = user_record();
  auto guard = co_await r.mutex.lock();
  co_return r.user;
}

boost::asio::awaitable<bool> is_logged_in() {
  auto& r = user_record();
  auto guard = co_await r.mutex.lock();
  co_return r.user.has_value();
}

boost::asio::awaitable<std::optional<std::string>> get_current_token() {
  auto& r = user_record();
  auto guard = co_await r.mutex.lock();
  if (!r.user) co_return std::nullopt;
  co_return r.user->token;
}

SignedInIdentity current_identity() {
  auto& s = identity_snapshot();
  std::shared_lock lock(s.mutex);
  return s.identity;
}

std::optional<std::string> current_user_id() { return current_identity().user_id; }

std::optional<std::string> current_token() { return current_identity().token; }

}  // namespace norvel::common
