/*
 * Maps the configuration folder to typed records and back: paths come from common::config_dir(),
 * JSON text is parsed into records, and records are printed through an ordered JSON value. A
 * stored change goes through update_mcp_store, which loads a fresh copy, lets a callback edit it
 * and saves it under one mutex. save_mcp_store takes no lock itself, so a load and save paired by
 * hand is not serialised with those updates. The get, upsert and remove helpers touch only the
 * store in memory.
 */
#include "mcp/store.hpp"

#include "common/config.hpp"
#include "common/fs_utils.hpp"
#include "common/json_binding.hpp"
#include "common/json_writer.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <mutex>
#include <system_error>

namespace norvel::mcp {
namespace fs = std::filesystem;
using common::McpConfig;
using common::McpStore;

namespace {

// Built on first use, which the language makes thread-safe. It orders writers within this process
// only.
std::mutex& store_write_mutex() {
  static std::mutex m;
  return m;
}

// The root locale keeps the result independent of the user's language; Turkish rules, for one,
// would turn "I" into a dotless i and break the comparisons with plain ASCII names.
std::string unicode_lower(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The length test comes first because the subtraction would wrap for a text shorter than the
// suffix. "npx.cmd" is cut to 7 - 4 = 3 characters, "npx".
bool strip_suffix(std::string& text, std::string_view suffix) {
  if (text.size() < suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  text.resize(text.size() - suffix.size());
  return true;
}

}  // namespace

std::optional<fs::path> mcp_config_path() {
  auto dir = common::config_dir();
  if (!dir) return std::nullopt;
  return *dir / "mcp_config.json";
}

std::optional<fs::path> mcp_server_dir(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // The explicit length 4 keeps the NUL in the set; built from the literal alone, the view would
  // end before it.
  if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return std::nullopt;
  // A line feed or another control character would give the folder a name no listing shows
  // plainly.
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return std::nullopt;
  auto dir = common::config_dir();
  if (!dir) return std::nullopt;
  return *dir / "mcps" / std::string(name);
}

std::optional<fs::path> stderr_log_path(std::optional<fs::path> const& server_dir) {
  if (!server_dir) return std::nullopt;
  return *server_dir / "runtime" / "stderr.log";
}

McpStore load_mcp_store() {
  auto path = mcp_config_path();
  if (!path) return {};
  std::error_code ec;
  // With an error code this does not throw, and a failed query also gives false, hence an empty
  // store.
  if (!fs::exists(*path, ec)) return {};
  auto text = common::read_utf8_file(*path);
  if (!text) return {};
  auto store = common::read_json_text<McpStore>(*text);
  if (!store) return {};
  return std::move(*store);
}

Result<void> save_mcp_store(McpStore const& store) {
  auto dir = common::config_dir();
  if (!dir) return fail(std::string("Cannot determine config dir"));
  std::error_code ec;
  (void)fs::status(*dir, ec);
  // Any status error leads here, a missing folder included.
  if (ec) {
    if (auto made = common::create_private_dirs(*dir); !made) return made.error();
  }
  auto path = mcp_config_path();
  if (!path) return fail(std::string("Cannot determine config file path"));
  std::string buffer;
  buffer.reserve(128);
  buffer += common::to_pretty_text(common::OrderedJson(store));
  return common::replace_store_file(*path, buffer, &common::check_json_text<McpStore>);
}

Result<void> update_mcp_store(std::function<bool(McpStore&)> const& change) {
  // Held across the read, the callback and the write. The mutex is not recursive, so `change` must
  // not call update_mcp_store or set_mcp_auto_start.
  std::lock_guard lock(store_write_mutex());
  McpStore store = load_mcp_store();
  // Edits made by a callback that returns false are dropped with the local copy, and the call
  // still succeeds.
  if (!change(store)) return ok();
  return save_mcp_store(store);
}

std::optional<McpConfig> mcp_store_get(McpStore const& store, std::string_view name) {
  auto it = store.mcps.find(std::string(name));
  if (it == store.mcps.end()) return std::nullopt;
  return it->second;
}

void mcp_store_upsert(McpStore& store, McpConfig config) {
  // Copied before the call below, which moves the configuration the name belongs to.
  auto key = config.name;
  store.mcps.insert_or_assign(std::move(key), std::move(config));
}

std::optional<McpConfig> mcp_store_remove(McpStore& store, std::string_view name) {
  auto it = store.mcps.find(std::string(name));
  if (it == store.mcps.end()) return std::nullopt;
  // Taken out before the erase, which destroys the element and invalidates the iterator.
  McpConfig removed = std::move(it->second);
  store.mcps.erase(it);
  return removed;
}

// An unknown name gives false and a flag already at the wanted value gives true, both without a
// write. A failed save gives the error, even though the name was found.
Result<bool> set_mcp_auto_start(std::string_view name, bool auto_start) {
  bool found = false;
  auto saved = update_mcp_store([&](McpStore& store) {
    auto it = store.mcps.find(std::string(name));
    if (it == store.mcps.end()) return false;
    found = true;
    if (it->second.auto_start == auto_start) return false;
    it->second.auto_start = auto_start;
    return true;
  });
  if (!saved) return saved.error();
  return found;
}

Result<common::McpManifest> read_mcp_manifest(fs::path const& server_dir) {
  auto text = common::read_utf8_file(server_dir / "mcp.json");
  if (!text) return text.error();
  auto manifest = common::read_json_text<common::McpManifest>(*text);
  if (!manifest) return fail_os("parse mcp.json: " + manifest.error().message, EINVAL);
  return std::move(*manifest);
}

Result<void> write_status_json(fs::path const& server_dir, common::McpRuntimeStatus const& status) {
  if (auto made = common::create_private_dirs(server_dir / "runtime"); !made) return made.error();
  std::string buffer;
  buffer.reserve(128);
  buffer += common::to_pretty_text(common::OrderedJson(status));
  return common::write_file_atomic(server_dir / "runtime" / "status.json", buffer);
}

// A rejected name, an unreadable file and a malformed one all give "not_required"; only a parsed
// status can say "installed" or "failed".
std::string read_runtime_status(std::string_view name) {
  auto dir = mcp_server_dir(name);
  if (!dir) return "not_required";
  auto text = common::read_utf8_file(*dir / "runtime" / "status.json");
  if (!text) return "not_required";
  auto status = common::read_json_text<common::McpRuntimeStatus>(*text);
  if (!status) return "not_required";
  return status->ok ? "installed" : "failed";
}

// Lowercasing comes first so that the suffix and name tests match any case: "C:\Tools\NPX.CMD"
// becomes "npx.cmd" after the path cut, then "npx". ".cmd" endings go before ".exe" ones, so
// "python.exe.cmd" gives "python". Names must match whole: "python3.11" gives "command".
std::string launch_type_of(common::McpLaunch const& launch) {
  std::string name = unicode_lower(launch.command);
  if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name.erase(0, cut + 1);
  while (strip_suffix(name, ".cmd")) {
  }
  while (strip_suffix(name, ".exe")) {
  }
  if (name == "npx" || name == "uvx" || name == "node") return name;
  if (name == "python" || name == "python3" || name == "py" || name == "uv") return "python";
  return "command";
}

std::string launch_identifier(common::McpLaunch const& launch) {
  for (auto const& arg : launch.args)
    if (arg.empty() || arg.front() != '-') return arg;
  return launch.command;
}

}  // namespace norvel::mcp
