/*
 * Feeds a gzip-compressed tar, from memory or a file, to libarchive with zlib doing the inflation.
 * Opening builds a State and hands its address to libarchive, which pulls blocks through `read`,
 * `inflate_some` and `refill`. A tar can end before its compressed stream does, so `finish`
 * belongs after the last entry: it draws from the same stream, and called earlier it would swallow
 * data the reader still needs.
 */
#include "extraction/tar_gz.hpp"

#include <archive.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace norvel::extraction {

namespace fs = std::filesystem;

namespace {

struct ReaderFree {
  void operator()(::archive* a) const { archive_read_free(a); }
};
struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

constexpr std::size_t kChunk = 256 * 1024;

}  // namespace

// libarchive's own gzip filter skips the trailer unchecked, so the inflation is done here.
struct TarGzReader::State {
  std::unique_ptr<::archive, ReaderFree> reader;
  // zlib's internal state points back at this struct and the reader holds the State's address, so
  // a State must stay where it was made; moving a TarGzReader moves just the pointer to it.
  z_stream z{};
  bool z_ready = false;
  bool ended = false;  // the last member's trailer was checked
  std::optional<std::string> error;
  // Input: a buffer in memory, or a file read through `in_buffer`.
  std::string_view memory;
  std::unique_ptr<std::FILE, FileClose> file;
  std::uint64_t input_bytes = 0;
  std::array<unsigned char, kChunk> in_buffer{};
  std::array<unsigned char, kChunk> out_buffer{};

  ~State() {
    // Declared first, the reader would otherwise be destroyed last, after the buffers it may still
    // point into.
    reader.reset();
    if (z_ready) inflateEnd(&z);
  }

  // False means the end of the input or a read failure; `error` is set for the latter.
  bool refill() {
    if (z.avail_in > 0) return true;
    if (!file) return false;  // memory input is given whole at the start
    std::size_t const n = std::fread(in_buffer.data(), 1, in_buffer.size(), file.get());
    if (n == 0) {
      if (std::ferror(file.get())) error = std::string("gzip: ") + std::strerror(errno != 0 ? errno : EIO);
      return false;
    }
    z.next_in = in_buffer.data();
    z.avail_in = static_cast<uInt>(n);
    return true;
  }

  // Whether another gzip member follows the one that just ended.
  bool next_member_follows() {
    if (!refill()) return false;
    if (z.avail_in < 2 && file) {
      // The magic may straddle two reads; keep it simple by moving the one byte to the front.
      unsigned char const first = z.next_in[0];
      // When a read ends on a lone 0x1f, the next one puts 0x8b at index 1 and the pair is seen
      // together. At the end of the file n is 0, which leaves one byte and no match.
      in_buffer[0] = first;
      std::size_t const n = std::fread(in_buffer.data() + 1, 1, in_buffer.size() - 1, file.get());
      z.next_in = in_buffer.data();
      z.avail_in = static_cast<uInt>(1 + n);
    }
    // The magic is looked at but not consumed, since inflate must parse it as part of the next
    // header.
    return z.avail_in >= 2 && z.next_in[0] == 0x1f && z.next_in[1] == 0x8b;
  }

  // Up to one buffer of decompressed bytes; 0 at the end; -1 on a failure, kept in `error`.
  long inflate_some() {
    if (error) return -1;
    if (ended) return 0;
    z.next_out = out_buffer.data();
    z.avail_out = static_cast<uInt>(out_buffer.size());
    // Inflate can consume a header or an empty member without giving output; looping until there
    // is a byte keeps 0 free to mean the end.
    while (z.avail_out == out_buffer.size()) {
      if (!refill()) {
        if (!error) error = "gzip: unexpected end of data";
        return -1;
      }
      int const rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        if (next_member_follows()) {
          inflateReset(&z);
          continue;
        }
        ended = true;  // anything after the last member is not gzip data and is ignored
        break;
      }
      // Z_BUF_ERROR means that no progress was possible, not damage, so the loop goes on to
      // refill.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        error = std::string("gzip: ") + (z.msg != nullptr ? z.msg : "damaged data");
        return -1;
      }
    }
    return static_cast<long>(out_buffer.size() - z.avail_out);
  }

  static la_ssize_t read(::archive* a, void* self, void const** buffer) {
    auto* state = static_cast<State*>(self);
    long const n = state->inflate_some();
    if (n < 0) {
      archive_set_error(a, EINVAL, "%s", state->error->c_str());
      return -1;
    }
    *buffer = state->out_buffer.data();
    return n;
  }

  static Result<std::unique_ptr<State>> start(std::unique_ptr<State> state) {
    // 15 is the largest window, 32 KiB; adding 16 makes zlib expect a gzip wrapper and check its
    // CRC and length.
    if (inflateInit2(&state->z, 15 + 16) != Z_OK) return fail("gzip: cannot start the decoder");
    state->z_ready = true;
    state->reader.reset(archive_read_new());
    if (!state->reader) return fail("cannot allocate an archive reader");
    archive_read_support_format_tar(state->reader.get());
    // Opening may already call `read`, so the input and the decoder must be ready by now.
    if (archive_read_open(state->reader.get(), state.get(), nullptr, &State::read, nullptr) != ARCHIVE_OK) {
      char const* text = archive_error_string(state->reader.get());
      return fail(text != nullptr ? std::string(text) : std::string("unknown archive error"));
    }
    return state;
  }
};

TarGzReader::TarGzReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
TarGzReader::TarGzReader(TarGzReader&&) noexcept = default;
TarGzReader& TarGzReader::operator=(TarGzReader&&) noexcept = default;
TarGzReader::~TarGzReader() = default;

// The bytes are not copied and must outlive the reader.
Result<TarGzReader> TarGzReader::open_memory(std::string_view bytes) {
  auto state = std::make_unique<State>();
  state->memory = bytes;
  state->input_bytes = bytes.size();
  state->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  state->z.avail_in = static_cast<uInt>(bytes.size());
  if (bytes.size() > std::numeric_limits<uInt>::max()) return fail("gzip: the archive is too large to read at once");
  auto started = State::start(std::move(state));
  if (!started) return started.error();
  return TarGzReader(std::move(*started));
}

Result<TarGzReader> TarGzReader::open_file(fs::path const& path) {
  auto state = std::make_unique<State>();
  // C does not require fopen to set errno, so a stale value is cleared first and 0 is reported as
  // EIO.
  errno = 0;
  state->file.reset(std::fopen(path.c_str(), "rb"));
  if (!state->file) return os_error(errno != 0 ? errno : EIO);
  std::error_code ec;
  state->input_bytes = fs::file_size(path, ec);
  auto started = State::start(std::move(state));
  if (!started) return started.error();
  return TarGzReader(std::move(*started));
}

Result<TarGzReader> TarGzReader::open(ArchiveInput const& input) {
  if (input.in_file()) return open_file(input.file());
  return open_memory(input.bytes());
}

::archive* TarGzReader::get() const { return state_->reader.get(); }

std::uint64_t TarGzReader::compressed_bytes() const { return state_->input_bytes; }

// Inflates what is left and discards it, so that damage or truncation after the tar's last entry
// still fails.
Result<void> TarGzReader::finish() {
  while (true) {
    long const n = state_->inflate_some();
    if (n < 0) return fail(*state_->error);
    if (n == 0) return ok();
  }
}

}  // namespace norvel::extraction
