#include "shell/logging/detail/daily_file.hpp"

#include <fmt/format.h>

namespace norvel::logging::detail {

std::string utc_date(std::chrono::system_clock::time_point when) {
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(when)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

namespace {
std::filesystem::path file_for(std::filesystem::path const& folder, std::string const& prefix,
                               std::string const& date) {
  return folder / (prefix + "." + date);
}
}  // namespace

Result<std::unique_ptr<DailyFile>> DailyFile::open(std::filesystem::path folder, std::string prefix,
                                                   std::chrono::system_clock::time_point now) {
  std::string date = utc_date(now);
  auto file = platform::AppendFile::open(file_for(folder, prefix, date));
  if (!file) return file.error();
  return std::unique_ptr<DailyFile>(
      new DailyFile(std::move(folder), std::move(prefix), std::move(date), std::move(*file)));
}

void DailyFile::write(std::chrono::system_clock::time_point when, std::string_view line) {
  std::string date = utc_date(when);
  if (date != date_) {
    if (auto next = platform::AppendFile::open(file_for(folder_, prefix_, date))) {
      file_ = std::move(*next);
      date_ = std::move(date);
    }
  }
  // A line that cannot be written is lost; the log has nowhere to report its own failure.
  (void)file_.write(line);
}

}  // namespace norvel::logging::detail
