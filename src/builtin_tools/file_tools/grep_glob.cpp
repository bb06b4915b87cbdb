/*
 * Runs one grep_glob call: it checks the arguments, compiles the glob and the optional regex,
 * resolves where to look, and then searches a single file or a folder tree. A tree search reports
 * to a visitor, which collects results and stops the walk when the deadline has passed. Without a
 * regex only names are matched; with one, file contents are searched as well. The path as given is
 * used for display, while the resolved root is what gets opened. Running out of time is not an
 * error: the results gathered so far are returned, marked as timed out.
 */
#include "builtin_tools/file_tools/grep_glob.hpp"

#include "builtin_tools/file_tools/detail/glob.hpp"
#include "builtin_tools/file_tools/detail/grep_output.hpp"
#include "builtin_tools/file_tools/detail/line_regex.hpp"
#include "builtin_tools/file_tools/detail/tree_search.hpp"
#include "builtin_tools/path_constraints.hpp"
#include "builtin_tools/text/text_utils.hpp"
#include "builtin_tools/text/tool_args.hpp"
#include "builtin_tools/text/unicode_text.hpp"
#include "platform/opened_folder.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <optional>
#include <thread>

namespace norvel::tools {
namespace fs = std::filesystem;
using namespace detail;

namespace {

// Caps only the derived thread count; an explicit grep_workers is taken as it is.
constexpr unsigned kMaxWorkers = 7;

// A missing key, a value that is not a string and an empty string all count as not given, so a
// wrong type raises no error here.
std::optional<std::string> optional_text(nlohmann::json const& args, char const* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  auto const& text = it->get_ref<std::string const&>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::string display(fs::path const& p) { return utf8_lossy(p.native()); }

// Measures from its own construction and keeps a reference to the context, which must outlive it.
// A limit of zero has passed at once.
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

// The caller's thread works as well, so one thread fewer than cores keeps every core busy.
unsigned worker_count(FileToolContext const& ctx) {
  // hardware_concurrency() may return 0 when the count is unknown; raising it to 2 still gives one
  // worker. 4 cores give 3 workers, 16 give 7.
  if (ctx.grep_workers != 0) return ctx.grep_workers;
  unsigned const cores = std::max(std::thread::hardware_concurrency(), 2u);
  return std::min(cores - 1, kMaxWorkers);
}

// Where the search looks: the path as given, or under folder limits the path as the kernel
// resolves it, checked once more and then looked up without following a link.
struct SearchRoot {
  fs::path opened;
  std::string canonical;
  platform::Lookup lookup = platform::Lookup::Follow;
};

// The two limits are independent: `limits` checks the path argument itself, while
// `readable_folders` decides whether lookups may follow links. With neither set, the path is
// opened as given.
Result<SearchRoot> search_root(std::string const& path_text, FileToolContext const& ctx) {
  SearchRoot root;
  if (ctx.limits) {
    auto target = tool_target(path_text, ctx.limits, false);
    if (!target) return target.error();
    root.opened = std::move(target->path);
  } else {
    root.opened = path_text;
    if (ctx.readable_folders) {
      auto resolved = platform::canonical_existing_prefix(root.opened);
      if (!resolved) return resolved.error();
      root.opened = std::move(*resolved);
    }
  }
  if (ctx.readable_folders) {
    // Refusing links works only because the path was resolved above; a path still containing a
    // link would fail to open.
    root.lookup = platform::Lookup::NoLinks;
    root.canonical = root.opened.native();
  } else {
    std::error_code ec;
    fs::path canonical = fs::canonical(root.opened, ec);
    // When the path cannot be resolved, a purely textual absolute form stands in, so the walk
    // still has a start path to compare with.
    if (ec) canonical = fs::absolute(root.opened, ec).lexically_normal();
    root.canonical = canonical.native();
  }
  return root;
}

// Collects matching names; the matches pointer is ignored, since no file is read in a name search.
class NameVisitor final : public TreeVisitor {
 public:
  NameVisitor(NameResults& found, Deadline const& deadline) : found_(found), deadline_(deadline) {}
  bool step() override {
    if (!deadline_.passed()) return true;
    found_.timed_out = true;
    return false;
  }
  bool file(std::string const& shown_path, FileMatches const*) override {
    found_.add(utf8_lossy(shown_path));
    return true;
  }

 private:
  NameResults& found_;
  Deadline const& deadline_;
};

class ContentVisitor final : public TreeVisitor {
 public:
  ContentVisitor(ContentResults& found, Deadline const& deadline, std::atomic<bool>& existence_only)
      : found_(found), deadline_(deadline), existence_only_(existence_only) {}
  bool step() override {
    if (!deadline_.passed()) return true;
    found_.timed_out = true;
    return false;
  }
  bool file(std::string const& shown_path, FileMatches const* matches) override {
    // Checked before anything is added, so a file whose search was cut short contributes no
    // partial matches.
    if (matches->status == FileMatches::Status::timed_out) {
      found_.timed_out = true;
      return false;
    }
    if (matches->total > 0) found_.add(utf8_lossy(shown_path), *matches, false);
    // Comes after add(), so the file that uses up the budgets also raises the flag. Relaxed order
    // is enough because no other data is published through it; a thread that sees it late merely
    // does a fuller search.
    if (found_.budgets_spent()) existence_only_.store(true, std::memory_order_relaxed);
    return true;
  }

 private:
  ContentResults& found_;
  Deadline const& deadline_;
  std::atomic<bool>& existence_only_;
};

// One file named as the path: it is searched on the calling thread.
FileMatches search_one_file(SearchRoot const& root, LineRegex const& regex, FileSearchSettings const& settings) {
  fs::path folder_path = root.opened.parent_path();
  // A bare name such as "notes.txt" has an empty parent path, which stands for the current folder.
  if (folder_path.empty()) folder_path = ".";
  auto folder = platform::OpenedFolder::open(folder_path, root.lookup);
  // The default result has status skipped and no matches, so an unopenable folder is treated like
  // an unreadable file.
  if (!folder) return {};
  LineMatcher matcher(regex);
  platform::ByteBuffer buffer;
  return search_file(*folder, root.opened.filename().c_str(), root.lookup, matcher, regex, settings, buffer);
}

}  // namespace

Result<std::string> grep_glob_execute(nlohmann::json const& args, FileToolContext const& ctx) {
  auto path_text = require_string_arg(args, "path");
  if (!path_text) return path_text.error();
  auto const regex_text = optional_text(args, "regex");
  auto const pattern_text = optional_text(args, "file_pattern");
  if (!regex_text && !pattern_text)
    return fail("regex 和 file_pattern 至少传一个：传 regex 搜文件内容，传 file_pattern 搜文件名");

  // System calls take C strings and would stop at the NUL, acting on a shorter path than the one
  // given.
  if (path_text->find('\0') != std::string::npos) return fail(std::string(kUnusablePathRefusal));
  fs::path const path(*path_text);
  std::error_code ec;
  // Follows links, so a link to a regular file takes the single-file route.
  auto const status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return fail("路径不存在: {}\n{}", *path_text, path_diagnostics(*path_text));
  bool const is_file = fs::is_regular_file(status);

  std::string const pattern = pattern_text.value_or("*");
  bool const anywhere = pattern.find('/') == std::string::npos && pattern.find("**") == std::string::npos;
  auto glob = Glob::compile(anywhere ? "**/" + pattern : pattern);
  if (!glob) return fail("无效的 glob 模式 `{}`: {}", pattern, glob.error().message);
  std::optional<LineRegex> regex;
  if (regex_text) {
    auto compiled = LineRegex::compile(*regex_text);
    if (!compiled) return fail("无效的正则表达式: {}", compiled.error().message);
    regex.emplace(std::move(*compiled));
  }
  auto root = search_root(*path_text, ctx);
  if (!root) return root.error();

  // Starts after the arguments have been checked and compiled, so that work does not use up the
  // time limit.
  Deadline const deadline(ctx);
  // Under folder limits the client's own state stays out of the walk, wherever it lies below.
  std::optional<common::HeldState> held;
  if (ctx.readable_folders) held = common::HeldState::of(common::client_state());
  FolderScope const scope(ctx.readable_folders, held ? &*held : nullptr);
  std::atomic<bool> existence_only{false};
  // Holds plain pointers to locals of this function, and time_up captures the deadline by
  // reference; they must all stay alive until the search returns.
  TreeSearch how;
  how.scope = &scope;
  how.glob = &*glob;
  how.regex = regex ? &*regex : nullptr;
  how.files.existence_only = &existence_only;
  how.files.time_up = [&deadline] { return deadline.passed(); };
  how.max_workers = worker_count(ctx);

  if (!regex) {
    NameResults found;
    if (is_file) {
      // A file named directly has no path relative to a start folder, so the glob is tested
      // against its bare name.
      if (glob->matches(utf8_lossy(path.filename().native()))) found.add(display(path));
      return found.output(deadline.limit_seconds());
    }
    NameVisitor visitor(found, deadline);
    // Takes three forms of the start: the given path for display, the canonical one for
    // recognising folders, and the opened handle for access.
    auto walked = search_tree(path.native(), root->canonical, platform::OpenedFolder::open(root->opened, root->lookup),
                              how, visitor);
    if (!walked) return fail("读取目录失败: {}", walked.error().message);
    return found.output(deadline.limit_seconds());
  }

  ContentResults found;
  if (is_file) {
    if (!glob->matches(utf8_lossy(path.filename().native()))) return found.output(deadline.limit_seconds());
    // One file may fill the whole line budget, whereas a folder search keeps at most
    // kPerFileCeiling lines of each file. existence_only stays false here, because only
    // ContentVisitor sets it.
    how.files.keep = ContentResults::kLineBudget;
    FileMatches const matches = search_one_file(*root, *regex, how.files);
    if (matches.status == FileMatches::Status::timed_out) found.timed_out = true;
    else found.add(display(path), matches, true);
    return found.output(deadline.limit_seconds());
  }
  how.files.keep = ContentResults::kPerFileCeiling;
  ContentVisitor visitor(found, deadline, existence_only);
  auto walked = search_tree(path.native(), root->canonical, platform::OpenedFolder::open(root->opened, root->lookup),
                            how, visitor);
  if (!walked) return fail("读取目录失败: {}", walked.error().message);
  return found.output(deadline.limit_seconds());
}

}  // namespace norvel::tools
