/*
 * Suggests existing files for a path that was not found by comparing lower-cased names. The
 * requested path is reduced to a name, a stem and a folder to start from; one collector then scans
 * that folder and its direct subfolders, filling an exact and a same-stem list. Paths are shown as
 * built from the request, while the scope is asked about their canonical form. Errors from the
 * file system shorten the result instead of being reported.
 */
#include "builtin_tools/file_tools/detail/similar_files.hpp"

#include "builtin_tools/file_tools/detail/utf8.hpp"
#include "builtin_tools/text/unicode_text.hpp"

#include <unicode/ustring.h>

#include <filesystem>
#include <optional>

namespace norvel::tools::detail {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSuggestions = 10;

// The parent as path-component rules see it: none for a root or an empty path, and the empty
// path for a single relative name.
std::optional<fs::path> parent_of(fs::path const& p) {
  // "/" and "" have no parent, while "a.txt" has the empty path as its parent.
  if (p.empty() || p == p.root_path()) return std::nullopt;
  return p.parent_path();
}

// Without this "/a/b/" would have an empty file name; a lone "/" is kept.
fs::path without_trailing_separators(std::string_view text) {
  std::string s(text);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// A name whose only dot leads is its own stem.
std::string_view stem_of(std::string_view name) {
  // "a.tar.gz" gives "a.tar", and ".bashrc" stays whole.
  std::size_t const dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return name;
  return name.substr(0, dot);
}

class Search {
 public:
  // Both target strings must already be lower-cased, since only the names found are folded here.
  Search(std::string target_name, std::string target_stem, FolderScope const& scope)
      : name_(std::move(target_name)), stem_(std::move(target_stem)), scope_(scope) {}

  // False once the exact list is full.
  bool look_into(fs::path const& folder, fs::path const& canonical) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // An unreadable folder counts as empty, so the search goes on to the next one.
    if (ec) return true;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      auto const& entry = *it;
      std::error_code type_ec;
      // The regular-file test follows links, so links need a test of their own.
      if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec) || type_ec) continue;
      std::string const name = entry.path().filename().string();
      if (!is_valid_utf8_fast(name)) continue;
      if (!scope_.contains(canonical / name)) continue;
      std::string const shown = "  - " + utf8_lossy(entry.path().native());
      if (lower_case(name) == name_) {
        exact_.push_back(shown);
        if (exact_.size() == kMaxSuggestions) return false;
      } else if (exact_.empty()) {
        // Stems matter only until the first exact match, because result() then ignores the similar
        // list.
        std::string const stem = lower_case(stem_of(name));
        if (!stem.empty() && stem == stem_) similar_.push_back(shown);
      }
    }
    return true;
  }

  std::vector<std::string> result() {
    if (!exact_.empty()) return std::move(exact_);
    // Trimmed only here: a full similar list must not end the scan, as an exact match may still
    // follow.
    if (similar_.size() > kMaxSuggestions) similar_.resize(kMaxSuggestions);
    return std::move(similar_);
  }

 private:
  std::string name_, stem_;
  FolderScope const& scope_;
  std::vector<std::string> exact_, similar_;
};

}  // namespace

std::string lower_case(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t wide_len = 0;
  u_strFromUTF8WithSub(nullptr, 0, &wide_len, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  std::u16string wide(static_cast<std::size_t>(wide_len), u'\0');
  // The sizing call above reports a buffer overflow by design, and ICU functions do nothing when
  // handed a failed status.
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(wide.data()), wide_len, nullptr, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);
  // Lower-casing can lengthen a text (İ becomes i and a combining dot).
  std::u16string lowered(wide.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  int32_t const n = u_strToLower(reinterpret_cast<UChar*>(lowered.data()), static_cast<int32_t>(lowered.size()),
                                 reinterpret_cast<UChar const*>(wide.data()), wide_len, "", &status);
  if (U_FAILURE(status)) return std::string(text);
  lowered.resize(static_cast<std::size_t>(n));
  std::string out;
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    char32_t c = lowered[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < lowered.size()) {
      // Joins a surrogate pair: D801 DC28 gives 0x10000 + 0x400 + 0x28 = U+10428.
      c = 0x10000 + ((c - 0xD800) << 10) + (lowered[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, c);
  }
  return out;
}

std::vector<std::string> similar_files(std::string_view requested, FolderScope const& scope) {
  fs::path const path = without_trailing_separators(requested);
  std::string const name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8_fast(name)) return {};

  auto const parent = parent_of(path);
  auto const grandparent = parent ? parent_of(*parent) : std::nullopt;
  // "/p/src/a.txt" starts from "/p" and "/a.txt" from "/". For "src/a.txt" the grandparent is the
  // empty path, so the next check returns nothing.
  fs::path const folder = grandparent ? *grandparent : parent ? *parent : path;
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return {};
  fs::path const canonical = fs::canonical(folder, ec);
  if (ec) return {};

  Search search(lower_case(name), lower_case(stem_of(name)), scope);
  if (!search.look_into(folder, canonical)) return search.result();
  fs::directory_iterator it(folder, ec);
  if (ec) return search.result();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // Linked folders are left out, which also keeps the canonical path passed below correct
    // without resolving it again.
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec) || type_ec) continue;
    fs::path const sub = it->path();
    if (!search.look_into(sub, canonical / sub.filename())) break;
  }
  return search.result();
}

}  // namespace norvel::tools::detail
