/*
 * Runs a built-in tool from raw arguments to a recorded result. A lookup by name leads to the
 * checked run, which resolves paths, applies the folder guard, snapshots the arguments and then
 * executes the tool. Successful output is capped before it is judged for soft failure, and both
 * outcomes end in a trace, with failures also logged and written as an error stage. The order
 * matters because execution consumes the arguments, so everything the records need is copied
 * beforehand. Exceptions from the tool become recorded failures; those from the surrounding steps
 * become plain error results.
 */
#include "builtin_tools/dispatch.hpp"

#include "builtin_tools/builtin_tool.hpp"
#include "builtin_tools/detail/redact.hpp"
#include "builtin_tools/detail/text.hpp"
#include "builtin_tools/path_resolver.hpp"
#include "builtin_tools/registry.hpp"
#include "builtin_tools/sandbox_guard.hpp"
#include "builtin_tools/system_params.hpp"
#include "builtin_tools/trace.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>

namespace norvel::tools {
using nlohmann::json;
namespace {

// Counted in characters, whereas the stage limit below is counted in bytes.
constexpr std::size_t kOutputCap = 32000;
constexpr std::size_t kStageResultBytes = 2000;

// What the records keep of one call, taken before the tool consumes its arguments.
struct CallRecord {
  // Stands in when the arguments carry no string `__trace_id`.
  std::string trace_id = "no_trace";
  std::optional<json> raw_payload;
  json final_args;
};

// Works on redacted copies, so neither the arguments nor the raw payload reach the records with
// secret-named members readable. For ht_send_input the `input` members are masked too.
CallRecord record_of(std::string_view tool_name, json const& args) {
  bool const mask_input = tool_name == "ht_send_input";
  CallRecord rec;
  rec.final_args = detail::redacted_copy(args, mask_input);
  // `find` by key is meaningful for objects; other JSON values keep the default trace id and no
  // payload.
  if (!args.is_object()) return rec;
  if (auto it = args.find("__trace_id"); it != args.end() && it->is_string()) {
    rec.trace_id = it->get<std::string>();
  }
  if (auto it = args.find("__trace_raw_payload"); it != args.end()) {
    rec.raw_payload = detail::redacted_copy(*it, mask_input);
  }
  return rec;
}

// Rethrowing is how the type behind an exception_ptr is recovered; `e` must not be null.
std::string panic_text(std::exception_ptr const& e) {
  try {
    std::rethrow_exception(e);
  } catch (std::exception const& ex) {
    return fmt::format("Panic: {}", ex.what());
  } catch (...) {
    return "Panic: Unknown panic";
  }
}

json raw_or_null(CallRecord const& rec) { return rec.raw_payload ? *rec.raw_payload : json(nullptr); }

Result<json> run_checked(BuiltinTool const& tool, json arguments) {
  auto const tool_name = tool.name();
  // Paths are resolved before the guard runs, so the guard judges the same arguments that the tool
  // will receive.
  arguments = resolve_tool_paths(tool_name, std::move(arguments));
  auto const params = read_system_params(arguments);
  // A refusal returns before the tool runs and before this function logs or traces anything.
  if (auto refusal = check_security_dirs(tool_name, params, arguments)) return fail(std::move(*refusal));

  auto rec = record_of(tool_name, arguments);
  auto& clock = record_clock();
  auto const started = clock.steady_now();
  // A placeholder that either branch of the try block overwrites.
  ToolOutcome outcome = fail(std::string());
  try {
    outcome = tool.execute(std::move(arguments));
  } catch (...) {
    // A crash is the tool's failure like any other error, and recorded as one.
    outcome = fail(panic_text(std::current_exception()));
  }
  auto const elapsed = clock.steady_now() - started;
  auto const duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  ToolTrace trace{rec.trace_id, std::string(tool_name), {}, duration_ms, rec.raw_payload, rec.final_args,
                  {}, {}, {}};
  if (outcome) {
    // Judging comes after capping, so a warning phrase beyond the first 32000 characters is not
    // seen.
    auto output = cap_tool_output(std::move(*outcome));
    auto reason = detect_soft_failure(tool_name, output);
    if (reason) {
      log_tool_failure(tool_name, rec.final_args,
                       fmt::format("[软失败] {}\n---\n工具输出:\n{}", *reason, output));
      json stage = json::object();
      stage["error_type"] = "soft_failure";
      stage["reason"] = *reason;
      stage["A_raw_payload"] = raw_or_null(rec);
      stage["C_final_args"] = rec.final_args;
      // The cut respects character boundaries, because a split UTF-8 sequence would make the JSON
      // library throw when the stage is serialised.
      stage["C_result"] = std::string(detail::utf8_head_bytes(output, kStageResultBytes));
      write_trace_stage(rec.trace_id, "error_trace", tool_name, std::move(stage));
    }
    trace.status = reason ? "soft_failure" : "success";
    // Copied, not moved, since `output` is still needed for the return value.
    trace.output = output;
    trace.soft_failure_reason = reason;
    write_tool_trace(std::move(trace));
    return tool_output_object(std::move(output));
  }

  auto const& error = outcome.error().message;
  log_tool_failure(tool_name, rec.final_args, error);
  json stage = json::object();
  stage["error_type"] = "hard_failure";
  stage["error"] = error;
  stage["A_raw_payload"] = raw_or_null(rec);
  stage["C_final_args"] = rec.final_args;
  write_trace_stage(rec.trace_id, "error_trace", tool_name, std::move(stage));
  trace.status = "hard_failure";
  // `error` refers into `outcome`, which stays intact until the return.
  trace.error = error;
  write_tool_trace(std::move(trace));
  return outcome.error();
}

}  // namespace

Result<json> dispatch_builtin_tool(std::string_view tool_name, json arguments) {
  // The shared reference keeps the object alive for the whole call.
  auto tool = find_builtin_tool(tool_name);
  if (!tool) return fail(fmt::format("内置工具 '{}' 不存在", tool_name));
  return dispatch_tool(*tool, std::move(arguments));
}

// The outer catch covers path resolution, the guard and the recording steps; the tool's own
// exceptions are already handled inside the checked run.
Result<json> dispatch_tool(BuiltinTool const& tool, json arguments) {
  try {
    return run_checked(tool, std::move(arguments));
  } catch (...) {
    // Nothing may leave this module as an exception; the error text says what happened.
    return fail(panic_text(std::current_exception()));
  }
}

std::string cap_tool_output(std::string output) {
  // A text never has more characters than bytes, so a small byte size settles the matter without
  // counting.
  if (output.size() <= kOutputCap) return output;
  auto const chars = detail::utf8_char_count(output);
  if (chars <= kOutputCap) return output;
  // With 32500 characters the first 32000 are kept and the notice reports 500 as cut. The notice
  // itself comes on top of the cap.
  return fmt::format(
      "{}\n\n⚠️ [输出超过 {} 字符上限，已截断尾部约 {} 字符；请缩小范围（regex/file_pattern/range）或分页后重试]",
      detail::utf8_head_chars(output, kOutputCap), kOutputCap, chars - kOutputCap);
}

std::optional<std::string> detect_soft_failure(std::string_view tool_name, std::string_view output) {
  if (tool_name != "edit_file") return std::nullopt;
  if (output == "文件未发生变化") return "文件内容未改变（search 内容未匹配到任何位置）";
  // Both phrases are required; they match the warning line that the edit report opens with when
  // some blocks failed.
  if (output.find("[警告:") != std::string_view::npos && output.find("块应用失败") != std::string_view::npos) {
    return "部分 search-replace 块应用失败";
  }
  return std::nullopt;
}

}  // namespace norvel::tools
