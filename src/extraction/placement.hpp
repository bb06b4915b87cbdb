// The one rule by which every extractor places archive entries in a fresh folder.
#pragma once

#include "extraction/limits.hpp"
#include "common/result.hpp"
#include "platform/placement_folder.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct archive;
struct archive_entry;

namespace norvel::extraction {

// Why an entry was not placed. Each extractor words it in its own error form.
struct Refusal {
  enum class Kind {
    outside,       // the entry, or a link's target, lies outside the folder
    through_link,  // the entry would be written through a link
    special,       // a device, FIFO or socket
    bad_name,      // an empty or "." name for anything but a folder
    duplicate,     // a second entry of a name already placed
    limit,         // a limit of `Limits` was reached
    damaged,       // the reader's failure: CRC, size or trailer mismatch, truncation
    create,        // the file system refused to create the node
    write,         // the file system refused the data
  };
  Kind kind;
  std::string entry;   // the entry's name as the archive stores it
  std::string detail;  // the reader's or the system's text, or the limit's; may be empty
  std::optional<LimitKind> limit;
  std::string limit_zh = {};  // for `limit`: the limit in Chinese; `detail` holds it in English
  bool parent = false;  // for `create`: the entry's parent folder could not be made
};

template <class T = void>
using Placed = boost::system::result<T, Refusal>;

// An entry path as plain components: "." and empty components dropped. Nothing for a path that
// begins at the root or holds a ".." component; "" for the folder itself.
std::optional<std::string> plain_path(std::string_view path);

// Places entries below `folder`, which the extraction made and nobody else writes. Regular files
// and folders are placed; a symbolic link only when its target, resolved from the link's own
// folder through the links placed before it, stays inside; a hard link only to a file placed
// before it. Nothing is written through a link, set-id bits are dropped, and the first entry of
// a name stands: a later one is refused. Every byte written counts against the limits.
class Placement {
 public:
  // `archive_bytes` is the archive's size, against which the ratio is judged. With `existing`,
  // entries are later merged into that folder: a path that meets a link already there is
  // outside.
  static Result<Placement> open(std::filesystem::path const& folder, Limits const& limits,
                                std::uint64_t archive_bytes,
                                std::optional<std::filesystem::path> const& existing = std::nullopt);

  Placement(Placement&&) noexcept;
  Placement& operator=(Placement&&) noexcept;
  ~Placement();

  // Every entry the archive yields passes here once, whether it is placed or left out.
  Placed<> count_entry(std::string_view entry);

  // `rel` is a plain_path result. "" (the folder itself) is accepted for a folder and refused
  // (bad_name) for anything else.
  Placed<> folder(std::string_view entry, std::string const& rel);
  // The entry's data streamed from the reader positioned on it; a declared size that the data
  // does not match, and any failure or warning of the reader, refuse the entry as damaged.
  Placed<> file(std::string_view entry, std::string const& rel, unsigned mode, ::archive* reader,
                ::archive_entry* header, std::optional<std::int64_t> modified = std::nullopt);
  // A file whose content is already known (a zip link entry becomes a file holding its target).
  Placed<> file_content(std::string_view entry, std::string const& rel, std::string_view content);
  Placed<> symlink(std::string_view entry, std::string const& rel, std::string const& target);
  // `source` is the plain path, below the folder, of the entry linked to.
  Placed<> hardlink(std::string_view entry, std::string const& rel, std::string const& source);

  // Checks every placed link again against the whole tree, since a later entry can change where
  // an earlier link leads. Call after the last entry, before the folder is put in place.
  Placed<> finish();

  // Reads the entry the reader is positioned on whole into memory, within the text limit.
  static Placed<std::string> read_text(std::string_view entry, ::archive* reader, Limits const& limits);

 private:
  struct State;
  explicit Placement(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The limits' wording and the entry, in English ("Archive entry {}: ...") and in Chinese.
std::string refusal_text_en(Refusal const& refusal);
std::string refusal_text_zh(Refusal const& refusal);

}  // namespace norvel::extraction
