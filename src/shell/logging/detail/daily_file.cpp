/*
 * Appends log lines to one file per UTC day, holds each file to a byte cap and deletes files past
 * their age. Lines pass through write_lines, which cuts them into runs of one day, lets use_day_of
 * choose the file, gathers the run in pending_ through add and hands it over in one write. size_
 * and capped_ describe the open file, so they are taken afresh with each change of file. No lock
 * is taken here, so calls on one DailyFile must not overlap.
 */
#include "shell/logging/detail/daily_file.hpp"

#include <fmt/chrono.h>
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
  // Eleven is the dot plus the ten characters of the date: with the prefix "app" a name must have
  // 14. The length test comes first and keeps the index of the dot in range.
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
  // Digits in the right places can still name no day, as in 2025-02-30; such a file is kept.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

}  // namespace

std::size_t remove_old_files(std::filesystem::path const& folder, std::string const& prefix,
                             std::chrono::system_clock::time_point now, std::chrono::days keep) {
  // With now on 2025-03-10 and keep at 7 days this is 2025-03-03: that day's file stays, the one
  // of 2025-03-02 goes.
  auto const oldest_kept = std::chrono::floor<std::chrono::days>(now) - keep;
  std::size_t removed = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    auto day = day_of(it->path().filename().string(), prefix);
    if (!day || *day >= oldest_kept) continue;
    // A separate code, so that a file that cannot be removed does not end the walk, as an error in
    // ec does.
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

namespace {

// Room kept below the cap for the line that closes the day.
constexpr std::uint64_t closing_room = 512;

}  // namespace

std::string day_cap_line(std::chrono::system_clock::time_point when, std::uint64_t cap) {
  auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  constexpr std::uint64_t mib = 1024 * 1024;
  auto const size = cap % mib == 0 ? fmt::format("{} MiB", cap / mib) : fmt::format("{} 字节", cap);
  // The stamp is local time while files change at UTC midnight, so its date can differ from the
  // one in the file's name.
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03}  WARN [Log] 今日日志已达 {} 上限，此后的日志不再写入，直到 UTC 次日的新文件",
                     fmt::localtime(std::chrono::system_clock::to_time_t(when)), ms, size);
}

Result<std::unique_ptr<DailyFile>> DailyFile::open(std::filesystem::path folder, std::string prefix,
                                                   std::chrono::system_clock::time_point now, std::uint64_t cap) {
  std::string date = utc_date(now);
  auto file = platform::AppendFile::open(file_for(folder, prefix, date));
  if (!file) return file.error();
  std::unique_ptr<DailyFile> daily(
      new DailyFile(std::move(folder), std::move(prefix), std::move(date), std::move(*file), cap));
  daily->take_size();
  return daily;
}

void DailyFile::take_size() {
  std::error_code ec;
  auto const size = std::filesystem::file_size(file_for(folder_, prefix_, date_), ec);
  // An unreadable size counts as 0. With a cap of 10000, a file found with 9488 bytes still takes
  // lines, and one with 9489 counts as closed.
  size_ = ec ? 0 : size;
  // Only the closing line goes past the room kept for it: an earlier run of the day wrote it.
  capped_ = size_ + closing_room > cap_;
}

void DailyFile::use_day_of(std::chrono::system_clock::time_point when) {
  std::string date = utc_date(when);
  if (date != date_) {
    if (auto next = platform::AppendFile::open(file_for(folder_, prefix_, date))) {
      file_ = std::move(*next);
      date_ = std::move(date);
      // Builds its path from date_, so it has to follow the assignment.
      take_size();
    }
  }
}

void DailyFile::add(std::chrono::system_clock::time_point when, std::string_view line) {
  if (capped_) return;
  // With a cap of 10000 and 9400 bytes counted, a line of 88 bytes just fits; one of 89 brings the
  // closing line instead.
  if (size_ + line.size() + closing_room <= cap_) {
    pending_ += line;
    size_ += line.size();
    return;
  }
  auto closing = day_cap_line(when, cap_);
  closing += '\n';
  pending_ += closing;
  size_ += closing.size();
  // From here shorter lines that would still fit are dropped too, which keeps the closing line
  // last.
  capped_ = true;
}

void DailyFile::write(std::chrono::system_clock::time_point when, std::string_view line) {
  Line const one{when, std::string(line)};
  write_lines(std::span<Line const>(&one, 1));
}

void DailyFile::write_lines(std::span<Line const> lines) {
  std::size_t i = 0;
  while (i < lines.size()) {
    // The run is bounded by its lines' own day and not by date_, so the loop still advances when
    // the new file cannot be opened.
    auto const day = std::chrono::floor<std::chrono::days>(lines[i].first);
    use_day_of(lines[i].first);
    // The text of the previous write is still in here and would be written twice.
    pending_.clear();
    for (; i < lines.size() && std::chrono::floor<std::chrono::days>(lines[i].first) == day; ++i)
      add(lines[i].first, lines[i].second);
    // A line that cannot be written is lost; the log has nowhere to report its own failure.
    if (!pending_.empty()) (void)file_.write(pending_);
  }
  // A burst's buffer is not kept for the rest of the run.
  if (pending_.capacity() > 64 * 1024) std::string().swap(pending_);
}

}  // namespace norvel::logging::detail
