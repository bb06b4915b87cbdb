// Installing a verified update package: the program folder replaced as a whole, the old one kept.
#pragma once

#include "common/result.hpp"
#include "extraction/archive_input.hpp"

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
};

// The renames of the swap, replaceable so a test can make one of them fail.
using RenameFn = std::function<void(std::filesystem::path const& from, std::filesystem::path const& to,
                                    std::error_code& ec)>;

// The package is a gzip-compressed tar whose entries are the program folder's contents. It is
// unpacked into "<folder>.update-staging" beside the folder under the shared placement rule and
// archive limits, refusing entries that would land outside it (absolute paths, "..", links
// leading out, anything written through a link), devices, FIFOs, sockets and a second entry of
// one name, and failing on damaged data (a gzip trailer that does not match), and must hold the
// program at its top level. Every top-level entry of the program folder that the package does not
// hold (the skills, the runtimes, whatever the user put there) moves into the staged folder. Then
// the folder becomes "<folder>.previous" (replacing an older one) and the staged folder takes its
// place; when that last step fails the previous folder is put back with what had moved.
// Whatever fails, the program folder is left as it was and the staging folder is removed.
// `carried`, when given, receives the names of the entries that moved. Blocking: run it on the
// blocking pool.
Result<void> install_package(extraction::ArchiveInput const& tar_gz, InstallTarget const& target, RenameFn rename = {},
                             std::vector<std::string>* carried = nullptr);

// Moves each top-level entry of `from` that `to` lacks into `to`; the names moved, in order.
// When one move fails, those made are undone and the error is the failure's.
Result<std::vector<std::string>> carry_over(std::filesystem::path const& from, std::filesystem::path const& to);
// Moves the named entries of `from` back into `to`; the names that could not be moved.
std::vector<std::string> carry_back(std::filesystem::path const& from, std::filesystem::path const& to,
                                    std::vector<std::string> const& names);

// The program folder's name with `suffix` appended, in the same parent folder.
std::filesystem::path sibling_of(std::filesystem::path const& program_dir, std::string_view suffix);
std::filesystem::path staging_dir_of(std::filesystem::path const& program_dir);
std::filesystem::path previous_dir_of(std::filesystem::path const& program_dir);

}  // namespace norvel::updater
