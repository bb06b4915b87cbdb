// The application state the shell keeps under its management for the life of the program.
#pragma once

#include "common/records/user_info.hpp"
#include "runtime/async_mutex.hpp"

#include <memory>
#include <optional>

namespace norvel::common {

template <class T>
struct AsyncLocked {
  runtime::AsyncMutex mutex;
  T value{};  // guarded by mutex
};

struct UserStoreHolder {
  std::shared_ptr<AsyncLocked<std::optional<UserInfo>>> current_user;
};

// Nothing reads it after start-up: the signed-in user lives in the user store alone.
struct AppState {
  std::shared_ptr<AsyncLocked<UserStoreHolder>> user_store;
};

AppState new_app_state();

}  // namespace norvel::common
