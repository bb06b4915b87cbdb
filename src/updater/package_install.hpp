// Installing a verified update package: the program folder replaced as a whole with the user's
// data carried along, the old one kept.
#pragma once

#include "common/result.hpp"
#include "extraction/archive_input.hpp"
#include "updater/program_swap.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace norvel::updater {

struct InstallTarget {
  std::filesystem::path program_dir;  // the folder that holds the program
  std::string exe_name;               // the program's file name, which the package must carry
  // The updater's private folder; empty: the default one of the program's private state.
  std::filesystem::path records_dir;

  UpdatePlaces places() const { return update_places(program_dir, records_dir); }
};

// Folders of the program folder that hold the user's data, not the program's: they go into the new
// version whatever the package holds, the user's entries winning over the package's.
inline constexpr std::array<std::string_view, 2> user_data_folders = {"skills", "runtimes"};

struct InstallOutcome {
  // What of the program folder went into the new version (relative paths).
  std::vector<std::string> carried;
  // The package's own entries in the user's folders ("skills/x"), which a rollback leaves behind.
  std::vector<std::string> shipped;
};

// The package is a gzip-compressed tar whose entries are the program folder's contents. It is
// unpacked into the staging folder of the updater's private folder (which must be on the program
// folder's file system) under the shared placement rule and
// archive limits, refusing entries that would land outside it (absolute paths, "..", links
// leading out, anything written through a link), devices, FIFOs, sockets and a second entry of
// one name, and failing on damaged data (a gzip trailer that does not match), and must hold the
// program at its top level. Then the staged folder takes the program folder's place in one
// journaled swap (run_swap), the old one becoming the kept previous version there (replacing an
// older one).
// What goes along into the new version: every top-level entry the package does not hold (what the
// user put there), and every entry of the user's data folders, replacing the package's entry of
// the same name. Whatever fails, the program folder is left as it was and the staging folder is
// removed. An earlier swap a crash cut short is recovered first. Blocking: run it on the
// blocking pool.
Result<InstallOutcome> install_package(extraction::ArchiveInput const& tar_gz, InstallTarget const& target,
                                       SwapStep const& step = {});

// After a crash, before anything reads the program folder: an interrupted swap finished or undone
// (recover_swap), and a staging folder an unfinished unpack left removed. Only the private folder
// is read: what lies beside the program folder is no record of this program's.
Result<void> recover_interrupted_update(UpdatePlaces const& places);

// The swap that puts a kept previous version back in the program folder's place, taking along
// what `carried` had taken into the new one and every entry of the user's data folders other than
// the package's `shipped` ones (the user may have added some since); the new version is removed.
ProgramSwap rollback_swap(UpdatePlaces const& places, std::vector<std::string> const& carried,
                          std::vector<std::string> const& shipped);

}  // namespace norvel::updater
