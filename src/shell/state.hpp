// Managed state: one shared value per type, registered once and reachable from every command.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace norvel::shell {

class StateStore {
 public:
  // False when a value of this type is managed already; the first one stays.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return manage(std::type_index(typeid(T)), std::move(value));
  }

  bool manage(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(mu_);
    return states_.emplace(type, std::move(value)).second;
  }

  template <class T>
  std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(get(std::type_index(typeid(T))));
  }

  std::shared_ptr<void> get(std::type_index type) const {
    std::lock_guard lock(mu_);
    auto it = states_.find(type);
    return it == states_.end() ? nullptr : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace norvel::shell
