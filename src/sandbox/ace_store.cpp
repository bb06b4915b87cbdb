/*
 * Holds the grant records in memory and mirrors them to a JSON file. with_ace_store takes the
 * mutex and passes on what loaded_ace_store gives, which reads the file only when memory holds no
 * store. The changing functions edit the store and call save_ace_store inside that one call, so no
 * other user of the lock sees a half-made change. The mutex is not recursive: code run by
 * with_ace_store must not call a function here that locks it again.
 */
#include "sandbox/ace_store.hpp"

#include "common/config.hpp"
#include "common/fs_utils.hpp"
#include "common/json_binding.hpp"
#include "common/json_writer.hpp"
#include "sandbox/aces.hpp"
#include "sandbox/profiles.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <system_error>

namespace norvel::sandbox {
namespace fs = std::filesystem;
namespace {

struct StoreState {
  std::optional<fs::path> chosen_path;
  std::optional<AceStore> store;  // absent until loaded
};

StoreState& state() {
  // Never destroyed: detached grant threads may still use it while the process exits.
  static StoreState& s = *new StoreState();
  return s;
}

// A missing, unreadable or unparsable file all give an empty store, without an error to the
// caller.
AceStore load_ace_store() {
  auto text = common::read_utf8_file(ace_store_path());
  if (!text) return {};
  auto parsed = common::read_json_text<AceStore>(*text);
  if (!parsed) return {};
  return std::move(*parsed);
}

template <class Entry>
std::vector<std::pair<std::string, Entry>> copy_map(std::map<std::string, Entry> const& map) {
  return {map.begin(), map.end()};
}

}  // namespace

namespace detail {

// Left undestroyed for the same threads as the state it guards.
std::mutex& ace_store_mutex() {
  static std::mutex& m = *new std::mutex();
  return m;
}

// The reference is good only while the lock is held, since set_ace_store_path drops the object
// behind it.
AceStore& loaded_ace_store() {
  auto& s = state();
  if (!s.store) s.store = load_ace_store();
  return *s.store;
}

}  // namespace detail

fs::path ace_store_path() {
  if (state().chosen_path) return *state().chosen_path;
  return common::config_dir().value_or(fs::path(".")) / "ace_state.json";
}

void set_ace_store_path(std::optional<fs::path> file) {
  std::lock_guard lock(detail::ace_store_mutex());
  state().chosen_path = std::move(file);
  // Done under the same lock as the path change; otherwise the old file's records could be written
  // to the new file.
  state().store.reset();
}

Result<void> save_ace_store(AceStore const& store) {
  fs::path const path = ace_store_path();
  // A bare file name has no parent, and there is then no folder to create.
  if (path.has_parent_path()) {
    if (auto made = common::create_private_dirs(path.parent_path()); !made)
      return fail("Failed to create dir: {}", made.error().message);
  }
  std::string const text = common::to_pretty_text(common::OrderedJson(store));
  // A file that no longer reads as a store is kept aside rather than silently replaced.
  if (auto r = common::replace_store_file(path, text, common::check_json_text<AceStore>); !r)
    return fail("Failed to write: {}", r.error().message);
  return ok();
}

// Gives a copy sorted by key, so the caller can take its time over it without the lock.
std::vector<std::pair<std::string, AceEntry>> collect_workdir_aces() {
  return with_ace_store([](AceStore& s) { return copy_map(s.workdir_aces); });
}

std::vector<std::pair<std::string, AceEntry>> collect_system_aces() {
  return with_ace_store([](AceStore& s) { return copy_map(s.system_aces); });
}

std::vector<std::pair<std::string, FlowAceEntry>> collect_flow_aces() {
  return with_ace_store([](AceStore& s) { return copy_map(s.flow_aces); });
}

Result<void> remove_system_ace_cache(std::string const& key) {
  return with_ace_store([&](AceStore& s) -> Result<void> {
    s.system_aces.erase(key);
    // The entry has already left memory, so after a failed write the file still lists it until a
    // later save succeeds.
    if (auto r = save_ace_store(s); !r) return fail("Failed to save store: {}", r.error().message);
    spdlog::info("[ACE_MANAGER] Removed system ACE cache: {}", key);
    return ok();
  });
}

Result<std::uint32_t> clear_system_ace_caches() {
  return with_ace_store([](AceStore& s) -> Result<std::uint32_t> {
    // Counted before the clear, which would make it 0.
    auto const n = static_cast<std::uint32_t>(s.system_aces.size());
    s.system_aces.clear();
    if (auto r = save_ace_store(s); !r) return fail("Failed to save store: {}", r.error().message);
    spdlog::info("[ACE_MANAGER] Cleared all {} system ACE caches", n);
    return n;
  });
}

Result<std::uint32_t> remove_all_workdir_aces() {
  // A copy, so the recursive revokes below run without the lock and other threads can use the
  // store meanwhile.
  auto const entries = collect_workdir_aces();
  for (auto const& [key, entry] : entries) {
    // An invalid SID is logged and an empty one passed over; in both cases nothing is revoked, yet
    // the profile is still deleted.
    auto sid = sid_from_hex(entry.sid_hex);
    if (!sid)
      spdlog::warn("[ACE_MANAGER] Invalid SID hex for {}: {}", key, sid.error().message);
    else if (!sid->empty())
      revoke_aces_recursive(key, *sid);
    delete_workdir_profile(key);
  }
  return with_ace_store([&](AceStore& s) -> Result<std::uint32_t> {
    s.workdir_aces.clear();
    if (auto r = save_ace_store(s); !r) return fail("Failed to save store: {}", r.error().message);
    auto const n = static_cast<std::uint32_t>(entries.size());
    spdlog::info("[ACE_MANAGER] Cleaned up all {} workdir ACEs", n);
    return n;
  });
}

std::uint64_t unix_seconds_now() {
  auto const since = std::chrono::system_clock::now().time_since_epoch();
  auto const secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Without the test a clock one second before the epoch would wrap to 18446744073709551615.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace norvel::sandbox
