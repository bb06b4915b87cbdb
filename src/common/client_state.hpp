// The client's own state in one list: what decides what the client runs and shows next, and what
// neither a confined shell nor a file tool acting for a flow may read into or change, whatever it
// was granted. Held by identity: each item is walked name by name from the root, so the folders
// and links on its way are known too, and what lies in an item is told by the identities of the
// folders on its own way, never by how a path is written.
#pragma once

#include "common/result.hpp"
#include "platform/name_walk.hpp"

#include <filesystem>
#include <functional>
#include <vector>

namespace norvel::common {

struct StateItem {
  enum class View {
    Hidden,    // never seen into: settings, data, logs, the web views' stores, the sandbox's records
    ReadOnly,  // at most read and run: the program's folder, runtimes, skills, desktop entries
  };
  std::filesystem::path path;
  View view = View::Hidden;
  // A file (a desktop entry) rather than a folder. A confined shell gets the folder that holds
  // it read-only, since the client replaces such a file whole; file tools refuse to change the
  // file alone.
  bool file = false;
};

using ClientState = std::vector<StateItem>;

// Where the list comes from; an empty function puts default_client_state back. The program
// installs its full list at start.
void set_client_state_source(std::function<ClientState()> source);
ClientState client_state();

// What this library knows of the list: the configuration folder and the client's local data
// folder hidden, the program's own folder read-only.
ClientState default_client_state();

// The list as the file system holds it now.
class HeldState {
 public:
  struct Item {
    StateItem item;
    platform::WalkedPath walked;  // resolved, identity (when there) and the names on its way
  };

  // Each item walked; one that cannot be walked (a loop of links) is kept by its path as written.
  static HeldState of(ClientState const& state);

  std::vector<Item> const& items() const { return items_; }

  // Whether `resolved` (absolute, link-free: what canonical_existing_prefix gives) is one of the
  // items or lies in one: some folder on its way from the root, or the object itself, is an item
  // by identity; or, for an item that is not there yet, it lies where that item would be made.
  // Read-only items count only `for_writing`, as they do for a confined shell. An error when the
  // path cannot be walked.
  Result<bool> holds(std::filesystem::path const& resolved, bool for_writing) const;

  // Whether an opened object is one of the items (read-only ones only `for_writing`).
  bool holds_identity(platform::FileIdentity const& id, bool for_writing) const;

  // The cheap form for walks that check each folder they open by identity as well: whether the
  // link-free `resolved` lies in an item's resolved path, as written.
  bool covers(std::filesystem::path const& resolved, bool for_writing) const;

 private:
  std::vector<Item> items_;
};

}  // namespace norvel::common
