// Build step: compresses a folder of built pages with brotli and writes the C++ page table.
#include "context/detail/page_hash.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Args {
  fs::path root, out;
  std::string symbol;
};

bool read_file(fs::path const& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return !in.bad();
}

std::string compress(std::string const& raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             raw.size(), reinterpret_cast<std::uint8_t const*>(raw.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string c_string(std::string const& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

int usage() {
  std::fputs("usage: page_table_gen --root DIR --out FILE --symbol NAME\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--root") a.root = argv[i + 1];
    else if (flag == "--out") a.out = argv[i + 1];
    else if (flag == "--symbol") a.symbol = argv[i + 1];
    else return usage();
  }
  if (a.root.empty() || a.out.empty() || a.symbol.empty()) return usage();

  std::vector<std::pair<std::string, fs::path>> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(a.root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    auto rel = fs::relative(it->path(), a.root).generic_string();
    files.emplace_back("/" + rel, it->path());
  }
  if (ec) {
    std::fprintf(stderr, "page_table_gen: cannot list %s: %s\n", a.root.c_str(), ec.message().c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());
  if (std::none_of(files.begin(), files.end(), [](auto const& f) { return f.first == "/index.html"; })) {
    std::fprintf(stderr, "page_table_gen: %s holds no index.html\n", a.root.c_str());
    return 1;
  }

  // Identical files are stored once.
  std::map<std::string, std::uint32_t> blob_of_content;
  std::vector<std::pair<std::string, std::size_t>> blobs;  // compressed, raw size
  std::vector<std::uint32_t> entry_blob;
  for (auto const& [key, path] : files) {
    std::string raw;
    if (!read_file(path, raw)) {
      std::fprintf(stderr, "page_table_gen: cannot read %s\n", path.c_str());
      return 1;
    }
    auto [it, fresh] = blob_of_content.emplace(raw, static_cast<std::uint32_t>(blobs.size()));
    if (fresh) {
      auto packed = compress(raw);
      if (packed.empty() && !raw.empty()) {
        std::fprintf(stderr, "page_table_gen: compression failed for %s\n", path.c_str());
        return 1;
      }
      blobs.emplace_back(std::move(packed), raw.size());
    }
    entry_blob.push_back(it->second);
  }

  std::size_t slots = 1;
  while (slots < files.size() * 4) slots <<= 1;
  std::vector<std::int32_t> table;
  std::uint64_t seed = 0;
  for (;; ++seed) {
    table.assign(slots, -1);
    bool clash = false;
    for (std::size_t i = 0; i < files.size() && !clash; ++i) {
      auto slot = norvel::context::detail::page_key_hash(files[i].first, seed) & (slots - 1);
      clash = table[slot] >= 0;
      table[slot] = static_cast<std::int32_t>(i);
    }
    if (!clash) break;
    if (seed > 10'000'000) {
      std::fputs("page_table_gen: no perfect hash found\n", stderr);
      return 1;
    }
  }

  std::ostringstream o;
  o << "// Generated from the built pages; do not edit.\n#include \"context/page_table.hpp\"\n\nnamespace {\n";
  for (std::size_t b = 0; b < blobs.size(); ++b) {
    o << "unsigned char const blob_" << b << "[] = {";
    auto const& bytes = blobs[b].first;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i % 24 == 0) o << "\n";
      o << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ",";
    }
    if (bytes.empty()) o << "0";
    o << "\n};\n";
  }
  o << "norvel::context::PageBlob const blobs[] = {\n";
  for (std::size_t b = 0; b < blobs.size(); ++b) {
    o << "  {blob_" << b << ", " << blobs[b].first.size() << ", " << blobs[b].second << "},\n";
  }
  o << "};\nnorvel::context::PageEntry const entries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    o << "  {" << c_string(files[i].first) << ", " << entry_blob[i] << "},\n";
  }
  o << "};\nstd::int32_t const slots[] = {";
  for (std::size_t i = 0; i < table.size(); ++i) o << (i % 16 == 0 ? "\n  " : " ") << table[i] << ",";
  o << "\n};\n}  // namespace\n\nnamespace norvel::context {\nextern PageTableData const " << a.symbol << ";\n"
    << "PageTableData const " << a.symbol << " = {entries, " << files.size() << ", blobs, " << blobs.size()
    << ", slots, " << slots << ", " << seed << "ULL};\n}  // namespace norvel::context\n";

  auto text = o.str();
  std::string old;
  if (read_file(a.out, old) && old == text) return 0;
  fs::create_directories(a.out.parent_path(), ec);
  std::ofstream out(a.out, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) {
    std::fprintf(stderr, "page_table_gen: cannot write %s\n", a.out.c_str());
    return 1;
  }
  return 0;
}
