/*
 * Keeps the function that lists the client's state and answers whether a path or an opened object
 * falls under that list. HeldState::of walks each listed path once and stores the result, so later
 * questions are put to that snapshot, and a folder made or replaced afterwards needs a new
 * HeldState. Of those questions, holds compares identities first and falls back to paths for items
 * without one, while covers looks at paths alone. The source slot is shared by all threads behind
 * its mutex.
 */
#include "common/client_state.hpp"

#include "common/config.hpp"
#include "platform/known_folders.hpp"
#include "platform/paths.hpp"
#include "platform/process_info.hpp"

#include <algorithm>
#include <mutex>

namespace norvel::common {
namespace fs = std::filesystem;
namespace {

struct SourceSlot {
  std::mutex mutex;
  std::function<ClientState()> source;
};

SourceSlot& slot() {
  static SourceSlot s;
  return s;
}

}  // namespace

void set_client_state_source(std::function<ClientState()> source) {
  std::lock_guard lock(slot().mutex);
  slot().source = std::move(source);
}

ClientState client_state() {
  std::function<ClientState()> source;
  {
    // The function is copied under the lock and called after its release, so a slow source holds
    // up no other thread and one that calls back into this slot cannot deadlock.
    std::lock_guard lock(slot().mutex);
    source = slot().source;
  }
  return source ? source() : default_client_state();
}

ClientState default_client_state() {
  ClientState out;
  if (auto config = config_dir()) out.push_back({*config, StateItem::View::Hidden});
  if (auto data = platform::local_app_data_dir()) out.push_back({*data / "norvel_desktop_cn", StateItem::View::Hidden});
  if (auto exe = platform::current_exe_path()) out.push_back({exe->parent_path(), StateItem::View::ReadOnly});
  return out;
}

HeldState HeldState::of(ClientState const& state) {
  HeldState held;
  for (auto const& item : state) {
    if (item.path.empty()) continue;
    auto walked = platform::walk_name_by_name(item.path);
    if (walked) {
      held.items_.push_back({item, std::move(*walked)});
    } else {
      // No identity is set here, so this entry can match by path alone; that keeps it in force
      // instead of dropping it.
      platform::WalkedPath as_written;
      as_written.resolved = platform::normalize_lexically(item.path);
      held.items_.push_back({item, std::move(as_written)});
    }
  }
  return held;
}

bool HeldState::holds_identity(platform::FileIdentity const& id, bool for_writing) const {
  return std::any_of(items_.begin(), items_.end(), [&](Item const& i) {
    return (for_writing || i.item.view == StateItem::View::Hidden) && i.walked.identity && *i.walked.identity == id;
  });
}

bool HeldState::covers(fs::path const& resolved, bool for_writing) const {
  return std::any_of(items_.begin(), items_.end(), [&](Item const& i) {
    return (for_writing || i.item.view == StateItem::View::Hidden) &&
           platform::lexically_within(resolved, i.walked.resolved);
  });
}

Result<bool> HeldState::holds(fs::path const& resolved, bool for_writing) const {
  auto walked = platform::walk_name_by_name(resolved);
  if (!walked) return walked.error();
  auto counts = [&](Item const& i) { return for_writing || i.item.view == StateItem::View::Hidden; };
  if (walked->identity && holds_identity(*walked->identity, for_writing)) return true;
  // With /a/b hidden and /a/b/c/d asked for, d has an identity of its own, and it is b on the way
  // that matches.
  for (auto const& name : walked->way)
    if (!name.link && holds_identity(name.identity, for_writing)) return true;
  // An item that is not there yet is held where it would be made.
  for (auto const& i : items_)
    if (counts(i) && !i.walked.identity && platform::lexically_within(walked->resolved, i.walked.resolved)) return true;
  return false;
}

}  // namespace norvel::common
