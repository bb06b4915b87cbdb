/*
 * Looks for executables in the runtimes folder and on PATH, and turns the finds into statuses,
 * launch paths and folders for a child's PATH. detect_runtime judges one row of runtime_specs();
 * detect_all_runtimes and runtime_path_entries run it over all rows against a runtimes folder
 * looked up once per call. resolve_command_path goes by command name instead, but through the same
 * folder and PATH searches. The one piece of shared state is the registered skills lookup, kept
 * behind a mutex; runtime_path_entries adds no skill folders before it is set.
 */
#include "runtime_manager/detector.hpp"

#include "runtime_manager/layout.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace norvel::runtimes {

namespace fs = std::filesystem;

namespace {

// Guards the function object that skills_lookup() returns; hold it for every access.
std::mutex skills_mutex;
SkillsDirLookup& skills_lookup() {
  static SkillsDirLookup lookup;
  return lookup;
}

Result<fs::path> get_skills_dir() {
  // Copied under the lock and called after its release, so a slow lookup blocks nobody and one
  // that registers a new lookup does not deadlock.
  SkillsDirLookup lookup;
  {
    std::lock_guard lock(skills_mutex);
    lookup = skills_lookup();
  }
  // Calling an empty std::function would throw; callers get an error result instead.
  if (!lookup) return fail("skills folder lookup: not implemented");
  return lookup();
}

std::string ascii_lower(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 0x7F can be as plain char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The runtimes folder, or nothing; its error text is not needed by any caller here.
std::optional<fs::path> known_runtimes_dir() {
  auto dir = runtimes_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

bool lies_outside(fs::path const& hit, std::optional<fs::path> const& runtimes) {
  // Compares text and resolves no links. With the folder /data/runtimes, /data/runtimes/uv/uv is
  // inside and /usr/bin/uv outside; without a known folder every hit is outside.
  return !runtimes || hit.string().find(runtimes->string()) == std::string::npos;
}

std::optional<fs::path> path_hit_outside(std::string_view name, std::optional<fs::path> const& runtimes) {
  auto hit = find_in_system_path(name);
  if (hit && lies_outside(*hit, runtimes)) return hit;
  return std::nullopt;
}

// The result points into `rows`, so the vector must outlive it.
RuntimeSpec const* row_named(std::vector<RuntimeSpec> const& rows, std::string_view name) {
  for (auto const& r : rows)
    if (r.name == name) return &r;
  return nullptr;
}

}  // namespace

bool is_executable_file(fs::path const& p) {
  std::error_code ec;
  auto const st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  auto const exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  return (st.permissions() & exec) != fs::perms::none;
}

void set_skills_dir_lookup(SkillsDirLookup lookup) {
  std::lock_guard lock(skills_mutex);
  skills_lookup() = std::move(lookup);
}

std::optional<fs::path> find_in_system_path(std::string_view name) {
  // A name with a slash is a path, not something to search for; an absolute one would even replace
  // `dir` in the join below.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  char const* path_var = std::getenv("PATH");
  if (path_var == nullptr) return std::nullopt;
  std::string_view rest(path_var);
  while (true) {
    // "/a::/b" yields "/a", "" and "/b". Without a colon substr takes all the rest, so the last
    // folder is still searched before the loop ends.
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / name;
      if (is_executable_file(candidate)) {
        std::error_code ec;
        fs::path absolute = fs::absolute(candidate, ec);
        if (ec) absolute = candidate;
        std::string const lowered = ascii_lower(absolute.string());
        // A refused hit does not end the search; the next PATH folder gets its turn.
        if (lowered.find("windowsapps") == std::string::npos && lowered.find("runtimes") == std::string::npos)
          return absolute;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<fs::path> find_exe_in_dir(fs::path const& dir, std::string_view name) {
  fs::path candidate = dir / name;
  std::error_code ec;
  // Links are not followed, so a dangling link counts as found, and the execute bits are not
  // looked at.
  if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found || ec) return std::nullopt;
  return candidate;
}

RuntimeStatus detect_runtime(RuntimeSpec const& spec, std::optional<fs::path> const& runtimes) {
  // The first executable stands for the whole row, so a spec must list at least one.
  std::string const& exe = spec.executables.front();
  // The program's own copy first: it is the version the program installed and tested its
  // servers with, and a system-wide one of another version would otherwise always win.
  if (runtimes) {
    if (auto found = find_exe_in_dir(platform_bin_dir(spec, *runtimes), exe)) {
      spdlog::debug("[RuntimeManager] {} found in runtimes dir: {}", spec.name, found->string());
      // Local carries the folder, ready for use as a PATH entry, whereas SystemPath below carries
      // the file itself.
      fs::path parent = found->parent_path();
      return Local{parent.empty() ? *runtimes / spec.install_subdir : parent};
    }
  }
  if (auto hit = find_in_system_path(exe); hit && lies_outside(*hit, runtimes)) {
    spdlog::debug("[RuntimeManager] {} found in system PATH: {}", spec.name, hit->string());
    return SystemPath{*hit};
  }
  spdlog::debug("[RuntimeManager] {} not found", spec.name);
  return Missing{};
}

std::vector<DetectedRuntime> detect_all_runtimes() {
  auto const runtimes = known_runtimes_dir();
  std::vector<DetectedRuntime> out;
  for (auto const& spec : runtime_specs()) {
    RuntimeStatus status = detect_runtime(spec, runtimes);
    // Logged before the status is moved into the result.
    spdlog::info("[RuntimeManager] {} => {}", spec.name, debug_form(status));
    out.push_back(DetectedRuntime{spec.name, spec.display_name, std::move(status)});
  }
  return out;
}

Result<fs::path> resolve_command_path(std::string_view command) {
  auto const runtimes = known_runtimes_dir();
  if (command == "python" || command == "python3") {
    if (auto dir = find_runtime_python()) {
      // Both names lead to this one file; in the PATH search below each is looked up under its own
      // name.
      fs::path exe = python_executable_in(*dir);
      std::error_code ec;
      if (fs::exists(exe, ec)) return exe;
    }
    if (auto hit = path_hit_outside(command, runtimes)) return *hit;
    return fail("{} not found. uv python install 3.11 may have failed.", command);
  }

  auto const rows = runtime_specs();
  auto const not_found = [&] { return fail("{} not found. Please install it or ensure it's in PATH.", command); };
  // The runners and runtimes the program installs come from its own folders first, as the
  // detection has it; the system's only when the program's copy is not there.
  RuntimeSpec const* row = nullptr;
  // Companion tools share a row: uvx lives with uv, npm and npx with node. Any other command
  // leaves `row` null and goes straight to PATH.
  if (command == "uv" || command == "uvx") row = row_named(rows, "uv");
  if (command == "node" || command == "npm" || command == "npx") row = row_named(rows, "node");
  if (runtimes && row != nullptr) {
    fs::path const bin = platform_bin_dir(*row, *runtimes);
    if (auto found = find_exe_in_dir(bin, command)) return *found;
    // Without an npm entry in the bin folder the answer is npm's script. That is a JavaScript
    // file, so the caller must be ready to run it through node.
    if (command == "npm") {
      fs::path const script = *runtimes / row->install_subdir / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js";
      std::error_code ec;
      if (fs::exists(script, ec)) return script;
    }
  }
  if (auto hit = path_hit_outside(command, runtimes)) return *hit;
  if (command == "npm") {
    // Last resort for npm alone: a PATH hit is taken even if lies_outside turned it down.
    if (auto hit = find_in_system_path("npm")) return *hit;
  }
  return not_found();
}

std::vector<fs::path> runtime_path_entries() {
  std::vector<fs::path> entries;
  auto const runtimes = known_runtimes_dir();
  if (auto python = find_runtime_python()) {
    entries.push_back(*python);
    std::error_code ec;
    fs::path scripts = python_scripts_dir(*python);
    if (fs::exists(scripts, ec)) entries.push_back(std::move(scripts));
  }
  for (auto const& spec : runtime_specs()) {
    RuntimeStatus const status = detect_runtime(spec, runtimes);
    // Only the program's own copies are added; a SystemPath hit is on PATH already.
    if (auto const* local = std::get_if<Local>(&status)) entries.push_back(local->path);
  }
  if (auto skills = get_skills_dir()) {
    std::error_code ec;
    if (fs::exists(*skills, ec)) {
      fs::directory_iterator it(*skills, ec), end;
      // increment(ec) is used because ++ would throw. A read error ends the walk and keeps the
      // folders gathered so far.
      for (; !ec && it != end; it.increment(ec)) {
        // A hidden folder is no skill: an install in progress or the copy an update keeps aside
        // would put a half-written or outdated skill's programs on PATH.
        if (it->path().filename().string().starts_with('.')) continue;
        // Kept apart from `ec`, which the loop tests, so one unreadable entry is skipped without
        // ending the walk.
        std::error_code kind_ec;
        if (it->is_directory(kind_ec) && !kind_ec) entries.push_back(it->path());
      }
    }
  }
  return entries;
}

}  // namespace norvel::runtimes
