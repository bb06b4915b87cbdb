/*
 * Finds embedded files by key, decompresses them, and maps request paths to them. serve_page turns
 * a path into candidate keys and asks a PageProvider for each in turn; EmbeddedPages answers from
 * a hash table prepared at build time, so a lookup costs one probe. That lookup depends on the
 * same hash and seed that page_table_gen used to fill the slots.
 */
#include "context/page_table.hpp"

#include "context/detail/page_hash.hpp"

#include <brotli/decode.h>

namespace norvel::context {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A malformed escape is kept as written, so such a path simply matches no key.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist, so a trailing "%4" stays as it is. "%2F" becomes 2 * 16 + 15 = 47, a
    // "/"; decoded output is not decoded again.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

PageEntry const* EmbeddedPages::find(std::string_view key) const {
  // With no slots the mask below would wrap to all ones and index an empty table.
  if (table_.slot_count == 0) return nullptr;
  // The mask works because slot_count is a power of two: 64 slots keep the low 6 bits.
  auto slot = detail::page_key_hash(key, table_.seed) & (table_.slot_count - 1);
  auto index = table_.slots[slot];
  if (index < 0) return nullptr;
  auto const& entry = table_.entries[index];
  // A key outside the table can land in a used slot, so the full comparison decides.
  return key == entry.key ? &entry : nullptr;
}

Result<std::string> EmbeddedPages::get(std::string_view key) const {
  auto const* entry = find(key);
  if (!entry) return fail("no embedded page `{}`", key);
  auto const& blob = table_.blobs[entry->blob];
  std::string out(blob.raw_size, '\0');
  // Holds the capacity going in and the number of bytes written coming out.
  std::size_t size = out.size();
  auto rc = BrotliDecoderDecompress(blob.compressed_size, blob.data, &size,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != blob.raw_size) {
    return fail("embedded page `{}` does not decompress", key);
  }
  return out;
}

void EmbeddedPages::for_each(std::function<void(std::string_view)> const& visit) const {
  for (std::size_t i = 0; i < table_.entry_count; ++i) visit(table_.entries[i].key);
}

std::string_view mime_for(std::string_view key) {
  struct Kind {
    std::string_view ext, mime;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html"},     {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"},  {".ico", "image/x-icon"},   {".png", "image/png"},
      {".json", "application/json"}, {".woff2", "font/woff2"},
  };
  for (auto const& k : kinds) {
    // Case counts: a name ending in ".HTML" gets the fallback type.
    if (ends_with(key, k.ext)) return k.mime;
  }
  return "application/octet-stream";
}

Result<Page> serve_page(PageProvider const& pages, std::string_view request_path) {
  // Cut before decoding, so an escaped "%3F" stays part of the key. "/docs/?x=1" becomes "/docs",
  // and the loop tries "/docs", "/docs.html", "/docs/index.html" and "/index.html".
  auto path = request_path.substr(0, request_path.find_first_of("?#"));
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto key = percent_decode(path);
  if (key.empty()) key = "index.html";
  if (key.front() != '/') key.insert(key.begin(), '/');

  for (auto const& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (!pages.contains(candidate)) continue;
    auto body = pages.get(candidate);
    // A page that exists but does not decompress ends the search instead of falling through to the
    // next candidate.
    if (!body) return body.error();
    return Page{candidate, std::string(mime_for(candidate)), std::move(*body)};
  }
  return fail("the embedded pages hold no main page");
}

}  // namespace norvel::context
