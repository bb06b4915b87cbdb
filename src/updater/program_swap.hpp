// Putting another folder in the program folder's place as one step, under a journal, so a crash at
// any moment leaves (once recovered) exactly the old folder or exactly the new one.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace norvel::updater {

// Called before each step that changes a folder, with the step's name ("journal", "mark",
// "discard", "move", "exchange", "outgoing", "unmark", "done"); a returned error makes that step
// fail as the system would. For tests that fail or end the process at each step.
using SwapStep = std::function<std::error_code(std::string_view step)>;

struct ProgramSwap {
  std::filesystem::path program;   // the live folder
  std::filesystem::path incoming;  // the folder that takes its place
  // Where the live folder's content goes once replaced (an older one there is removed first);
  // empty: it is removed.
  std::filesystem::path outgoing;
  // Undone, the incoming folder is removed (a staging folder) rather than kept (a kept version).
  bool incoming_disposable = false;
  // Entries of the incoming folder removed before the moves, where the live folder's win.
  std::vector<std::string> discards;
  // Entries of the live folder (relative paths, parents first) moved into the incoming folder,
  // so they stay in the live place.
  std::vector<std::string> moves;
};

// "<folder>.update-journal.json", beside the program folder.
std::filesystem::path swap_journal_of(std::filesystem::path const& program_dir);

// The journal is written, the moves made, then the two folders exchange places in one rename
// (renameat2 RENAME_EXCHANGE) and the old content goes to `outgoing`. A step that fails before
// the exchange undoes what was done and the error says what failed; after it, the swap is done
// and only the clean-up can fail (recover_swap finishes it). Blocking.
Result<void> run_swap(ProgramSwap const& swap, SwapStep const& step = {});

// After a crash: with a journal beside `program_dir`, finishes the swap when the exchange had
// happened and undoes it otherwise, then removes the journal. Nothing to do without one.
Result<void> recover_swap(std::filesystem::path const& program_dir);

}  // namespace norvel::updater
