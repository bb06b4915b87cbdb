/*
 * Stores JSON records of tool calls below the config folder: full traces in "tool_traces",
 * failures and stages in "tool_failures". The three record functions take the time first, build a
 * JSON object, turn it into text and hand it to detail::replace_file; traces do that last step on
 * a detached thread, the other two on the caller's. Shared state is the installed clock and the
 * count of running trace writers, which wait_for_trace_writers watches. Problems with folders or
 * files end in a log line or a quiet return, not in an error for the caller.
 */
#include "builtin_tools/trace.hpp"

#include "builtin_tools/detail/files.hpp"
#include "builtin_tools/detail/text.hpp"
#include "common/fs_utils.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace norvel::tools {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

// In bytes, and inclusive: an output of exactly 51200 bytes is stored whole.
constexpr std::size_t kResultTextLimit = 51200;
constexpr std::size_t kTracesKept = 500;

// Not owned. An installed clock has to stay alive while it is installed and while a reference from
// record_clock() is in use.
std::atomic<runtime::Clock*> installed_clock{nullptr};

// A clock standing before 1970 gives 0; casting its negative count to unsigned would give an
// enormous time stamp.
std::uint64_t now_ms() {
  auto const since = record_clock().system_now().time_since_epoch();
  auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string dump_record(json const& value) {
  // Invalid UTF-8 from a tool must not cost the record; it is shown as U+FFFD instead.
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

// Absent text becomes null, so the key is still in the record and differs from an empty string.
json optional_text(std::optional<std::string> const& text) { return text ? json(*text) : json(nullptr); }

// Counts the trace writers still running, so that they can be awaited.
class WriterCount {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  // Must be paired with an earlier add(), since the unsigned count would wrap below zero. Waiters
  // are woken when the last writer finishes.
  void done() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }
  // The condition is tested before sleeping, so with no writer running this returns true at once,
  // even for a limit of zero. A writer added during the wait is waited for as well.
  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

WriterCount& writers() {
  static WriterCount count;
  return count;
}

// Runs on the writer's thread, where no caller can receive a result, so failures are logged and
// dropped.
void write_trace_file(fs::path const& dir, std::string const& file_name, std::string const& text) {
  if (auto made = common::create_private_dirs(dir); !made) {
    spdlog::warn("[TOOL_TRACE_FULL] 创建目录失败: {}", made.error().message);
    return;
  }
  auto const path = dir / file_name;
  if (auto r = detail::replace_file(path, text); !r) {
    spdlog::warn("[TOOL_TRACE_FULL] 写入失败 {}: {}", path.string(), r.error().message);
  }
}

}  // namespace

void set_record_clock(runtime::Clock* clock) { installed_clock.store(clock); }

runtime::Clock& record_clock() {
  // Loaded once, so the null test and the dereference see the same pointer even if another thread
  // installs a clock in between.
  auto* clock = installed_clock.load();
  return clock ? *clock : runtime::system_clock();
}

// "a/é1" becomes "a__1": the slash gives one "_", and so does the two-byte "é", whose second byte
// is skipped. Distinct ids can meet in one result, as "a/b" and "a.b" both give "a_b"; the trace
// and stage records therefore keep the unaltered id inside.
std::string trace_file_id(std::string_view trace_id) {
  std::string out;
  for (std::size_t i = 0; i < trace_id.size(); ++i) {
    auto const c = static_cast<unsigned char>(trace_id[i]);
    if ((c & 0xC0) == 0x80) continue;  // one "_" per character, not per byte
    bool const keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out;
}

// 90061001 ms is one day plus 3661001 ms, which gives "epoch_days=1 01:01:01.001Z".
std::string trace_datetime(std::uint64_t timestamp_ms) {
  auto const ms_of_day = timestamp_ms % 86'400'000;
  return fmt::format("epoch_days={} {:02}:{:02}:{:02}.{:03}Z", timestamp_ms / 86'400'000,
                     ms_of_day / 3'600'000, ms_of_day / 60'000 % 60, ms_of_day / 1000 % 60,
                     ms_of_day % 1000);
}

void write_tool_trace(ToolTrace trace) {
  auto const ts = now_ms();
  auto const config = detail::config_folder();
  if (!config) return;

  json output = json::object();
  output["error"] = optional_text(trace.error);
  // The full size in bytes, even when the text below is cut. It is 0 for both a missing and an
  // empty output; result_text tells them apart as null and "".
  output["result_length"] = trace.output ? trace.output->size() : 0;
  if (trace.output && trace.output->size() > kResultTextLimit) {
    output["result_text"] = fmt::format("{}\n...[已截断，完整长度 {} 字节]",
                                        detail::utf8_head_bytes(*trace.output, kResultTextLimit),
                                        trace.output->size());
  } else {
    output["result_text"] = optional_text(trace.output);
  }
  output["soft_failure_reason"] = optional_text(trace.soft_failure_reason);

  json input = json::object();
  input["final_args"] = std::move(trace.final_args);
  input["raw_payload"] = trace.raw_payload ? std::move(*trace.raw_payload) : json(nullptr);

  json record = json::object();
  record["datetime"] = trace_datetime(ts);
  record["duration_ms"] = trace.duration_ms;
  record["input"] = std::move(input);
  record["output"] = std::move(output);
  record["status"] = trace.status;
  record["timestamp_ms"] = ts;
  record["tool"] = trace.tool;
  record["trace_id"] = trace.trace_id;

  auto text = dump_record(record);
  auto name = fmt::format("{}_{}__{}.json", ts, trace.tool, trace_file_id(trace.trace_id));
  auto dir = *config / "tool_traces";
  // Kept for the catch block: by then dir and name have been moved into the thread's closure.
  auto const target = (dir / name).string();

  // Counted before the thread starts. Otherwise a wait could find zero while this trace is still
  // unwritten, or done() could run before add(). The thread calls done() after the write for the
  // same reason.
  writers().add();
  try {
    std::thread([dir = std::move(dir), name = std::move(name), text = std::move(text)] {
      write_trace_file(dir, name, text);
      writers().done();
    }).detach();
  } catch (std::system_error const& e) {
    // Without a thread this one trace is dropped; the call itself is unaffected.
    writers().done();
    spdlog::warn("[TOOL_TRACE_FULL] 写入失败 {}: {}", target, e.what());
  }
}

void log_tool_failure(std::string_view tool, json const& final_args, std::string_view error) {
  auto const ts = now_ms();
  auto const config = detail::config_folder();
  if (!config) {
    spdlog::warn("[TOOL_FAILURE_LOG] 无法获取配置目录，跳过记录");
    return;
  }
  auto const dir = *config / "tool_failures";
  if (auto made = common::create_private_dirs(dir); !made) {
    spdlog::warn("[TOOL_FAILURE_LOG] 创建日志目录失败: {}", made.error().message);
    return;
  }
  std::string text;
  try {
    json record = json::object();
    record["args"] = final_args;
    record["error"] = std::string(error);
    record["timestamp_ms"] = ts;
    record["tool"] = std::string(tool);
    text = dump_record(record);
  } catch (json::exception const&) {
    // Doubled braces are fmt's escape for single ones, so read_file gives
    // {"tool":"read_file","error":"序列化失败"}. The arguments are lost, but the time stamp survives in
    // the file name.
    text = fmt::format(R"({{"tool":"{}","error":"序列化失败"}})", tool);
  }
  auto const name = fmt::format("{}_{}.json", ts, tool);
  if (auto r = detail::replace_file(dir / name, text); !r) {
    spdlog::warn("[TOOL_FAILURE_LOG] 写入日志失败: {}", r.error().message);
    return;
  }
  spdlog::debug("[TOOL_FAILURE_LOG] 已记录失败: {}", name);
}

// Best effort and quiet: a missing config folder or a failed write leaves no log line here. The
// file name holds no time stamp, so repeating a stage for the same id and tool targets the same
// file.
void write_trace_stage(std::string_view trace_id, std::string_view stage, std::string_view tool,
                       json data) {
  auto const ts = now_ms();
  auto const config = detail::config_folder();
  if (!config) return;
  auto const dir = *config / "tool_failures";
  if (!common::create_private_dirs(dir)) return;
  json record = json::object();
  record["data"] = std::move(data);
  record["stage"] = std::string(stage);
  record["timestamp_ms"] = ts;
  record["tool"] = std::string(tool);
  record["trace_id"] = std::string(trace_id);
  auto const name = fmt::format("{}_{}_{}.json", trace_file_id(trace_id), stage, tool);
  if (detail::replace_file(dir / name, dump_record(record))) {
    spdlog::debug("[TOOL_TRACE] {}:{} {}", trace_id, stage, tool);
  }
}

void purge_old_traces(fs::path const& trace_dir) {
  struct Entry {
    fs::path path;
    fs::file_time_type written;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(trace_dir, ec);
  if (ec) return;
  // increment(ec) reports an error through ec instead of throwing. A failed step ends the scan,
  // and the purge goes on with the entries gathered so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto const& path = it->path();
    if (path.extension() != ".json") continue;
    std::error_code time_ec;
    auto const written = it->last_write_time(time_ec);
    // An entry whose time cannot be read has no place in the order, so it is neither counted nor
    // deleted.
    if (time_ec) continue;
    entries.push_back({path, written});
  }
  if (entries.size() <= kTracesKept) return;
  // Newest first, so the surplus sits at the end: with 503 entries, indices 500 to 502 are
  // removed.
  std::stable_sort(entries.begin(), entries.end(),
                   [](Entry const& a, Entry const& b) { return a.written > b.written; });
  std::size_t deleted = 0;
  for (std::size_t i = kTracesKept; i < entries.size(); ++i) {
    std::error_code rm_ec;
    // remove returns false for a file that is already gone, so the total counts actual deletions.
    if (fs::remove(entries[i].path, rm_ec) && !rm_ec) ++deleted;
  }
  if (deleted > 0) spdlog::info("[TOOL_TRACE_FULL] 清理历史 trace {} 个（保留最近 {} 条）", deleted, kTracesKept);
}

bool wait_for_trace_writers(std::chrono::milliseconds limit) { return writers().wait_idle(limit); }

}  // namespace norvel::tools
