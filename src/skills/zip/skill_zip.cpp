/*
 * Handles skill packages in both directions: it finds a package's top folder and skill name,
 * unpacks it, and packs a local skill folder into zip bytes. Unpacking runs through place_entries,
 * which filters the entries and fills a staging folder; the caller then either receives that
 * folder or has it merged into the destination. Packing runs through PackWalk, which recurses over
 * the folder and feeds one ZipWriter that is finished at the end.
 */
#include "skills/zip/skill_zip.hpp"

#include "extraction/placement.hpp"
#include "common/fs_utils.hpp"
#include "common/utf8.hpp"
#include "platform/paths.hpp"
#include "skills/zip/detail/entry_paths.hpp"
#include "skills/zip/detail/files.hpp"
#include "skills/zip/detail/reader.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <set>
#include <system_error>
#include <vector>

namespace norvel::zip {

namespace fs = std::filesystem;
using skills::AppResult;
using skills::generic_error;

namespace {

// Empty pieces are dropped, so "a//b/" gives "a" and "b", and a folder entry "a/" counts as one
// piece, not as something nested.
std::vector<std::string_view> split_dropping_empty(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    auto const slash = text.find('/');
    auto const piece = text.substr(0, slash);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string_view::npos) return pieces;
    text.remove_prefix(slash + 1);
  }
}

AppError entry_open_error(Error const& e) { return generic_error(fmt::format("读取 zip 条目失败: {}", e.message)); }

Result<void> refuse_encrypted(detail::EntryHeader const& header) {
  if (header.encrypted) return fail("entry {} is encrypted and no password is given", header.name);
  return ok();
}

