/*
 * Places archive entries one by one below a target folder and refuses what would leave it, pass
 * through a link, repeat a name or exceed a limit. The placing methods have claim check a name
 * against the map of names placed so far, make the node through the platform folder, then record
 * it in that map, which later claims, hard links and link walks read. The byte and entry counters
 * in State run on across entries, so one Placement serves one archive. Entries go in archive
 * order, with finish after the last, because a later entry can change where an earlier link leads.
 */
#include "extraction/placement.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace norvel::extraction {

namespace fs = std::filesystem;
using platform::NodeKind;

std::string limit_text_en(LimitKind kind, Limits const& limits) {
  switch (kind) {
    case LimitKind::entry_bytes: return fmt::format("the size limit of {} bytes per entry", limits.max_entry_bytes);
    case LimitKind::total_bytes: return fmt::format("the total size limit of {} bytes", limits.max_total_bytes);
    case LimitKind::entries: return fmt::format("the limit of {} entries", limits.max_entries);
    case LimitKind::ratio: return fmt::format("the compression ratio limit of {}:1", limits.max_ratio);
    case LimitKind::text_bytes: return fmt::format("the size limit of {} bytes for a text entry", limits.max_text_bytes);
  }
  // Reached only by a value outside the enum; with no default case, a compiler can warn when a new
  // kind has no text.
  return "a limit";
}

std::string limit_text_zh(LimitKind kind, Limits const& limits) {
  switch (kind) {
    case LimitKind::entry_bytes: return fmt::format("单个条目大小上限 {} 字节", limits.max_entry_bytes);
    case LimitKind::total_bytes: return fmt::format("解压总大小上限 {} 字节", limits.max_total_bytes);
    case LimitKind::entries: return fmt::format("条目数上限 {}", limits.max_entries);
    case LimitKind::ratio: return fmt::format("压缩比上限 {}:1", limits.max_ratio);
    case LimitKind::text_bytes: return fmt::format("文本条目大小上限 {} 字节", limits.max_text_bytes);
  }
  return "上限";
}

std::string refusal_text_en(Refusal const& r) {
  using K = Refusal::Kind;
  switch (r.kind) {
    case K::outside: return fmt::format("archive entry {} would leave the target folder", r.entry);
    case K::through_link: return fmt::format("archive entry {} would be written through a symlink", r.entry);
    case K::special: return fmt::format("archive entry {} is not a file, folder or link", r.entry);
    case K::bad_name: return fmt::format("archive entry {} has an empty or \".\" name", r.entry);
    case K::duplicate: return fmt::format("archive entry {} appears more than once", r.entry);
    case K::limit:
      return fmt::format("archive entry {} exceeds {}", r.entry, r.detail);
    case K::damaged: return fmt::format("archive entry {} is damaged: {}", r.entry, r.detail);
    case K::create: return fmt::format("archive entry {} cannot be created: {}", r.entry, r.detail);
    case K::write: return fmt::format("archive entry {} cannot be written: {}", r.entry, r.detail);
  }
  return r.entry;
}

std::string refusal_text_zh(Refusal const& r) {
  using K = Refusal::Kind;
  switch (r.kind) {
    case K::outside: return fmt::format("条目越出目标目录: {}", r.entry);
    case K::through_link: return fmt::format("条目需经由符号链接写入: {}", r.entry);
    case K::special: return fmt::format("条目不是文件、目录或链接: {}", r.entry);
    case K::bad_name: return fmt::format("条目名称为空或为 \".\": {}", r.entry);
    case K::duplicate: return fmt::format("条目重复: {}", r.entry);
    case K::limit:
      // `detail` holds the English wording for a limit, so the Chinese form has its own field,
      // filled by State::over.
      return fmt::format("条目 {} 超出{}", r.entry, r.limit_zh);
    case K::damaged: return fmt::format("条目 {} 已损坏: {}", r.entry, r.detail);
    case K::create: return fmt::format("创建条目 {} 失败: {}", r.entry, r.detail);
    case K::write: return fmt::format("写入条目 {} 失败: {}", r.entry, r.detail);
  }
  return r.entry;
}

