/*
 * Keeps two pid sets under one mutex and, apart from them, a lock that orders starts against
 * searches. Starters share that lock and so do not hold up one another; a search takes it
 * exclusively, once each open window has closed.
 */
#include "platform/linux/tree/own_children.hpp"

#include <unordered_set>

namespace norvel::platform::own_children {
namespace {

// Never destroyed: children may be collected during the program's own end.
Lock& window_lock() {
  static Lock* lock = new Lock;
  return *lock;
}

struct Registry {
  std::mutex mutex;
  std::unordered_set<pid_t> pids;
  std::unordered_set<pid_t> outside;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

SpawnWindow::SpawnWindow() : lock_(window_lock()) {}

void note(pid_t pid) {
  if (pid <= 0) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.pids.insert(pid);
}

void note_outside_trees(pid_t pid) {
  if (pid <= 0) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // In both sets: is_own() must hold for the child itself, outside_trees() for what shares its
  // session.
  r.pids.insert(pid);
  r.outside.insert(pid);
}

void forget(pid_t pid) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.pids.erase(pid);
  r.outside.erase(pid);
}

bool is_own(pid_t pid) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.pids.contains(pid);
}

bool outside_trees(pid_t session) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.outside.contains(session);
}

std::unique_lock<Lock> no_spawn_under_way(std::chrono::milliseconds limit) {
  // Deferred, as locking here would wait without limit; after a timeout the caller gets it unowned
  // and must check owns_lock().
  std::unique_lock<Lock> lock(window_lock(), std::defer_lock);
  (void)lock.try_lock_for(limit);
  return lock;
}

}  // namespace norvel::platform::own_children
