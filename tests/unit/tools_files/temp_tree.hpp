// A throw-away folder tree for the file-tool tests, with helpers to fill and read it.
#pragma once

#include "support/temp_folder.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace norvel::test {

// Resolves relative names against a temporary folder and creates files and folders beneath it.
// Writing first makes the parent folders, then replaces the file's content. Reads and writes use
// binary mode, so CR, LF and NUL bytes reach a test exactly as stored.
class TempTree {
 public:
  std::filesystem::path const& root() const { return root_; }
  std::string str() const { return root_.string(); }
  std::filesystem::path operator/(std::string_view rel) const { return root_ / rel; }

  std::filesystem::path write(std::string_view rel, std::string_view bytes) const {
    auto const p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  std::filesystem::path mkdir(std::string_view rel) const {
    auto const p = root_ / rel;
    std::filesystem::create_directories(p);
    return p;
  }
  std::string read(std::string_view rel) const {
    std::ifstream in(root_ / rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  TempFolder folder_;
  // Must stay declared after folder_: members are initialised in declaration order, and this
  // reference binds to the path held there.
  std::filesystem::path const& root_ = folder_.path();
};

// n lines "prefix 1" .. "prefix n", each ending in LF.
inline std::string numbered_lines(std::string_view prefix, int n) {
  // For example, prefix "x" with n = 2 gives "x 1\nx 2\n"; n = 0 gives an empty string.
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::string(prefix) + " " + std::to_string(i) + "\n";
  return out;
}

}  // namespace norvel::test