namespace {

// Drops empty pieces, so "a//b/" gives a and b, and an empty path gives no pieces.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    auto piece = path.substr(start, slash - start);
    if (!piece.empty()) out.emplace_back(piece);
    start = slash + 1;
  }
  return out;
}

std::string join(std::vector<std::string> const& pieces) {
  std::string out;
  for (auto const& p : pieces) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// A top-level name gives an empty string, which stands for the target folder itself and ends the
// walk up in claim.
std::string parent_of(std::string const& rel) {
  auto const slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// libarchive returns null when no error text is set, and a std::string must not be built from
// null.
std::string reader_text(::archive* a) {
  char const* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

constexpr int kMaxLinkHops = 40;  // the kernel's own limit on links in one lookup

}  // namespace

// Gives one spelling per path: "./a//b/" becomes "a/b". The placing methods look names up exactly
// as given, so duplicates and links are recognised only between paths in this form. Any ".." is
// refused, even in "a/../b", which would stay inside. "." and "" give an empty path, which
// folder() accepts as the target itself and the other placing methods refuse as a bad name.
std::optional<std::string> plain_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::nullopt;
  auto pieces = split(path);
  std::erase(pieces, std::string("."));
  if (std::find(pieces.begin(), pieces.end(), "..") != pieces.end()) return std::nullopt;
  return join(pieces);
}

// What one unpacking remembers between entries. Placement::open fills it by position, so a member
// added or moved here must be matched there.
struct Placement::State {
  platform::PlacementFolder folder;
  // Only asked what kind of node it holds under a name; entries are written to `folder`.
  std::optional<platform::PlacementFolder> existing;
  Limits limits;
  std::uint64_t archive_bytes = 0;
  std::uint64_t entries = 0;
  // Bytes of file data counted so far, filled gaps included. Hard links add nothing.
  std::uint64_t total = 0;
  struct Node {
    NodeKind kind;
    std::string entry;  // as stored, for the refusal
    std::string link_target;
  };
  // Keyed by path below the folder, and only for names that had an entry of their own: after "a/b"
  // alone, "a" is no key, so a later folder entry "a" is not a duplicate.
  std::unordered_map<std::string, Node> placed;

  Refusal refuse(Refusal::Kind kind, std::string_view entry, std::string detail = {}) const {
    return Refusal{kind, std::string(entry), std::move(detail), std::nullopt};
  }
  Refusal over(LimitKind kind, std::string_view entry) const {
    return Refusal{Refusal::Kind::limit, std::string(entry), limit_text_en(kind, limits), kind,
                   limit_text_zh(kind, limits)};
  }

  // Whether the path `at` (components below the folder, changed in place to the place reached)
  // followed by `target` stays inside, taking every placed link on the way, and refusing any
  // link met in the folder the entries will be merged into.
  bool resolve_inside(std::vector<std::string>& at, std::string_view target, int& hops) const {
    // An absolute target would leave the folder whatever was placed, and an empty one leads
    // nowhere.
    if (target.empty() || target.front() == '/') return false;
    for (auto const& piece : split(target)) {
      if (piece == ".") continue;
      if (piece == "..") {
        // From folder "a", the target "../c" steps up to the top and then to "c", which is inside;
        // "../../c" meets its second ".." with nothing left to drop and is refused.
        if (at.empty()) return false;
        at.pop_back();
        continue;
      }
      at.push_back(piece);
      std::string const here = join(at);
      auto const found = placed.find(here);
      if (found != placed.end()) {
        if (found->second.kind != NodeKind::link) continue;
        // `hops` is shared by the whole recursion, so links that point at each other end at the
        // 41st hop instead of recursing forever.
        if (++hops > kMaxLinkHops) return false;
        // A link's target counts from the folder that holds the link, so its own name goes first.
        // With "lib/cur" pointing to "v1", `at` falls back to "lib", becomes "lib/v1", and the
        // remaining pieces continue from there.
        at.pop_back();
        if (!resolve_inside(at, found->second.link_target, hops)) return false;
      } else if (existing && existing->kind_of(here) == NodeKind::link) {
        return false;
      }
    }
    return true;
  }

  // A new name: not placed before, not reached through a link, and, when the entries will be
  // merged into an existing folder, meeting nothing there that the merge could not take.
  Placed<> claim(std::string_view entry, std::string const& rel, NodeKind placing) const {
    // This check changes nothing; the name is taken only when the caller adds it to `placed` after
    // making the node.
    if (placed.contains(rel)) return refuse(Refusal::Kind::duplicate, entry);
    std::string const parent = parent_of(rel);
    // Looks at each folder above the name, for "a/b/c" first "a/b" and then "a". Only a link
    // refuses here; a placed file in that position is left to the call that makes the node.
    for (std::string at = parent; !at.empty(); at = parent_of(at)) {
      auto const found = placed.find(at);
      if (found != placed.end() && found->second.kind == NodeKind::link) return refuse(Refusal::Kind::through_link, entry);
    }
    if (!existing) return {};
    if (!parent.empty()) {
      switch (existing->kind_of(parent)) {
        case NodeKind::link: return refuse(Refusal::Kind::outside, entry);
        case NodeKind::file:
        case NodeKind::other: {
          // Reported with the system's own error for a path that runs through something other than
          // a folder.
          Refusal r = refuse(Refusal::Kind::create, entry, os_error(ENOTDIR).message);
          r.parent = placing != NodeKind::folder;  // a folder's own making covers its parents
          return r;
        }
        default: break;
      }
    }
    auto const here = existing->kind_of(rel);
    if (placing == NodeKind::folder) {
      if (here == NodeKind::link) return refuse(Refusal::Kind::outside, entry);
      if (here == NodeKind::file || here == NodeKind::other)
        return refuse(Refusal::Kind::create, entry, os_error(EEXIST).message);
    } else if (here == NodeKind::folder) {
      // For a file or link only an existing folder is in the way; anything else under that name
      // passes.
      return refuse(Refusal::Kind::create, entry, os_error(EISDIR).message);
    }
    return {};
  }

  Refusal os_refusal(Refusal::Kind kind, std::string_view entry, Error const& error) const {
    // ELOOP is how the system reports a link met where none may be followed, so it gets the
    // refusal that names the link rather than a general failure.
    if (error.code == ELOOP) return refuse(Refusal::Kind::through_link, entry);
    return refuse(kind, entry, error.message);
  }

  // `entry_bytes` is the entry's size including the new piece, `more` the new piece alone. Callers
  // count before they write, so the piece that breaks a limit never reaches the file. Reaching the
  // entry or total limit exactly is allowed.
  Placed<> count_bytes(std::string_view entry, std::uint64_t entry_bytes, std::uint64_t more) {
    if (entry_bytes > limits.max_entry_bytes) return over(LimitKind::entry_bytes, entry);
    total += more;
    if (total > limits.max_total_bytes) return over(LimitKind::total_bytes, entry);
    // The ratio is a whole-number division and refuses on reaching the limit. With the default
    // limits, a 1 MiB archive is refused at 200 MiB written, while one byte less gives 199 and
    // passes. A 1 KiB archive that yields 10 MiB also passes, being under the 64 MiB floor. The
    // max keeps an archive size of 0 from dividing by zero.
    if (total > limits.ratio_floor_bytes && total / std::max<std::uint64_t>(archive_bytes, 1) >= limits.max_ratio)
      return over(LimitKind::ratio, entry);
    return {};
  }
};

Placement::Placement(std::unique_ptr<State> state) : state_(std::move(state)) {}
Placement::Placement(Placement&&) noexcept = default;
Placement& Placement::operator=(Placement&&) noexcept = default;
// Defined here because deleting State needs its full definition, which only this source has.
Placement::~Placement() = default;

Result<Placement> Placement::open(fs::path const& folder, Limits const& limits, std::uint64_t archive_bytes,
                                  std::optional<fs::path> const& existing) {
  auto opened = platform::PlacementFolder::open(folder);
  if (!opened) return opened.error();
  auto state = std::make_unique<State>(State{std::move(*opened), std::nullopt, limits, archive_bytes, 0, 0, {}});
  if (existing) {
    auto other = platform::PlacementFolder::open(*existing);
    if (!other) return other.error();
    state->existing = std::move(*other);
  }
  return Placement(std::move(state));
}

// The placing methods do not count entries, so the caller does it once for each entry read. With a
// limit of 500,000, that many pass and the next is refused.
Placed<> Placement::count_entry(std::string_view entry) {
  if (++state_->entries > state_->limits.max_entries) return state_->over(LimitKind::entries, entry);
  return {};
}

Placed<> Placement::folder(std::string_view entry, std::string const& rel) {
  // The target folder itself: it is already open, so there is nothing to make or record, and it
  // may appear repeatedly.
  if (rel.empty()) return {};
  if (auto claimed = state_->claim(entry, rel, NodeKind::folder); !claimed) return claimed;
  if (auto made = state_->folder.make_folders(rel); !made)
    return state_->os_refusal(Refusal::Kind::create, entry, made.error());
  state_->placed.emplace(rel, State::Node{NodeKind::folder, std::string(entry), {}});
  return {};
}

Placed<> Placement::file(std::string_view entry, std::string const& rel, unsigned mode, ::archive* reader,
                         ::archive_entry* header, std::optional<std::int64_t> modified) {
  if (rel.empty()) return state_->refuse(Refusal::Kind::bad_name, entry);
  if (auto claimed = state_->claim(entry, rel, NodeKind::file); !claimed) return claimed;
  // The mask keeps the permission bits and drops setuid, setgid and sticky.
  auto file = state_->folder.create_file(rel, mode & 0777);
  if (!file) return state_->os_refusal(Refusal::Kind::create, entry, file.error());
  state_->placed.emplace(rel, State::Node{NodeKind::file, std::string(entry), {}});

  std::uint64_t written = 0;
  // The length is given because a view built from the literal alone would stop at the first NUL
  // and be empty; the gap loop would then never advance.
  static constexpr std::string_view zeros("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);
  while (true) {
    void const* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int const r = archive_read_data_block(reader, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // The zip reader reports a CRC or size mismatch as a warning on the last block.
    if (r != ARCHIVE_OK) return state_->refuse(Refusal::Kind::damaged, entry, reader_text(reader));
    // A sparse entry skips ahead; the gap is zeros and counts like data.
    auto const at = static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0));
    // With 100 bytes written and a block at offset 140, this writes 16, 16 and 8 zeros. Each piece
    // is counted first, so a huge offset ends at a limit instead of filling the disk.
    while (written < at) {
      auto const gap = std::min<std::uint64_t>(at - written, zeros.size());
      if (auto counted = state_->count_bytes(entry, written + gap, gap); !counted) return counted;
      if (auto w = file->write(zeros.substr(0, gap)); !w) return state_->refuse(Refusal::Kind::write, entry, w.error().message);
      written += gap;
    }
    if (auto counted = state_->count_bytes(entry, written + size, size); !counted) return counted;
    if (auto w = file->write(std::string_view(static_cast<char const*>(block), size)); !w)
      return state_->refuse(Refusal::Kind::write, entry, w.error().message);
    written += size;
  }
  // The declared size is only compared with what arrived, never used to limit or reserve anything.
  // Formats that do not announce a size leave it unset, and the check is skipped.
  if (archive_entry_size_is_set(header) != 0 && static_cast<std::uint64_t>(archive_entry_size(header)) != written) {
    return state_->refuse(Refusal::Kind::damaged, entry,
                          fmt::format("the entry declares {} bytes and holds {}", archive_entry_size(header), written));
  }
  // Set after the last write, since writing would move the time again.
  if (modified) {
    if (auto set = file->set_modified(*modified); !set) return state_->refuse(Refusal::Kind::write, entry, set.error().message);
  }
  // Closed explicitly because a delayed write error may only appear here.
  if (auto closed = file->close(); !closed) return state_->refuse(Refusal::Kind::write, entry, closed.error().message);
  return {};
}

Placed<> Placement::file_content(std::string_view entry, std::string const& rel, std::string_view content) {
  if (rel.empty()) return state_->refuse(Refusal::Kind::bad_name, entry);
  if (auto claimed = state_->claim(entry, rel, NodeKind::file); !claimed) return claimed;
  // Counted before the file is created, so content over a limit leaves no file behind.
  if (auto counted = state_->count_bytes(entry, content.size(), content.size()); !counted) return counted;
  auto file = state_->folder.create_file(rel, 0644);
  if (!file) return state_->os_refusal(Refusal::Kind::create, entry, file.error());
  state_->placed.emplace(rel, State::Node{NodeKind::file, std::string(entry), {}});
  auto written = file->write(content);
  // One result carries either failure; after a failed write the close is not tried.
  if (written) written = file->close();
  if (!written) return state_->refuse(Refusal::Kind::write, entry, written.error().message);
  return {};
}

Placed<> Placement::symlink(std::string_view entry, std::string const& rel, std::string const& target) {
  if (rel.empty()) return state_->refuse(Refusal::Kind::bad_name, entry);
  if (auto claimed = state_->claim(entry, rel, NodeKind::link); !claimed) return claimed;
  // The walk starts in the link's own folder: for "bin/tool" pointing to "../lib/x" it goes from
  // "bin" to the top and on to "lib/x". It runs before the link is made, so a refused link is
  // never created.
  auto at = split(parent_of(rel));
  int hops = 0;
  if (!state_->resolve_inside(at, target, hops)) return state_->refuse(Refusal::Kind::outside, entry);
  if (auto made = state_->folder.make_symlink(rel, target); !made)
    return state_->os_refusal(Refusal::Kind::create, entry, made.error());
  state_->placed.emplace(rel, State::Node{NodeKind::link, std::string(entry), target});
  return {};
}

Placed<> Placement::hardlink(std::string_view entry, std::string const& rel, std::string const& source) {
  if (rel.empty()) return state_->refuse(Refusal::Kind::bad_name, entry);
  // The source must be a file this Placement has already placed, spelled as its key, so it has to
  // come earlier in the archive. This keeps a hard link from reaching a file that was there before
  // or lies elsewhere.
  auto const found = state_->placed.find(source);
  if (found == state_->placed.end() || found->second.kind != NodeKind::file)
    return state_->refuse(Refusal::Kind::outside, entry);
  if (auto claimed = state_->claim(entry, rel, NodeKind::file); !claimed) return claimed;
  if (auto made = state_->folder.make_hardlink(rel, source); !made)
    return state_->os_refusal(Refusal::Kind::create, entry, made.error());
  // Recorded as a plain file, so a further hard link may name this one as its source.
  state_->placed.emplace(rel, State::Node{NodeKind::file, std::string(entry), {}});
  return {};
}

// Walks every link again now that all names are known. Suppose "p" points to "d/e/../../x" while
// "d/e" is not yet placed: it resolves to "x" and passes. If "d/e" then arrives as a link to "..",
// which is itself inside, the walk for "p" is already at the top when it meets its first "..", and
// is refused. The map has no fixed order, so with several such links any of them may be the one
// reported.
Placed<> Placement::finish() {
  for (auto const& [rel, node] : state_->placed) {
    if (node.kind != NodeKind::link) continue;
    auto at = split(parent_of(rel));
    int hops = 0;
    if (!state_->resolve_inside(at, node.link_target, hops)) return state_->refuse(Refusal::Kind::outside, node.entry);
  }
  return {};
}

// Works on the reader alone: it claims no name and adds nothing to the running totals, so only the
// text limit applies.
Placed<std::string> Placement::read_text(std::string_view entry, ::archive* reader, Limits const& limits) {
  std::string out;
  while (true) {
    void const* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int const r = archive_read_data_block(reader, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return out;
    if (r != ARCHIVE_OK) return Refusal{Refusal::Kind::damaged, std::string(entry), reader_text(reader), std::nullopt};
    // Checked before appending, so `out` never grows past the limit; a text of exactly that size
    // is accepted.
    if (out.size() + size > limits.max_text_bytes)
      return Refusal{Refusal::Kind::limit, std::string(entry), limit_text_en(LimitKind::text_bytes, limits),
                     LimitKind::text_bytes, limit_text_zh(LimitKind::text_bytes, limits)};
    out.append(static_cast<char const*>(block), size);
  }
}

}  // namespace norvel::extraction
