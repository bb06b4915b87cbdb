// One pass over the entries of a zip archive, in central-directory order.
#pragma once

#include "common/result.hpp"
#include "extraction/archive_input.hpp"
#include "skills/zip/zip_archive.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct archive;
struct archive_entry;

namespace norvel::zip::detail {

struct EntryHeader {
  // The stored name as text. The reader hands "\" separators over as "/" already.
  std::string name;
  bool encrypted = false;
  // A link entry's target; its text is the entry's content, and no link is ever made from it.
  std::optional<std::string> link_target;
};

class Reader {
 public:
  // Reads the first header at once, so bytes that are no zip archive fail here with the
  // reader's own text. `bytes` must outlive the reader.
  static Result<Reader> open(std::string_view bytes);
  // The input's bytes or its file; either must outlive the reader.
  static Result<Reader> open(extraction::ArchiveInput const& input);
  // The archive's bytes or its file, whichever it has; the archive must outlive the reader.
  static Result<Reader> open(ZipArchive const& zip);

  Reader(Reader&&) noexcept = default;
  Reader& operator=(Reader&&) noexcept = default;
  ~Reader();

  // The next entry; nothing after the last. An entry whose header cannot be read (or whose name
  // cannot be decoded) is an error; when the archive as a whole broke, later calls give nothing.
  Result<std::optional<EntryHeader>> next();

  // The current entry's whole content, within the limit for text read into memory. An encrypted
  // entry cannot be read.
  Result<std::string> read_all();
  // The reader and the current entry's header, for the shared placement rule.
  archive* handle() const { return archive_.get(); }
  archive_entry* header() const { return entry_; }

 private:
  struct Closer {
    void operator()(archive* a) const;
  };
  explicit Reader(archive* a) : archive_(a) {}
  Result<std::optional<EntryHeader>> read_header();
  // A zip reader over the input `open_input` opens (libarchive's status), with the first
  // header read at once.
  template <class OpenInput>
  static Result<Reader> open_with(OpenInput open_input);

  std::unique_ptr<archive, Closer> archive_;
  std::optional<Result<std::optional<EntryHeader>>> pending_;  // the header read by open()
  std::optional<EntryHeader> current_;
  archive_entry* entry_ = nullptr;
  bool broken_ = false;
  static constexpr int kMaxFailedHeaders = 16;
  static constexpr std::size_t kFileBlockBytes = 64 * 1024;
  int failed_headers_ = 0;  // in a row
};

}  // namespace norvel::zip::detail
