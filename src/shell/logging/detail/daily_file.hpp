// One log file per UTC day, "<prefix>.<yyyy-mm-dd>", opened for appending in one folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "platform/append_file.hpp"
#include "shell/logging/detail/line_sink.hpp"

namespace norvel::logging::detail {

// "2025-03-01" for any moment of that UTC day.
std::string utc_date(std::chrono::system_clock::time_point when);

// Removes the files "<prefix>.<yyyy-mm-dd>" in `folder` whose day lies more than `keep` days
// before the UTC day of `now`; other files are left alone. Answers how many went.
std::size_t remove_old_files(std::filesystem::path const& folder, std::string const& prefix,
                             std::chrono::system_clock::time_point now, std::chrono::days keep);

class DailyFile final : public LineSink {
 public:
  // Opens the file of the day of `now`, so a folder that cannot take a file is known at once.
  static Result<std::unique_ptr<DailyFile>> open(std::filesystem::path folder, std::string prefix,
                                                 std::chrono::system_clock::time_point now);

  // Switches to the file of the line's UTC day when that differs from the open one. When the new
  // file cannot be opened the line goes to the open file, and the switch is tried again later.
  void write(std::chrono::system_clock::time_point when, std::string_view line) override;
  // The same, with the lines of one day written together.
  void write_lines(std::span<Line const> lines) override;

 private:
  DailyFile(std::filesystem::path folder, std::string prefix, std::string date,
            platform::AppendFile file)
      : folder_(std::move(folder)), prefix_(std::move(prefix)), date_(std::move(date)),
        file_(std::move(file)) {}
  void use_day_of(std::chrono::system_clock::time_point when);

  std::filesystem::path folder_;
  std::string prefix_;
  std::string date_;
  platform::AppendFile file_;
  std::string pending_;
};

}  // namespace norvel::logging::detail
