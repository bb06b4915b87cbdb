/*
 * Builds the state with both locked holders allocated: current_user is non-null, its optional
 * empty.
 */
#include "common/state.hpp"

namespace norvel::common {

AppState new_app_state() {
  auto store = std::make_shared<AsyncLocked<UserStoreHolder>>();
  store->value.current_user = std::make_shared<AsyncLocked<std::optional<UserInfo>>>();
  return AppState{std::move(store)};
}

}  // namespace norvel::common
