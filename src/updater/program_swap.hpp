// Putting another folder in the program folder's place as one step, under a journal, so a crash at
// any moment leaves (once recovered) exactly the old folder or exactly the new one.
#pragma once

#include "common/result.hpp"
#include "updater/update_places.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace norvel::updater {

// Called before each step that changes a folder, with the step's name ("journal", "discard",
// "move", "exchange", "outgoing", "done"); a returned error makes that step fail as the system
// would. For tests that fail or end the process at each step.
using SwapStep = std::function<std::error_code(std::string_view step)>;

struct ProgramSwap {
  UpdatePlaces places;             // the live folder, and the private folder of the journal
  std::filesystem::path incoming;  // the folder that takes the live one's place, in the private folder
  // Where the live folder's content goes once replaced, in the private folder (an older one there
  // is removed first); empty: it is removed.
  std::filesystem::path outgoing;
  // Undone, the incoming folder is removed (a staging folder) rather than kept (a kept version).
  bool incoming_disposable = false;
  // Entries of the incoming folder removed before the moves, where the live folder's win.
  std::vector<std::string> discards;
  // Entries of the live folder (relative paths, parents first) moved into the incoming folder,
  // so they stay in the live place.
  std::vector<std::string> moves;
};

// The journal records the identities (device and inode) of the two folders and of every entry
// it moves, then the moves are made, then the two folders exchange places in one rename
// (renameat2 RENAME_EXCHANGE) and the old content goes to `outgoing`. A step that fails before
// the exchange undoes what was done and the error says what failed; after it, the swap is done
// and only the clean-up can fail (recover_swap finishes it). Blocking.
Result<void> run_swap(ProgramSwap const& swap, SwapStep const& step = {});

// After a crash: with a journal in the private folder, finishes the swap when the live place holds
// the incoming folder and undoes it when it still holds the old one, then removes the journal.
// Only folders and entries the journal recorded by identity are moved or removed: a journal whose
// folders are no longer where it left them is refused, changing nothing. The temporary file of a
// journal or record write that a kill cut short is removed. Nothing to do without a journal.
Result<void> recover_swap(UpdatePlaces const& places);

}  // namespace norvel::updater
