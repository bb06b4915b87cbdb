// A folder held open while the names in it are listed, read and replaced, each looked up from the
// folder's descriptor: a walk or an edit resolves a folder's path once, not once per name in it.
#pragma once

#include "common/result.hpp"
#include "platform/resolved_files.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::platform {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(FileIdentity const&) const = default;
};

// Bytes read from files, kept from one read to the next and never zero-filled first; a buffer of
// megabytes is a large block (see large_pages.hpp).
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(ByteBuffer const&) = delete;
  ByteBuffer& operator=(ByteBuffer const&) = delete;
  ~ByteBuffer() { release(); }

  std::string_view view() const { return {data_, size_}; }
  std::size_t capacity() const { return capacity_; }
  // Gives the memory back.
  void release() noexcept;

 private:
  friend class OpenedFolder;
  // Room for at least `bytes`, keeping the first size_ bytes.
  void reserve(std::size_t bytes);
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// One folder's names in the order the system lists them, "." and ".." left out, each with the
// type the listing gives: a link is a link, whatever it leads to.
struct FolderListing {
  enum class Type : unsigned char { Regular, Directory, Link, Other };
  struct Entry {
    std::uint32_t name_at;
    std::uint32_t name_size;
    Type type;
  };
  std::string names;  // every name, each followed by a NUL
  std::vector<Entry> entries;

  std::string_view name(Entry const& e) const { return std::string_view(names).substr(e.name_at, e.name_size); }
  char const* c_name(Entry const& e) const { return names.c_str() + e.name_at; }
};

class OpenedFolder {
 public:
  // `path` as a folder; with `NoLinks` it must be absolute and hold no link (the form
  // canonical_existing_prefix gives), and a link met anywhere along it fails with ELOOP. A folder
  // that may be searched but not read opens too: the names in it can be looked up, and only
  // listing it fails.
  static Result<OpenedFolder> open(std::filesystem::path const& path, Lookup lookup);

  OpenedFolder(OpenedFolder&& other) noexcept;
  OpenedFolder& operator=(OpenedFolder&& other) noexcept;
  OpenedFolder(OpenedFolder const&) = delete;
  OpenedFolder& operator=(OpenedFolder const&) = delete;
  ~OpenedFolder();

  // A folder below this one: `relative` is one or more names joined by "/", no "." or "..".
  // With `NoLinks` no link is followed along it and the lookup never leaves this folder.
  Result<OpenedFolder> open_folder(std::string_view relative, Lookup lookup) const;

  Result<FileIdentity> identity() const;

  // The folder `name` (one name) inside this one, made with mode 0700 when it is missing; what
  // stands there that is no folder (a link, a file) is removed first, never followed.
  Result<OpenedFolder> open_or_make_folder(char const* name) const;

  // The descriptor, for the platform layer's own calls; it stays this object's.
  int descriptor() const { return fd_; }

  // Every entry; the folder is read from its start each time. EACCES for a folder that may not
  // be read.
  Result<FolderListing> list() const;

  // The calls below take one name of this folder, which holds no "/" (EINVAL otherwise).

  // The status of a name in this folder. With `NoLinks` a link there fails with ELOOP; with
  // `Follow` a link is taken as what it leads to.
  Result<EntryStatus> status(char const* name, Lookup lookup) const;

  // Reads the regular file `name` whole into `into` and gives true, or false (content unspecified)
  // when it holds more than `max_bytes`. Anything but a regular file fails at once, without being
  // waited on: a folder with EISDIR, anything else with kNotRegularFile; with `NoLinks` a link
  // fails with ELOOP. One open, one status check and, for a file that does not grow meanwhile,
  // one read.
  Result<bool> read_file(char const* name, Lookup lookup, std::size_t max_bytes, ByteBuffer& into) const;

  // Replaces the file `name` with the pieces written one after the other, as replace_resolved_file
  // does: a fresh sibling that keeps the old permission bits, renamed over it, so a failure leaves
  // the old content; its other hard links keep the old content too. A link under the name fails
  // with ELOOP, a folder with EISDIR, a file that may not be written with the system's refusal.
  Result<void> replace_file(char const* name, std::span<std::string_view const> pieces) const;

 private:
  OpenedFolder(int fd, bool listable) : fd_(fd), listable_(listable) {}
  static Result<OpenedFolder> open_at(int dir, char const* path, Lookup lookup, bool beneath);
  int fd_ = -1;
  bool listable_ = true;
  mutable bool listed_ = false;  // a fresh descriptor reads from the start without a seek
};

}  // namespace norvel::platform
