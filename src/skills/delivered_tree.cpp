/*
 * Reduces a skill folder's whole tree to one SHA-256 value and keeps a short JSON list of such
 * values in a hidden file beside the folder. Nothing is held in memory between calls, so the
 * record file is the only link between recording a tree and checking it later. Recording replaces
 * the whole list, so a caller that wants an older digest to stay known must pass it again.
 * Checking reads the list first and hashes the tree only when the list names a digest.
 */
#include "skills/delivered_tree.hpp"

#include "common/fs_utils.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

namespace norvel::skills {

namespace fs = std::filesystem;

namespace {

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Failure is sticky: once a step fails, good_ stays false, later updates are skipped, and hex()
// reports the error. Callers can therefore feed data without testing each call. hex() finalises
// the context, so it must come last and only once.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    good_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void update(void const* data, std::size_t size) { good_ = good_ && EVP_DigestUpdate(ctx_.get(), data, size) == 1; }
  void update(std::string_view text) { update(text.data(), text.size()); }
  Result<std::string> hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!good_ || EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) return fail("cannot compute a SHA-256 digest");
    std::string out;
    // The zero padding matters: byte 0x0a must give "0a", so that 32 bytes always make the 64
    // characters is_digest demands.
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx_;
  bool good_ = false;
};

Result<std::string> file_digest(fs::path const& file) {
  std::unique_ptr<std::FILE, FileClose> in(std::fopen(file.c_str(), "rb"));
  if (!in) return fail("cannot read {}: {}", file.string(), std::strerror(errno));
  Sha256 sha;
  // Files are hashed in pieces of at most 1 MiB, so memory use does not grow with file size.
  std::vector<char> buffer(1 << 20);
  while (std::size_t const n = std::fread(buffer.data(), 1, buffer.size(), in.get())) sha.update(buffer.data(), n);
  // fread returns 0 at the end of the file and on an error alike; without this test a half-read
  // file would get the digest of its first part.
  if (std::ferror(in.get())) return fail("cannot read {}: {}", file.string(), std::strerror(errno));
  return sha.hex();
}

bool is_digest(std::string const& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A record that is unreadable or of the wrong shape gives an empty list, and a malformed item is
// dropped without losing the others.
std::vector<std::string> read_record(fs::path const& record) {
  auto text = common::read_file_bytes(record);
  if (!text) return {};
  // With exceptions turned off, invalid JSON becomes a discarded value, which the is_object() test
  // below turns away.
  auto const json = nlohmann::json::parse(*text, nullptr, false);
  std::vector<std::string> digests;
  // contains() must come before the brackets, because operator[] on a const object may not be used
  // with a missing key.
  if (!json.is_object() || !json.contains("delivered") || !json["delivered"].is_array()) return digests;
  for (auto const& item : json["delivered"])
    if (item.is_string() && is_digest(item.get<std::string>())) digests.push_back(item.get<std::string>());
  return digests;
}

}  // namespace

fs::path delivered_record_path(fs::path const& skill_folder) {
  fs::path clean = skill_folder.lexically_normal();
  // A trailing slash leaves the normalised path without a filename. Stepping to the parent makes
  // "skills/foo/" and "skills/foo" both give "skills/.foo.delivered".
  if (!clean.has_filename()) clean = clean.parent_path();
  return clean.parent_path() / ("." + clean.filename().string() + ".delivered");
}

Result<std::string> tree_digest(fs::path const& folder) {
  struct Entry {
    std::string path;
    std::string line;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) return os_error(ec);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return os_error(ec);
    fs::path const& path = it->path();
    // Paths are taken relative to the folder, so a tree hashed in a staging folder has the same
    // digest after it is moved into place.
    std::string const rel = path.lexically_relative(folder).generic_string();
    auto const status = it->symlink_status(ec);
    if (ec) return os_error(ec);
    if (fs::is_symlink(status)) {
      auto target = fs::read_symlink(path, ec);
      if (ec) return os_error(ec);
      entries.push_back({rel, fmt::format("link\t{}\t{}\n", rel, target.string())});
    } else if (fs::is_directory(status)) {
      entries.push_back({rel, fmt::format("folder\t{}\n", rel)});
    } else if (fs::is_regular_file(status)) {
      auto digest = file_digest(path);
      if (!digest) return digest.error();
      // Only the owner's execute bit counts; other permission changes leave the digest as it was.
      bool const executable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
      entries.push_back({rel, fmt::format("file\t{}\t{}\t{}\n", rel, executable ? "x" : "-", *digest)});
    } else {
      entries.push_back({rel, fmt::format("other\t{}\n", rel)});
    }
  }
  // Directory iteration has no fixed order, so equal trees could hash differently without this
  // sort. Whole path strings are compared, which puts "a-b" before "a/b", since "-" is the smaller
  // byte.
  std::sort(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) { return a.path < b.path; });
  Sha256 sha;
  for (auto const& entry : entries) sha.update(entry.line);
  return sha.hex();
}

Result<void> record_delivered(fs::path const& skill_folder, std::vector<std::string> const& digests) {
  auto const check = [](std::string_view text) -> Result<void> {
    auto const json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object() || !json.contains("delivered")) return fail("not a record of delivered trees");
    return ok();
  };
  return common::replace_store_file(delivered_record_path(skill_folder),
                                    nlohmann::json{{"delivered", digests}}.dump(2), check);
}

bool is_as_delivered(fs::path const& skill_folder) {
  auto const delivered = read_record(delivered_record_path(skill_folder));
  if (delivered.empty()) return false;
  // The tree is walked and every regular file read on each call; a digest that cannot be computed
  // counts as not delivered.
  auto digest = tree_digest(skill_folder);
  return digest && std::find(delivered.begin(), delivered.end(), *digest) != delivered.end();
}

void forget_delivered(fs::path const& skill_folder) {
  std::error_code ec;
  fs::remove(delivered_record_path(skill_folder), ec);
}

}  // namespace norvel::skills
