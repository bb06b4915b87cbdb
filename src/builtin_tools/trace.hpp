// Trace, failure and stage records of built-in tool calls, and the purge of old traces.
#pragma once

#include "runtime/clock.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::tools {

// Everything one call's trace holds; the argument copies are already free of secrets.
struct ToolTrace {
  std::string trace_id;
  std::string tool;
  std::string status;  // "success", "soft_failure" or "hard_failure"
  std::uint64_t duration_ms = 0;
  std::optional<nlohmann::json> raw_payload;
  nlohmann::json final_args;
  std::optional<std::string> output;
  std::optional<std::string> soft_failure_reason;
  std::optional<std::string> error;
};

// Builds the record now and writes "tool_traces/{ts}_{tool}__{id}.json" on a thread of its own;
// the caller does not wait. Never fails towards the caller.
void write_tool_trace(ToolTrace trace);

// "tool_failures/{ts}_{tool}.json", written before returning.
void log_tool_failure(std::string_view tool, nlohmann::json const& final_args, std::string_view error);

// "tool_failures/{id}_{stage}_{tool}.json", written before returning.
void write_trace_stage(std::string_view trace_id, std::string_view stage, std::string_view tool,
                       nlohmann::json data);

// Keeps the newest 500 ".json" entries of the trace folder and deletes the rest.
void purge_old_traces(std::filesystem::path const& trace_dir);

// Waits until every trace writer started so far has finished; false when the time ran out.
// Lets a shutdown (or a test) be sure the traces already handed over are on disk.
bool wait_for_trace_writers(std::chrono::milliseconds limit);

// The clock the dispatch times calls with and the records take their time stamps from: the
// system's, unless another is installed (nullptr restores it).
void set_record_clock(runtime::Clock* clock);
runtime::Clock& record_clock();

// Pure pieces of the layouts, exposed for their callers and tests.
std::string trace_file_id(std::string_view trace_id);  // unsafe characters become "_"
std::string trace_datetime(std::uint64_t timestamp_ms);  // "epoch_days=D HH:MM:SS.mmmZ"

}  // namespace norvel::tools
