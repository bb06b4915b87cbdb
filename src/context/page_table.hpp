// The embedded pages: a build-time table of brotli-compressed files and the rules that serve them.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace norvel::context {

struct PageBlob {
  unsigned char const* data;
  std::size_t compressed_size;
  std::size_t raw_size;
};

struct PageEntry {
  char const* key;  // path below the built pages, starting with "/"
  std::uint32_t blob;
};

// The generated table: entries, their (deduplicated) contents, and a perfect hash whose slots
// hold an entry index or -1.
struct PageTableData {
  PageEntry const* entries;
  std::size_t entry_count;
  PageBlob const* blobs;
  std::size_t blob_count;
  std::int32_t const* slots;
  std::size_t slot_count;  // a power of two
  std::uint64_t seed;
};

// The table built from the program's pages.
extern PageTableData const embedded_pages_table;

// The pages as the shell sees them: look one up by key, walk them all.
class PageProvider {
 public:
  virtual ~PageProvider() = default;
  virtual bool contains(std::string_view key) const = 0;
  virtual Result<std::string> get(std::string_view key) const = 0;
  virtual void for_each(std::function<void(std::string_view key)> const& visit) const = 0;
};

class EmbeddedPages final : public PageProvider {
 public:
  explicit EmbeddedPages(PageTableData const& table) : table_(table) {}
  bool contains(std::string_view key) const override { return find(key) != nullptr; }
  Result<std::string> get(std::string_view key) const override;
  void for_each(std::function<void(std::string_view key)> const& visit) const override;

 private:
  PageEntry const* find(std::string_view key) const;
  PageTableData const& table_;
};

struct Page {
  std::string key;
  std::string mime;
  std::string body;
};

// The content type of a file by its name's extension.
std::string_view mime_for(std::string_view key);

// Answers a request path the way the local page protocol does: the query is dropped, one trailing
// "/" removed and percent-escapes decoded; then the key itself, the key with ".html", the key with
// "/index.html", and finally the main page. A path never fails to find a page while the table
// holds "/index.html".
Result<Page> serve_page(PageProvider const& pages, std::string_view request_path);

}  // namespace norvel::context
