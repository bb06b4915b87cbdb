// The channel marker channel.json: read it, let the pages merge values into it, and log the
// pages' diagnostic events about it.
#pragma once

#include "common/json_writer.hpp"
#include "common/records/channel_marker.hpp"
#include "common/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::common {

std::optional<std::filesystem::path> channel_marker_path();

// Never fails: every problem is logged and gives no marker.
std::optional<ChannelMarker> read_channel_marker();

// Command bodies. Replies are the marker's JSON form (members in declared order) or null; a
// failure is a plain text.
OrderedJson get_channel_marker();
Result<OrderedJson> update_channel_marker(nlohmann::json const& patch);
void log_channel_frontend_event(std::string_view event, std::optional<std::string> const& detail);

}  // namespace norvel::common
