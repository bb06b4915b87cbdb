#include "builtin_tools/file_tools/grep_glob.hpp"

#include "builtin_tools/file_tools/detail/batch_queue.hpp"
#include "builtin_tools/file_tools/detail/file_io.hpp"
#include "builtin_tools/file_tools/detail/glob.hpp"
#include "builtin_tools/file_tools/detail/grep_output.hpp"
#include "builtin_tools/file_tools/detail/line_regex.hpp"
#include "builtin_tools/file_tools/detail/search_pool.hpp"
#include "builtin_tools/file_tools/detail/tree_walk.hpp"
#include "builtin_tools/path_constraints.hpp"
#include "builtin_tools/text/text_utils.hpp"
#include "builtin_tools/text/tool_args.hpp"
#include "builtin_tools/text/unicode_text.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <thread>

namespace norvel::tools {
namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr std::size_t kLookaheadSteps = 1024;
constexpr unsigned kMaxWorkers = 8;

std::optional<std::string> optional_text(nlohmann::json const& args, char const* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  auto const& text = it->get_ref<std::string const&>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::string display(fs::path const& p) { return utf8_lossy(p.native()); }

class Deadline {
 public:
  Deadline(FileToolContext const& ctx) : ctx_(ctx), start_(ctx.now()) {}
  bool passed() const {
    return std::chrono::duration_cast<std::chrono::seconds>(ctx_.now() - start_) >= ctx_.timing.grep_time_limit;
  }
  unsigned limit_seconds() const { return static_cast<unsigned>(ctx_.timing.grep_time_limit.count()); }

 private:
  FileToolContext const& ctx_;
  std::chrono::steady_clock::time_point start_;
};

unsigned worker_count(FileToolContext const& ctx) {
  if (ctx.grep_workers != 0) return ctx.grep_workers;
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers);
}

Result<std::string> name_search(fs::path const& path, bool is_file, Glob const& glob,
                                FileToolContext const& ctx, Deadline const& deadline) {
  NameResults found;
  if (is_file) {
    if (glob.matches(utf8_lossy(path.filename().native()))) found.add(display(path));
    return found.output(deadline.limit_seconds());
  }
  FolderScope const scope(ctx.readable_folders);
  TreeWalker walker(path, scope);
  while (auto step = walker.next()) {
    if (step->kind == WalkStep::Kind::start_unlistable) return fail("读取目录失败: {}", step->error);
    if (deadline.passed()) {
      found.timed_out = true;
      break;
    }
    if (step->kind == WalkStep::Kind::file && glob.matches(step->relative)) found.add(utf8_lossy(step->path));
  }
  return found.output(deadline.limit_seconds());
}

Result<std::string> content_search(fs::path const& path, bool is_file, Glob const& glob,
                                   LineRegex const& regex, FileToolContext const& ctx,
                                   Deadline const& deadline) {
  ContentResults found;
  std::atomic<bool> existence_only{false};
  FileSearchSettings settings;
  settings.existence_only = &existence_only;
  settings.time_up = [&deadline] { return deadline.passed(); };
  settings.pinned = ctx.readable_folders.has_value();

  if (is_file) {
    if (!glob.matches(utf8_lossy(path.filename().native()))) return found.output(deadline.limit_seconds());
    settings.keep = ContentResults::kLineBudget;
    LineMatcher matcher(regex);
    ReadBuffer buffer;
    std::string opened = path.native();
    if (settings.pinned) {
      auto resolved = platform::canonical_existing_prefix(path);
      if (!resolved) return resolved.error();
      opened = resolved->native();
    }
    FileMatches matches = search_file(opened, matcher, regex, settings, buffer);
    if (matches.status == FileMatches::Status::timed_out) found.timed_out = true;
    else found.add(display(path), matches, true);
    return found.output(deadline.limit_seconds());
  }

  settings.keep = ContentResults::kPerFileCeiling;
  FolderScope const scope(ctx.readable_folders);
  SearchPool pool(worker_count(ctx), regex, settings);
  TreeWalker walker(path, scope, [&pool, &scope](std::string const& dir, std::string const& pinned) {
    return pool.list_ahead(dir, pinned, scope.limited());
  });
  BatchQueue batches(pool);
  struct Pending {
    WalkStep step;
    std::optional<BatchQueue::Ticket> ticket;
  };
  std::deque<Pending> pending;
  bool walk_done = false;
  while (true) {
    // Keep the workers fed ahead of the in-order consumption below.
    while (!walk_done && pending.size() < kLookaheadSteps) {
      auto step = walker.next();
      if (!step) {
        walk_done = true;
        break;
      }
      Pending p{std::move(*step), std::nullopt};
      if (p.step.kind == WalkStep::Kind::file && glob.matches(p.step.relative))
        p.ticket = batches.add(p.step.open_path);
      pending.push_back(std::move(p));
    }
    if (pending.empty()) break;
    Pending p = std::move(pending.front());
    pending.pop_front();
    if (p.step.kind == WalkStep::Kind::start_unlistable) return fail("读取目录失败: {}", p.step.error);
    if (deadline.passed()) {
      found.timed_out = true;
      break;
    }
    if (!p.ticket) continue;
    FileMatches matches = batches.take(*p.ticket);
    if (matches.status == FileMatches::Status::timed_out) {
      found.timed_out = true;
      break;
    }
    if (matches.total > 0) found.add(utf8_lossy(p.step.path), matches, false);
    if (found.budgets_spent()) existence_only = true;
  }
  return found.output(deadline.limit_seconds());
}

}  // namespace

Result<std::string> grep_glob_execute(nlohmann::json const& args, FileToolContext const& ctx) {
  auto path_text = require_string_arg(args, "path");
  if (!path_text) return path_text.error();
  auto const regex_text = optional_text(args, "regex");
  auto const pattern_text = optional_text(args, "file_pattern");
  if (!regex_text && !pattern_text)
    return fail("regex 和 file_pattern 至少传一个：传 regex 搜文件内容，传 file_pattern 搜文件名");

  if (path_text->find('\0') != std::string::npos) return fail(std::string(kUnusablePathRefusal));
  fs::path const path(*path_text);
  std::error_code ec;
  auto const status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return fail("路径不存在: {}\n{}", *path_text, path_diagnostics(*path_text));
  bool const is_file = fs::is_regular_file(status);

  std::string const pattern = pattern_text.value_or("*");
  bool const anywhere = pattern.find('/') == std::string::npos && pattern.find("**") == std::string::npos;
  auto glob = Glob::compile(anywhere ? "**/" + pattern : pattern);
  if (!glob) return fail("无效的 glob 模式 `{}`: {}", pattern, glob.error().message);

  if (!regex_text) {
    Deadline const deadline(ctx);
    return name_search(path, is_file, *glob, ctx, deadline);
  }
  auto regex = LineRegex::compile(*regex_text);
  if (!regex) return fail("无效的正则表达式: {}", regex.error().message);
  Deadline const deadline(ctx);
  return content_search(path, is_file, *glob, *regex, ctx, deadline);
}

}  // namespace norvel::tools
