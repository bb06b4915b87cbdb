// The record of granted folders, ace_state.json: one process-wide store behind one lock,
// loaded on first use and written back whole after every change.
#pragma once

#include "common/records/sandbox.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvel::sandbox {

using common::AceEntry;
using common::AceStore;
using common::FlowAceEntry;

// The configuration folder joined with "ace_state.json" ("." in place of an unknown folder),
// unless another file was chosen with set_ace_store_path.
std::filesystem::path ace_store_path();

// Chooses the store's file and forgets what is in memory, so the next use loads that file.
// Nothing: the default location.
void set_ace_store_path(std::optional<std::filesystem::path> file);

// Runs `fn(store)` holding the store's lock; the store is loaded first when it is not yet.
template <class F>
decltype(auto) with_ace_store(F&& fn);

// Called with the lock held. Errors: "Failed to create dir: {}", "Failed to write: {}".
Result<void> save_ace_store(AceStore const& store);

std::vector<std::pair<std::string, AceEntry>> collect_workdir_aces();
std::vector<std::pair<std::string, AceEntry>> collect_system_aces();
std::vector<std::pair<std::string, FlowAceEntry>> collect_flow_aces();

// Forgets the entry (no grant is revoked) and saves; a missing key is no error.
Result<void> remove_system_ace_cache(std::string const& key);
// Forgets every application-folder entry and saves; gives how many there were.
Result<std::uint32_t> clear_system_ace_caches();
// Revokes every work-folder grant, deletes the profiles, empties the map and saves; gives how
// many work folders it handled.
Result<std::uint32_t> remove_all_workdir_aces();

// Seconds since the Unix epoch, 0 for a clock before it.
std::uint64_t unix_seconds_now();

namespace detail {
std::mutex& ace_store_mutex();
AceStore& loaded_ace_store();  // with the lock held
}  // namespace detail

template <class F>
decltype(auto) with_ace_store(F&& fn) {
  std::lock_guard lock(detail::ace_store_mutex());
  return std::forward<F>(fn)(detail::loaded_ace_store());
}

}  // namespace norvel::sandbox
