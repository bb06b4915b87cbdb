// What the skills need from the rest of the program, wired at start-up and faked in tests.
#pragma once

#include "common/json_writer.hpp"
#include "common/result.hpp"
#include "extraction/limits.hpp"
#include "skills/zip/skill_limits.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace norvel::skills {

// The application handle as the skills use it: events to the pages and the skills window.
class SkillsHost {
 public:
  virtual ~SkillsHost() = default;

  // Sends the event to every window; a failure to deliver is dropped.
  virtual void emit_to_all(std::string const& event, common::OrderedJson const& payload) = 0;
  // Shows and focuses a live window of the label (result false) or creates one (result true).
  virtual Result<bool> open_or_focus_window(std::string const& label, std::string const& page,
                                            std::string const& title, double width, double height) = 0;
  // Returns when the event arrives or the limit passes; never fails.
  virtual boost::asio::awaitable<void> wait_for_window_ready(std::string event, std::uint64_t limit_seconds) = 0;
};

// Bytes received so far and the total the server announced, after each body chunk.
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;
// The shared downloader, writing the body to `file` as it arrives: the file must not exist yet,
// and a failed download leaves none. Gives the bytes written, or the failure text. With
// `same_origin_redirects_only` a redirect to another origin ends it.
using DownloadFn = std::function<boost::asio::awaitable<Result<std::uint64_t>>(
    std::string url, bool with_credential, DownloadProgress progress, std::filesystem::path file,
    bool same_origin_redirects_only)>;
// Publishes the client's instances and skills to the platform; never fails to the caller.
using SyncInstancesFn = std::function<boost::asio::awaitable<void>()>;
// The running executable's full path.
using ExePathSource = std::function<Result<std::filesystem::path>()>;

// Every duration and retry count the skills use.
struct SkillsTimings {
  std::chrono::milliseconds first_update_delay{30'000};
  std::chrono::milliseconds update_period{21'600'000};
  std::chrono::milliseconds update_check_timeout{8'000};
  std::chrono::milliseconds upload_timeout{30'000};
  std::uint64_t window_ready_seconds = 8;
  std::uint64_t remove_retry_delay_ms = 500;
  std::uint32_t remove_retries = 3;
};

// The downloader defaults to the shared one. Until wired, the others answer honestly that they
// are not there: the executable's path fails with a "not implemented" text, and the publication
// logs that it was skipped.
struct SkillsServices {
  ExePathSource current_exe;
  DownloadFn download_with_progress;
  SyncInstancesFn sync_instances;
  SkillsTimings timings;
  // What an installed package may unpack to; tests make them small.
  extraction::Limits archive_limits = zip::skill_archive_limits;
};

// Replaces the process-wide services; members left empty keep their unwired defaults.
void set_skills_services(SkillsServices services);
// A copy of the current services, every member set.
SkillsServices skills_services();

}  // namespace norvel::skills
