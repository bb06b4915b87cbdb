#include "shell/logging/detail/daily_file.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

namespace norvel::logging::detail {

std::string utc_date(std::chrono::system_clock::time_point when) {
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(when)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

namespace {

// The day a file name "<prefix>.<yyyy-mm-dd>" names, when it is one.
std::optional<std::chrono::sys_days> day_of(std::string const& name, std::string const& prefix) {
  if (name.size() != prefix.size() + 11 || name.compare(0, prefix.size(), prefix) != 0 || name[prefix.size()] != '.')
    return std::nullopt;
  std::string_view date = std::string_view(name).substr(prefix.size() + 1);
  for (std::size_t i = 0; i < date.size(); ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (date[i] - '0');
    return v;
  };
  std::chrono::year_month_day ymd{std::chrono::year(number(0, 4)), std::chrono::month(number(5, 2)),
                                  std::chrono::day(number(8, 2))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

}  // namespace

std::size_t remove_old_files(std::filesystem::path const& folder, std::string const& prefix,
                             std::chrono::system_clock::time_point now, std::chrono::days keep) {
  auto const oldest_kept = std::chrono::floor<std::chrono::days>(now) - keep;
  std::size_t removed = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    auto day = day_of(it->path().filename().string(), prefix);
    if (!day || *day >= oldest_kept) continue;
    std::error_code gone;
    if (it->is_regular_file(gone) && std::filesystem::remove(it->path(), gone)) ++removed;
  }
  return removed;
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

void DailyFile::use_day_of(std::chrono::system_clock::time_point when) {
  std::string date = utc_date(when);
  if (date != date_) {
    if (auto next = platform::AppendFile::open(file_for(folder_, prefix_, date))) {
      file_ = std::move(*next);
      date_ = std::move(date);
    }
  }
}

void DailyFile::write(std::chrono::system_clock::time_point when, std::string_view line) {
  use_day_of(when);
  // A line that cannot be written is lost; the log has nowhere to report its own failure.
  (void)file_.write(line);
}

void DailyFile::write_lines(std::span<Line const> lines) {
  std::size_t i = 0;
  while (i < lines.size()) {
    auto const day = std::chrono::floor<std::chrono::days>(lines[i].first);
    use_day_of(lines[i].first);
    pending_.clear();
    for (; i < lines.size() && std::chrono::floor<std::chrono::days>(lines[i].first) == day; ++i)
      pending_ += lines[i].second;
    (void)file_.write(pending_);
  }
  // A burst's buffer is not kept for the rest of the run.
  if (pending_.capacity() > 64 * 1024) std::string().swap(pending_);
}

}  // namespace norvel::logging::detail
