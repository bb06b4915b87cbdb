// Gzip-compressed tar archives read with every gzip member's CRC and length checked.
#pragma once

#include "common/result.hpp"
#include "extraction/archive_input.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

struct archive;

namespace norvel::extraction {

// The tar reader sees the decompressed stream; a gzip failure (bad header, damaged data, a
// trailer whose CRC or length does not match, a cut-off stream) is the reader's error, with the
// decoder's text after "gzip: ".
class TarGzReader {
 public:
  // `bytes` must outlive the reader. Fails with the reader's text when the first block cannot
  // be read.
  static Result<TarGzReader> open_memory(std::string_view bytes);
  static Result<TarGzReader> open_file(std::filesystem::path const& file);
  static Result<TarGzReader> open(ArchiveInput const& input);

  TarGzReader(TarGzReader&&) noexcept;
  TarGzReader& operator=(TarGzReader&&) noexcept;
  ~TarGzReader();

  ::archive* get() const;
  // The size of the compressed input.
  std::uint64_t compressed_bytes() const;
  // The tar reader stops at the archive's end marker; this reads the rest of the gzip stream and
  // checks its trailer. Call once the tar reader has reported its end.
  Result<void> finish();

 private:
  struct State;
  explicit TarGzReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace norvel::extraction
