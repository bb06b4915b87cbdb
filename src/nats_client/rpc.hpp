// The platform's requests on the user's RPC subject: the fixed replies and how requests are read.
#pragma once

#include "common/records/skills.hpp"
#include "runtime/clock.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace norvel::cloud {

inline constexpr std::string_view pong_reply = R"({"success":true,"pong":true})";
inline constexpr std::string_view serialize_failed_reply = R"({"success":false,"error":"serialize failed"})";

// {"error": text, "success": false}
nlohmann::json error_reply(std::string text);

// The answer to any method this client no longer serves over NATS.
nlohmann::json retired_method_reply(std::string_view method);

struct CallToolRequest {
  std::string tool_name;    // empty unless the payload holds a text under tool_name
  nlohmann::json arguments;  // null when absent
  nlohmann::json payload;   // the whole request as parsed; an empty object when it is not JSON
};

CallToolRequest read_call_tool_request(std::string_view payload);

// Milliseconds since the Unix epoch in decimal; "0" for a clock before the epoch.
std::string trace_id_at(runtime::Clock::SystemTime now);

// Object arguments get __trace_id (replacing one the request carried) and
// __trace_raw_payload; any other value is returned unchanged.
nlohmann::json with_trace_members(nlohmann::json arguments, nlohmann::json const& payload,
                                  std::string const& trace_id);

struct KillRequest {
  std::vector<std::string> session_ids;  // flow sessions
  std::vector<std::string> ht_ids;       // terminal sessions
};

// Only text elements count; a member that is missing or not an array is an empty list.
KillRequest read_kill_request(std::string_view payload);

// {"killed": [...]}
nlohmann::json kill_reply(std::vector<std::string> const& killed);

// {"skills": [{"description","hash","name","path"}, ...]}
nlohmann::json skills_reply(std::vector<common::SkillListItem> const& items);

}  // namespace norvel::cloud
