/*
 * Reads the manifest of an MCP server package and unpacks such a package into a folder. Each pass
 * over the entries opens its own reader, because a reader only moves forward: extraction uses one
 * to test the file, one to find the shared top folder and one to place the entries. Entries go
 * into a staging folder first and reach the target in a final merge. Looking for the manifest or
 * the top folder skips unreadable headers, whereas extraction stops at the first one.
 */
#include "skills/zip/mcp_zip.hpp"

#include "extraction/placement.hpp"
#include "extraction/staging.hpp"
#include "common/json_binding.hpp"
#include "common/utf8.hpp"
#include "platform/paths.hpp"
#include "skills/zip/detail/entry_paths.hpp"
#include "skills/zip/detail/files.hpp"
#include "skills/zip/detail/reader.hpp"

#include <optional>
#include <vector>

namespace norvel::zip {

namespace fs = std::filesystem;

namespace {

// Empty pieces count, so depth can be told from the number of pieces: "pkg/" gives "pkg" and "",
// and "/mcp.json" gives "" and "mcp.json". Even an empty text gives one piece, so front() and
// back() are always valid on the result.
std::vector<std::string_view> split_keeping_empty(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    auto const slash = text.find('/');
    pieces.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return pieces;
    text.remove_prefix(slash + 1);
  }
}

Result<detail::Reader> open_package(extraction::ArchiveInput const& package) {
  auto reader = detail::Reader::open(package);
  if (!reader) return fail("无效的 zip 文件: {}", reader.error().message);
  return reader;
}

// The top folder every entry shares, as "name/", or nothing as soon as one entry shows there
// is none (a file at the top, or a second top folder).
std::optional<std::string> shared_root(extraction::ArchiveInput const& package) {
  auto reader = detail::Reader::open(package);
  if (!reader) return std::nullopt;
  std::optional<std::string> root;
  while (true) {
    auto header = reader->next();
    // Skipping is bounded, because the reader stops giving errors after a run of bad headers.
    if (!header) continue;
    if (!*header) return root;
    std::string const& name = (*header)->name;
    auto const pieces = split_keeping_empty(name);
    // "pkg/" and "pkg/a.txt" both propose "pkg/" and agree. A later "docs/b.txt" proposes "docs/"
    // and ends the search with nothing.
    if (pieces.size() >= 2) {
      std::string candidate = std::string(pieces.front()) + "/";
      if (!root) {
        root = std::move(candidate);
      } else if (*root != candidate) {
        return std::nullopt;
      }
    } else if (name.empty() || name.back() != '\\') {
      // A single piece is a file at the top, unless it ends in a backslash; such a folder name
      // neither sets nor disproves the root.
      return std::nullopt;
    }
  }
}

}  // namespace

Result<common::McpManifest> read_mcp_manifest_from_zip(extraction::ArchiveInput const& package) {
  auto reader = open_package(package);
  if (!reader) return reader.error();
  while (true) {
    auto header = reader->next();
    if (!header) continue;
    if (!*header) return fail("zip 中未找到 mcp.json");
    auto const pieces = split_keeping_empty((*header)->name);
    // One piece is the top level and two are one folder deep, so "pkg/mcp.json" matches and
    // "a/b/mcp.json" is passed over.
    if (pieces.size() > 2 || pieces.back() != "mcp.json") continue;

    if ((*header)->encrypted) return fail("读取 mcp.json 失败: entry {} is encrypted", (*header)->name);
    auto text = reader->read_all();
    if (!text) return fail("读取 mcp.json 失败: {}", text.error().message);
    if (!common::is_valid_utf8(*text)) return fail("读取 mcp.json 失败: stream did not contain valid UTF-8");
    auto manifest = common::read_json_text<common::McpManifest>(*text);
    if (!manifest) return fail("mcp.json 格式错误: {}", manifest.error().message);
    return std::move(*manifest);
  }
}

