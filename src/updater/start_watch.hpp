// The first start of a freshly installed version: the previous version watches it and puts itself
// back when the new one does not report a healthy start in time.
#pragma once

#include "common/result.hpp"
#include "platform/opened_folder.hpp"
#include "runtime/clock.hpp"
#include "updater/update_places.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::updater {

// The first argument that makes the program watch a new version's start instead of running.
inline constexpr std::string_view update_watch_flag = "--update-watch";
// Names the file a watched start creates once the program is up.
inline constexpr char const* health_file_env = "NORVEL_UPDATE_HEALTH_FILE";

// What an install leaves for the watch, in the updater's private folder: which folder was
// replaced, by which one, and what moved into it.
struct PendingUpdate {
  std::filesystem::path program_dir;
  std::string exe_name;
  std::string version;           // the installed one
  std::string previous_version;  // the one kept in the private folder
  std::vector<std::string> carried;  // entries of the old folder that moved into the new one
  std::vector<std::string> shipped;  // the package's own entries in the user's data folders
  // The folders the install left: the new version in the program folder's place and the kept
  // previous one. A rollback swaps only these.
  platform::FileIdentity program_id;
  platform::FileIdentity previous_id;
  // A start no watch looked after has handed itself to a new one once already.
  bool handed_over = false;

  bool operator==(PendingUpdate const&) const = default;
};

// Written to and read from `places.pending()` only; the record must name `places.program`.
Result<void> save_pending_update(UpdatePlaces const& places, PendingUpdate const& pending);
Result<PendingUpdate> load_pending_update(UpdatePlaces const& places);

// What starts the program after an install: while an install awaits its first start and the
// previous version is kept, that version with `update_watch_flag`, the record and the arguments;
// otherwise the program itself with the arguments. `records` empty: the default private folder.
std::vector<std::string> restart_argv(std::filesystem::path const& executable, std::vector<std::string> const& args,
                                      std::filesystem::path const& records = {});

// A start of the installed version that no watch looks after (the kept version's watch died with
// a power cut, a log-out or a kill, or the program was started by other means): when the record
// names this program folder, by identity, and `running_version`, and no watch runs, the command
// that hands this start to the kept version's watch, which then starts this version watched. Once
// per record, so a kept version that cannot start does not keep the new one from starting. None
// otherwise: the start goes on.
std::optional<std::vector<std::string>> unwatched_first_start(std::filesystem::path const& executable,
                                                              std::vector<std::string> const& args,
                                                              std::string const& running_version,
                                                              std::filesystem::path const& records = {});

// Once the installed version's start has counted as healthy, its record is done with: removed
// when it names `version` and the program folder as it is, so that no later launch (a second one
// while this instance runs, say) hands itself to a watch after the watch of this start is gone.
void settle_first_start(UpdatePlaces const& places, std::string const& version);

struct WatchTimings {
  // The new version's start-up, its main window's page, and the time that page must then run.
  std::chrono::milliseconds healthy_within{90'000};
  std::chrono::milliseconds poll{100};
};

// The watch itself, run by the previous version: starts the new one with `args`; when it ends or
// stays silent past the limit, stops it, puts the previous folder back in one journaled swap
// (with what had moved and what the user added to the data folders since) and starts the
// previous version. Only the record of the private folder `records` (empty: the default one) is
// followed, and one watch runs at a time: a second one starts the program unwatched once the first
// has ended. The
// process's exit code: 0 healthy (or left to the running watch), 1 rolled back, 2 when nothing
// could be done.
int watch_update_start(std::filesystem::path const& record, std::vector<std::string> const& args,
                       WatchTimings timings = {}, std::filesystem::path const& records = {});

// Whether this start is watched: the watching version named a file for the report.
bool start_is_watched();
// Writes the report for the watching version; once, and only in a watched start.
void report_healthy_start();

struct HealthTimings {
  // How long the main window's page must have run before the start counts as healthy.
  std::chrono::milliseconds settled{10'000};
  std::chrono::milliseconds poll{500};
};

// Reports a watched start healthy once `main_loaded` has held for `settled` without a break: a
// version that crashes soon after its window came up is not reported, so it is rolled back.
boost::asio::awaitable<void> report_healthy_when_settled(runtime::Clock& clock, std::function<bool()> main_loaded,
                                                         HealthTimings timings);

}  // namespace norvel::updater
