/*
 * Reads and updates the channel marker stored as channel.json in the config folder. A read yields
 * either a parsed marker or nothing, and the log tells the reasons apart. An update reads the
 * current marker, lays the patch over its JSON form, parses the result back into a ChannelMarker
 * and then replaces the file, so a patch that breaks the type is refused before the disk is
 * touched.
 */
#include "common/channel.hpp"

#include "common/config.hpp"
#include "common/debug_notation.hpp"
#include "common/fs_utils.hpp"
#include "common/json_binding.hpp"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <vector>

namespace norvel::common {

namespace fs = std::filesystem;

namespace {

std::string yes_no(bool b) { return b ? "true" : "false"; }

std::vector<std::string> extra_names(ChannelMarker const& m) {
  std::vector<std::string> names;
  for (auto const& [name, value] : m.extra) names.push_back(name);
  return names;
}

}  // namespace

std::optional<fs::path> channel_marker_path() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / "channel.json";
}

std::optional<ChannelMarker> read_channel_marker() {
  auto path = channel_marker_path();
  if (!path) {
    spdlog::warn("[channel] 无法确定 channel.json 的位置: 系统未提供应用数据目录");
    return std::nullopt;
  }
  std::string const shown = path->string();
  spdlog::info("[channel] 尝试读取 channel marker: path={}", shown);
  auto text = read_utf8_file(*path);
  if (!text) {
    // A missing file is an ordinary state and is logged as information; other read errors are
    // warnings. The caller gets nullopt in both cases.
    if (text.error().code == ENOENT) {
      spdlog::info("[channel] channel.json 不存在: path={}", shown);
    } else {
      spdlog::warn("[channel] 读取 channel.json 失败: {} (path={})", text.error().message, shown);
    }
    return std::nullopt;
  }
  auto marker = read_json_text<ChannelMarker>(*text);
  if (!marker) {
    spdlog::warn("[channel] 解析 channel.json 失败: {} (path={})", marker.error().message, shown);
    return std::nullopt;
  }
  spdlog::info("[channel] 读取成功: path={}, alias_id={}, template_id={}, template_installed={}, extra_keys={}", shown,
               debug_value(marker->alias_id), debug_value(marker->template_id),
               yes_no(marker->template_installed_at.has_value()), debug_list(extra_names(*marker)));
  return *marker;
}

OrderedJson get_channel_marker() {
  spdlog::info("[channel] get_channel_marker command 被前端调用");
  auto marker = read_channel_marker();
  spdlog::info("[channel] get_channel_marker 返回: has_marker={}", yes_no(marker.has_value()));
  // Becomes JSON null, which is how the page learns that there is no marker.
  if (!marker) return nullptr;
  return OrderedJson(*marker);
}

Result<OrderedJson> update_channel_marker(nlohmann::json const& patch) {
  spdlog::info("[channel] update_channel_marker command 被前端调用: patch={}", to_compact_text(patch));
  if (!patch.is_object()) return fail("patch 必须是 JSON object");

  // When the read gives nothing, whether the file is missing or does not parse, the merge starts
  // from a default ChannelMarker.
  OrderedJson merged = OrderedJson(read_channel_marker().value_or(ChannelMarker{}));
  if (!merged.is_object()) return fail("当前 marker 序列化结果非 object");
  // The merge is one level deep: patching {"a":{"x":1}} with {"a":{"y":2}} leaves {"a":{"y":2}}. A
  // null in the patch is stored as a value here and does not remove the name.
  for (auto const& [name, value] : patch.items()) merged[name] = OrderedJson(value);

  auto marker = read_json_value<ChannelMarker>(nlohmann::json(merged));
  if (!marker) return fail("合并后反序列化 ChannelMarker 失败: {}", marker.error().message);

  auto path = channel_marker_path();
  if (!path) return fail("无法定位 APPDATA");
  if (auto made = create_private_dirs(path->parent_path()); !made) return fail("创建目录失败: {}", made.error().message);

  // Built from the parsed marker, not from merged, so the file text and the reply hold the same
  // values.
  OrderedJson reply(*marker);
  std::string const text = to_pretty_text(reply);
  spdlog::info("[channel] 写入 channel marker: path={}, alias_id={}, template_id={}, template_installed={}",
               path->string(), debug_value(marker->alias_id), debug_value(marker->template_id),
               yes_no(marker->template_installed_at.has_value()));
  if (auto r = replace_store_file(*path, text, check_json_text<ChannelMarker>); !r) {
    return fail("写入 channel.json 失败: {}", r.error().message);
  }
  return reply;
}

void log_channel_frontend_event(std::string_view event, std::optional<std::string> const& detail) {
  spdlog::info("[channel][frontend] {} detail={}", event, debug_value(detail));
}

}  // namespace norvel::common
