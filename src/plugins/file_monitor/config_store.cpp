/*
 * Keeps each user's monitor configurations as one JSON array in a file named after the user id.
 * Every change loads the whole list, edits it in memory and writes the whole list back, so the
 * result is returned to the caller once the save has succeeded. No lock is taken here: callers
 * must serialise changes for a user, as the plugin commands do by holding the plugin's lock. The
 * remaining helpers check a configuration, normalise its file extensions and format timestamps.
 */
#include "plugins/file_monitor/config_store.hpp"

#include "common/config.hpp"
#include "common/fs_utils.hpp"
#include "common/json_writer.hpp"
#include "common/utf8.hpp"
#include "plugins/detail/text.hpp"

#include <fmt/format.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>

namespace norvel::plugins {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotFound = "配置不存在";

// boost's random_generator draws from the operating system (getrandom) and sets the version 4
// and RFC 4122 variant bits.
std::string new_config_id() {
  return boost::uuids::to_string(boost::uuids::random_generator()());
}

Result<void> save(fs::path const& path, std::vector<MonitorConfig> const& configs) {
  fs::path const parent = path.parent_path();
  // A bare file name has an empty parent, meaning the current folder, so there is nothing to
  // create.
  if (!parent.empty()) {
    std::error_code ec;
    auto const st = fs::status(parent, ec);
    if (ec || st.type() == fs::file_type::not_found) {
      if (auto made = common::create_private_dirs(parent); !made) return fail("创建配置目录失败: {}", made.error().message);
    }
  }
  std::string const text = common::to_pretty_text(common::OrderedJson(configs));
  // check_json_text is instantiated for the same vector type that was serialised, tying the check
  // to the shape of this file.
  auto written =
      common::replace_store_file(path, text, common::check_json_text<std::vector<MonitorConfig>>);
  if (!written) return fail("写入配置文件失败: {}", written.error().message);
  return ok();
}

Result<std::vector<MonitorConfig>> load(fs::path const& path) {
  std::error_code ec;
  auto const st = fs::status(path, ec);
  // A user who has never saved anything has no file; that is an empty list rather than an error,
  // so the first create_config can append to it.
  if (ec || st.type() == fs::file_type::not_found) return std::vector<MonitorConfig>{};
  auto text = common::read_utf8_file(path);
  if (!text) return fail("读取配置文件失败: {}", text.error().message);
  auto parsed = common::read_monitor_configs(*text);
  if (!parsed) return std::vector<MonitorConfig>{};
  return std::move(*parsed);
}

}  // namespace

Result<fs::path> config_file_path(std::string_view user_id) {
  // The id becomes part of a file name. A separator in it would lead to another folder, and a NUL
  // would end the name early at the system call. The explicit length 4 is needed to make the NUL
  // part of the searched set.
  if (user_id.empty() ||
      user_id.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
    // The rejected id may hold arbitrary bytes, so it is made valid UTF-8 before entering the
    // error text.
    return fail("无效的用户ID: {}", common::lossy_utf8(user_id));
  }
  // The id "u1" gives "file_monitor_configs_u1.json", in the configuration folder or, when there
  // is none, in the current one.
  std::string const name = fmt::format("file_monitor_configs_{}.json", user_id);
  auto dir = common::config_dir();
  return dir ? *dir / name : fs::path(".") / name;
}

Result<std::vector<MonitorConfig>> load_config_file(std::string_view user_id) {
  auto path = config_file_path(user_id);
  if (!path) return path.error();
  return load(*path);
}

Result<void> save_config_file(std::string_view user_id, std::vector<MonitorConfig> const& configs) {
  auto path = config_file_path(user_id);
  if (!path) return path.error();
  return save(*path, configs);
}

// Stores the fields as they come; validate_monitor_config is not called here. The new record goes
// to the end, so file order is creation order.
Result<MonitorConfig> create_config(std::string_view user_id, MonitorConfigFields fields,
                                    runtime::Clock& clock) {
  auto configs = load_config_file(user_id);
  if (!configs) return configs.error();
  // The clock is read once, so created_at and updated_at of a new record are identical.
  std::string const stamp = format_timestamp(clock.system_now());
  MonitorConfig config{
      .id = new_config_id(),
      .name = std::move(fields.name),
      .monitor_path = std::move(fields.monitor_path),
      .file_types = std::move(fields.file_types),
      .flow_id = std::move(fields.flow_id),
      .flow_type = std::move(fields.flow_type),
      .variable_name = std::move(fields.variable_name),
      .enabled = fields.enabled,
      .created_at = stamp,
      .updated_at = stamp,
  };
  configs->push_back(config);
  if (auto saved = save_config_file(user_id, *configs); !saved) return saved.error();
  return config;
}

