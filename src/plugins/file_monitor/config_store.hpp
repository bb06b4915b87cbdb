// The signed-in user's monitor configurations, kept in one JSON file per user and read anew by
// every operation.
#pragma once

#include "common/records/file_monitor.hpp"
#include "common/result.hpp"
#include "runtime/clock.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::plugins {

using common::MonitorConfig;
using common::MonitorConfigFields;

// Every operation is synchronous and does blocking file work; errors are the texts the page
// shows. Nothing is locked here: callers serialise load-modify-save under the plugin's lock.

// "file_monitor_configs_{user}.json" in the configuration folder (the current folder when there
// is none). A user id that would not stay one file name in that folder ("/", "\", ":", NUL, or
// nothing at all) is refused, so no id can make the store read or write elsewhere.
Result<std::filesystem::path> config_file_path(std::string_view user_id);

// No file, a file that cannot be examined, or text that is not a list: an empty list. A file that
// exists but cannot be read: "读取配置文件失败: {}".
Result<std::vector<MonitorConfig>> load_config_file(std::string_view user_id);

// Writes the whole list (pretty, two-space indent) through a temporary sibling. A file there that
// is no readable list is first moved aside as "<name>.corrupt-<unix seconds>", so its content is
// kept rather than silently replaced.
Result<void> save_config_file(std::string_view user_id, std::vector<MonitorConfig> const& configs);

// Appends a record with a new random id and both stamps set to one reading of the clock.
Result<MonitorConfig> create_config(std::string_view user_id, MonitorConfigFields fields,
                                    runtime::Clock& clock);
// Replaces the seven fields of the first record with that id and stamps updated_at; "配置不存在"
// when none has it.
Result<MonitorConfig> update_config(std::string_view user_id, std::string_view id,
                                    MonitorConfigFields fields, runtime::Clock& clock);
// Puts `config` as a whole in place of the first record with that id; "配置不存在" when none.
Result<MonitorConfig> toggle_config(std::string_view user_id, std::string_view id,
                                    MonitorConfig config);
// Removes every record with that id; "配置不存在" when none.
Result<void> delete_config(std::string_view user_id, std::string_view id);

// The first failed check's text; blanks count as content.
Result<void> validate_monitor_config(MonitorConfig const& config);

// Each file type lower-cased with a leading "."; an empty entry gives ".".
std::set<std::string> watched_extensions(MonitorConfig const& config);

// RFC 3339 in UTC with "+00:00", the fraction in 3, 6 or 9 digits and only when not zero; the
// time is taken to 100 ns.
std::string format_timestamp(runtime::Clock::SystemTime time);

}  // namespace norvel::plugins