namespace {

// Maps the placement rule's refusals to the messages of package extraction; folder only chooses
// the wording when the entry itself, not its parent, could not be created.
Error package_refusal(extraction::Refusal const& r, bool folder) {
  using K = extraction::Refusal::Kind;
  switch (r.kind) {
    case K::outside: return fail("zip 条目路径越界（疑似 zip slip 攻击）: {}", r.entry);
    case K::damaged: return fail("写入文件失败: {}", r.detail);
    case K::create:
      if (r.parent) return fail("创建父目录失败: {}", r.detail);
      return fail(std::string(folder ? "创建子目录失败: " : "创建文件失败: ") + r.detail);
    case K::write: return fail("写入文件失败: {}", r.detail);
    default: return fail(extraction::refusal_text_zh(r));
  }
}

}  // namespace

Result<void> extract_zip_to_dir(extraction::ArchiveInput const& package, fs::path const& target) {
  // This reader is dropped again at once: it makes a file that is no zip fail before any folder is
  // created.
  if (auto reader = open_package(package); !reader) return reader.error();
  std::optional<std::string> const root = shared_root(package);
  if (auto made = detail::make_dirs(target); !made) return fail("创建目录失败: {}", made.error().message);
  auto staging = extraction::Staging::beside(target);
  if (!staging) return fail("创建目录失败: {}", staging.error().message);
  std::error_code ec;
  // is_empty gives false when it fails, so a target that cannot be examined is treated as filled
  // and handed to the placement.
  bool const filled = !fs::is_empty(target, ec);
  auto placement = extraction::Placement::open(staging->path(), extraction::default_limits, package.size(),
                                            filled ? std::optional<fs::path>(target) : std::nullopt);
  if (!placement) return fail("创建目录失败: {}", placement.error().message);

  auto reader = detail::Reader::open(package);
  if (!reader) return fail("读取 zip 条目失败: {}", reader.error().message);
  while (true) {
    auto header = reader->next();
    if (!header) return fail("读取 zip 条目失败: {}", header.error().message);
    if (!*header) break;
    detail::EntryHeader const& entry = **header;
    // Counting comes before any skipping, so the shared top folder's own entry counts too.
    if (auto counted = placement->count_entry(entry.name); !counted) return package_refusal(counted.error(), false);
    if (entry.encrypted) return fail("读取 zip 条目失败: entry {} is encrypted and no password is given", entry.name);

    std::string_view relative = entry.name;
    // With the root "pkg/", "pkg/a/b" becomes "a/b", and "pkg/" becomes empty and is skipped
    // because the target already exists.
    if (root && relative.starts_with(*root)) relative.remove_prefix(root->size());
    if (relative.empty()) continue;

    auto const path = detail::join_lexically(target, relative);
    if (!path) return fail("zip 条目路径越界（疑似 zip slip 攻击）: {}", entry.name);
    // The path is checked against the target but written below the staging folder, so it is made
    // relative again here.
    auto const rel = extraction::plain_path(path->lexically_relative(platform::normalize_lexically(target)).generic_string());
    if (!rel) return fail("zip 条目路径越界（疑似 zip slip 攻击）: {}", entry.name);
    bool const folder = detail::is_directory_name(entry.name);
    extraction::Placed<> placed;
    if (folder) {
      placed = placement->folder(entry.name, *rel);
    } else if (entry.link_target) {
      placed = placement->file_content(entry.name, *rel, *entry.link_target);
    } else {
      placed = placement->file(entry.name, *rel, 0644, reader->handle(), reader->header());
    }
    if (!placed) return package_refusal(placed.error(), folder);
  }
  // The placement must be finished before the merge, since it can still refuse links and the
  // target must then stay untouched.
  if (auto links = placement->finish(); !links) return package_refusal(links.error(), false);
  if (auto merged = staging->merge_into(target); !merged) return fail("创建目录失败: {}", merged.error().message);
  return ok();
}

}  // namespace norvel::zip