// Overwrites the editable fields of the first record with this id; id, created_at and its place in
// the list stay as they were.
Result<MonitorConfig> update_config(std::string_view user_id, std::string_view id,
                                    MonitorConfigFields fields, runtime::Clock& clock) {
  auto configs = load_config_file(user_id);
  if (!configs) return configs.error();
  auto it = std::find_if(configs->begin(), configs->end(),
                         [id](MonitorConfig const& c) { return c.id == id; });
  // Returning before the save leaves the file untouched when the id is unknown.
  if (it == configs->end()) return fail(std::string(kNotFound));
  it->name = std::move(fields.name);
  it->monitor_path = std::move(fields.monitor_path);
  it->file_types = std::move(fields.file_types);
  it->flow_id = std::move(fields.flow_id);
  it->flow_type = std::move(fields.flow_type);
  it->variable_name = std::move(fields.variable_name);
  it->enabled = fields.enabled;
  it->updated_at = format_timestamp(clock.system_now());
  MonitorConfig updated = *it;
  if (auto saved = save_config_file(user_id, *configs); !saved) return saved.error();
  return updated;
}

// Replaces the stored record by `config` as a whole, its id included, so the caller must pass a
// record whose own id equals `id`. Without a clock parameter there is no new updated_at; the value
// inside `config` is what gets stored.
Result<MonitorConfig> toggle_config(std::string_view user_id, std::string_view id,
                                    MonitorConfig config) {
  auto configs = load_config_file(user_id);
  if (!configs) return configs.error();
  auto it = std::find_if(configs->begin(), configs->end(),
                         [id](MonitorConfig const& c) { return c.id == id; });
  if (it == configs->end()) return fail(std::string(kNotFound));
  *it = config;
  if (auto saved = save_config_file(user_id, *configs); !saved) return saved.error();
  return config;
}

Result<void> delete_config(std::string_view user_id, std::string_view id) {
  auto configs = load_config_file(user_id);
  if (!configs) return configs.error();
  // Removes every record with this id, whereas update_config and toggle_config change just the
  // first match.
  auto const removed = std::erase_if(*configs, [id](MonitorConfig const& c) { return c.id == id; });
  if (removed == 0) return fail(std::string(kNotFound));
  return save_config_file(user_id, *configs);
}

// Tests for emptiness alone and reports the first failure in this order; whether the folder or the
// flow exists is not checked.
Result<void> validate_monitor_config(MonitorConfig const& config) {
  if (config.name.empty()) return fail("配置名称不能为空");
  if (config.monitor_path.empty()) return fail("监控路径不能为空");
  if (config.flow_id.empty()) return fail("Flow ID 不能为空");
  if (config.file_types.empty()) return fail("文件类型不能为空");
  return ok();
}

// Brings the types to one form, lower case with a leading dot, and the set merges what then
// coincides: "PDF", ".pdf" and "Docx" give ".docx" and ".pdf".
std::set<std::string> watched_extensions(MonitorConfig const& config) {
  std::set<std::string> out;
  for (auto const& type : config.file_types) {
    std::string lowered = common::unicode_lower(type);
    out.insert(lowered.starts_with('.') ? std::move(lowered) : "." + lowered);
  }
  return out;
}

std::string format_timestamp(runtime::Clock::SystemTime time) {
  using namespace std::chrono;
  // Cuts the time to steps of 100 ns. floor rounds towards the past even before 1970: half a
  // second before the epoch becomes second -1 plus 500,000,000 ns, so the fraction is never
  // negative.
  auto const ticks = floor<duration<int64_t, std::ratio<1, 10'000'000>>>(time.time_since_epoch());
  auto const secs = floor<seconds>(ticks);
  int64_t const nanos = duration_cast<nanoseconds>(ticks - secs).count();
  auto const day = floor<days>(secs);
  year_month_day const date{sys_days(day)};
  hh_mm_ss const clock_time(secs - day);
  std::string fraction;
  // Picks the shortest of 3, 6 or 9 digits that loses nothing, and no fraction for a whole second:
  // 500,000,000 ns gives ".500", 250,000 ns ".000250" and 234,567,800 ns ".234567800".
  if (nanos % 1'000'000 == 0 && nanos != 0) {
    fraction = fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0 && nanos != 0) {
    fraction = fmt::format(".{:06}", nanos / 1'000);
  } else if (nanos != 0) {
    fraction = fmt::format(".{:09}", nanos);
  }
  // The offset is a constant because system_clock time counts in UTC; half a second after the
  // epoch reads "1970-01-01T00:00:00.500+00:00".
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock_time.hours().count(), clock_time.minutes().count(),
                     clock_time.seconds().count(), fraction);
}

}  // namespace norvel::plugins
