// One log file per UTC day, "<prefix>.<yyyy-mm-dd>", opened for appending in one folder, and
// never larger than a cap: the line that would pass it is replaced by one that says the day's
// log stops there, and nothing more is written until the next day's file.
#pragma once

#include <chrono>
#include <cstdint>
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

// The line that ends a day's file at its cap, without its line feed, stamped `when`.
std::string day_cap_line(std::chrono::system_clock::time_point when, std::uint64_t cap);

class DailyFile final : public LineSink {
 public:
  // Opens the file of the day of `now`, so a folder that cannot take a file is known at once.
  // A file already there counts towards the day's `cap` with what it holds.
  static Result<std::unique_ptr<DailyFile>> open(std::filesystem::path folder, std::string prefix,
                                                 std::chrono::system_clock::time_point now, std::uint64_t cap);

  // Switches to the file of the line's UTC day when that differs from the open one. When the new
  // file cannot be opened the line goes to the open file, and the switch is tried again later.
  void write(std::chrono::system_clock::time_point when, std::string_view line) override;
  // The same, with the lines of one day written together.
  void write_lines(std::span<Line const> lines) override;

 private:
  DailyFile(std::filesystem::path folder, std::string prefix, std::string date, platform::AppendFile file,
            std::uint64_t cap)
      : folder_(std::move(folder)), prefix_(std::move(prefix)), date_(std::move(date)), file_(std::move(file)),
        cap_(cap) {}
  void use_day_of(std::chrono::system_clock::time_point when);
  // Counts what the open file already holds.
  void take_size();
  // Adds the line to pending_ when the day's file has room for it, else the closing line once.
  void add(std::chrono::system_clock::time_point when, std::string_view line);

  std::filesystem::path folder_;
  std::string prefix_;
  std::string date_;
  platform::AppendFile file_;
  std::uint64_t cap_;
  std::uint64_t size_ = 0;  // of the open file, what is pending included
  bool capped_ = false;     // the open file has reached its cap
  std::string pending_;
};

}  // namespace norvel::logging::detail