// The first trimmed line that begins with "name:"; lines end at "\n", with a "\r" before it
// belonging to the end.
std::optional<std::string> first_name_line(std::string_view text) {
  while (!text.empty()) {
    auto const end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The "\r" is dropped only when a "\n" was found, as it is part of the line end only then.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = common::trim_unicode(line);
    // 5 is the length of "name:". "name: demo" gives "demo", while a bare "name:" gives an empty
    // string, which is not the same as finding no line.
    if (line.starts_with("name:")) return std::string(common::trim_unicode(line.substr(5)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

// Names the one top folder of an archive. "demo/SKILL.md" and "demo/a.txt" give "demo"; a lone
// "SKILL.md" also has a single first piece, but nothing lies below it, so the result is empty.
std::optional<std::string> zip_top_level_entries(ZipArchive const& archive) {
  auto reader = detail::Reader::open(archive);
  if (!reader) return std::nullopt;
  std::set<std::string> firsts;
  bool nested = false;
  while (true) {
    auto header = reader->next();
    if (!header) continue;  // a header that cannot be read is passed over
    if (!*header) break;
    std::string const name = platform::zip_entry_name_to_posix((*header)->name);
    auto const pieces = split_dropping_empty(name);
    if (pieces.empty()) continue;
    firsts.emplace(pieces.front());
    if (pieces.size() >= 2) nested = true;
  }
  if (firsts.size() == 1 && nested) return *firsts.begin();
  return std::nullopt;
}

// Takes the first SKILL.md in archive order, at whatever depth, and reads only that one. Unlike
// the search for the top folder, an unreadable header met before it ends the search with an error.
AppResult<std::string> find_skill_name_in_zip(ZipArchive const& archive) {
  auto reader = detail::Reader::open(archive);
  if (!reader) return entry_open_error(reader.error());
  while (true) {
    auto header = reader->next();
    if (!header) return entry_open_error(header.error());
    if (!*header) break;
    // The refusal covers every entry met on the way, not just SKILL.md, so an encrypted file
    // listed earlier already fails the search.
    if (auto refused = refuse_encrypted(**header); !refused) return entry_open_error(refused.error());
    std::string const entry_name = platform::zip_entry_name_to_posix((*header)->name);
    auto const pieces = split_dropping_empty(entry_name);
    if (pieces.empty() || pieces.back() != "SKILL.md") continue;

    auto text = reader->read_all();
    if (!text) return generic_error(fmt::format("读取 SKILL.md 失败: {}", text.error().message));
    if (!common::is_valid_utf8(*text)) return generic_error("读取 SKILL.md 失败: stream did not contain valid UTF-8");
    if (auto name = first_name_line(*text)) return std::move(*name);
    return generic_error("SKILL.md 中缺少 name 字段");
  }
  return generic_error("zip 中未找到 SKILL.md，无法确定 Skill 名称");
}

namespace {

// The skill extraction's wording of a refused entry.
AppError skill_refusal(extraction::Refusal const& r, bool folder) {
  using K = extraction::Refusal::Kind;
  // A damaged entry gets the same wording as one that cannot be opened; kinds without a case here
  // use the shared refusal text.
  switch (r.kind) {
    case K::damaged: return entry_open_error(fail(r.detail));
    case K::create:
      if (r.parent) return generic_error(fmt::format("创建父目录失败: {}", r.detail));
      return generic_error((folder ? "创建目录失败: " : "创建文件失败: ") + r.detail);
    case K::write: return generic_error(fmt::format("写入文件失败: {}", r.detail));
    default: return generic_error(extraction::refusal_text_zh(r));
  }
}

// Every entry that lands inside `within` (joined under `target`) is placed below `staging` at its
// path relative to `within`; entries that would land elsewhere are left out silently. With
// `existing`, the entries are later merged into that folder, and one that would meet a link
// there is left out too.
AppResult<void> place_entries(ZipArchive const& zip, fs::path const& target, fs::path const& within,
                              fs::path const& staging, std::optional<fs::path> const& existing,
                              extraction::Limits const& limits) {
  auto reader = detail::Reader::open(zip);
  if (!reader) return entry_open_error(reader.error());
  // The archive's own size goes in with the limits.
  auto placement = extraction::Placement::open(staging, limits, zip.size(), existing);
  if (!placement) return generic_error(fmt::format("创建目录失败: {}", placement.error().message));
  // The containment test below expects a lexically normal folder.
  fs::path const base = platform::normalize_lexically(within);
  while (true) {
    auto header = reader->next();
    if (!header) return entry_open_error(header.error());
    if (!*header) break;
    detail::EntryHeader const& entry = **header;
    // Entries are counted before they are filtered, so those left out below still count.
    if (auto counted = placement->count_entry(entry.name); !counted) return skill_refusal(counted.error(), false);
    if (auto refused = refuse_encrypted(entry); !refused) return entry_open_error(refused.error());

    // The lexical containment test; nothing on disk is consulted, the staging folder being new.
    auto const path = detail::join_lexically(target, entry.name);
    // With target "/s" and within "/s/demo", "demo/docs/a.md" lands at "/s/demo/docs/a.md" and is
    // kept as "docs/a.md", while "other/b.md" lands beside the folder and is dropped.
    if (!path || !detail::lies_within_lexically(*path, base)) continue;
    auto const rel = extraction::plain_path(path->lexically_relative(base).generic_string());
    if (!rel) continue;
    bool const folder = detail::is_directory_name(entry.name);
    extraction::Placed<> placed;
    if (folder) {
      placed = placement->folder(entry.name, *rel);
    } else if (entry.link_target) {
      placed = placement->file_content(entry.name, *rel, *entry.link_target);
    } else {
      placed = placement->file(entry.name, *rel, 0644, reader->handle(), reader->header());
    }
    if (!placed) {
      if (placed.error().kind == extraction::Refusal::Kind::outside) continue;  // left out, like any entry outside
      return skill_refusal(placed.error(), folder);
    }
  }
  // Finishing can still refuse links, so it has to succeed before a caller uses or merges the
  // staging folder.
  if (auto links = placement->finish(); !links) return skill_refusal(links.error(), false);
  return {};
}

}  // namespace

// Unpacks without merging: the filled staging folder passes to the caller, who decides what
// becomes of it. No existing folder is given to the placement for that reason.
AppResult<extraction::Staging> stage_skill_zip(ZipArchive const& archive, fs::path const& target, fs::path const& within,
                                               extraction::Limits const& limits) {
  auto staging = extraction::Staging::beside(within);
  if (!staging) return generic_error(fmt::format("创建目录失败: {}", staging.error().message));
  if (auto placed = place_entries(archive, target, within, staging->path(), std::nullopt, limits); !placed)
    return placed.error();
  return std::move(*staging);
}

// Passing the target as within too keeps every entry that stays inside the target.
AppResult<void> extract_skill_zip(ZipArchive const& archive, fs::path const& target) {
  return extract_skill_zip(archive, target, target);
}

AppResult<void> extract_skill_zip(ZipArchive const& archive, fs::path const& target, fs::path const& within,
                                  extraction::Limits const& limits) {
  auto staging = extraction::Staging::beside(within);
  if (!staging) return generic_error(fmt::format("创建目录失败: {}", staging.error().message));
  std::error_code ec;
  // symlink_status does not follow links, so a link standing at within does not count as a present
  // folder, and neither does a missing path.
  bool const present = fs::is_directory(fs::symlink_status(within, ec));
  auto placed = place_entries(archive, target, within, staging->path(),
                              present ? std::optional<fs::path>(within) : std::nullopt, limits);
  if (!placed) return placed.error();
  // The merge comes last, so an entry refused earlier returns before within is touched.
  if (auto merged = staging->merge_into(within); !merged)
    return generic_error(fmt::format("创建目录失败: {}", merged.error().message));
  return {};
}

namespace {

// The walk keeps the resolved folders it is inside, so a link back to one of them ends there.
struct PackWalk {
  // The writer and the options are held by reference and must outlive the walk.
  ZipWriter& writer;
  ZipEntryOptions const& options;
  // Stays the starting folder through the whole recursion; links are judged against it, not
  // against the subfolder being read.
  fs::path root;
  // Works as a stack, from the starting folder down to the one being read.
  std::vector<fs::path> open_folders;

  AppResult<void> add(fs::path const& folder, std::string const& prefix);
};

// Writes the files of one folder and calls itself for subfolders, extending the prefix: with
// "demo", the file docs/a.md is stored as "demo/docs/a.md". Only files get entries, so an empty
// folder leaves nothing in the archive.
AppResult<void> PackWalk::add(fs::path const& folder, std::string const& prefix) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return generic_error(fmt::format("读取目录失败: {}", os_error(ec).message));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path const item = it->path();
    std::string const name = prefix + "/" + common::lossy_utf8(item.filename().string());

    // A link that leads out of the skill folder is not packed: its target is not the skill's
    // to publish.
    std::error_code link_ec;
    bool const is_link = it->is_symlink(link_ec);
    if (is_link && !platform::is_within(item, root)) {
      spdlog::warn("[Skills] 打包时跳过指向 skill 目录外的链接: {}", item.string());
      continue;
    }
    std::error_code type_ec;
    // is_directory follows links, so a link to a folder inside the skill is walked like a real one
    // and stored under the link's name.
    if (fs::is_directory(item, type_ec)) {
      fs::path const resolved = fs::weakly_canonical(item, type_ec);
      bool cycle = false;
      // Only folders still open are compared: a link at demo/a/loop back to demo is skipped, but a
      // link to a sibling folder already finished is packed again. When the path could not be
      // resolved, nothing matches.
      for (auto const& open : open_folders) cycle = cycle || (!type_ec && open == resolved);
      if (cycle) continue;
      open_folders.push_back(resolved);
      auto added = add(item, name);
      // Popped before the result is checked, so the stack stays balanced on the error path too.
      open_folders.pop_back();
      if (!added) return added;
      continue;
    }
    // The whole file is read first because begin_file takes its size up front.
    auto bytes = common::read_file_bytes(item);
    if (!bytes) return generic_error(fmt::format("读取文件失败: {}", bytes.error().message));
    auto begun = writer.begin_file(name, bytes->size(), options);
    if (begun) begun = writer.write(*bytes);
    if (!begun) return generic_error(fmt::format("zip 写入失败: {}", begun.error().message));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
  // complete; only this check tells the two apart.
  if (ec) return generic_error(fmt::format("读取目录项失败: {}", os_error(ec).message));
  return {};
}

}  // namespace

AppResult<void> add_dir_to_zip(ZipWriter& writer, fs::path const& folder, std::string const& prefix,
                               ZipEntryOptions const& options) {
  std::error_code ec;
  // Seeding the stack with the resolved starting folder lets a link back to the very top be
  // recognised.
  PackWalk walk{writer, options, folder, {fs::weakly_canonical(folder, ec)}};
  return walk.add(folder, prefix);
}

AppResult<std::string> zip_skill_folder(fs::path const& folder, std::string const& prefix) {
  ZipEntryOptions options;
  // The time is taken once, so all entries of the archive carry the same one.
  options.modified = std::chrono::system_clock::now();
  auto writer = ZipWriter::start(options);
  if (!writer) return generic_error(fmt::format("zip 写入失败: {}", writer.error().message));
  if (auto added = add_dir_to_zip(*writer, folder, prefix, options); !added) return added.error();
  // The archive's bytes exist only after finishing, which has to follow the last entry.
  auto bytes = writer->finish();
  if (!bytes) return generic_error(fmt::format("zip 收尾失败: {}", bytes.error().message));
  return std::move(*bytes);
}

}  // namespace norvel::zip
