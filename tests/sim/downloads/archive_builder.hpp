// Builds small zip and tar.gz archives in memory for the unpacking and installation tests.
#pragma once

#include <string>
#include <vector>

namespace norvel::test {

struct ArchiveItem {
  enum class Kind { file, folder, symlink, hardlink, fifo, char_device };
  std::string path;  // stored exactly as given (folders in zip get their trailing "/" from the caller)
  std::string content;  // file data, or the link target
  Kind kind = Kind::file;
  unsigned mode = 0644;
};

inline ArchiveItem file_item(std::string path, std::string content, unsigned mode = 0644) {
  return {std::move(path), std::move(content), ArchiveItem::Kind::file, mode};
}
inline ArchiveItem folder_item(std::string path) { return {std::move(path), {}, ArchiveItem::Kind::folder, 0755}; }
inline ArchiveItem symlink_item(std::string path, std::string target) {
  return {std::move(path), std::move(target), ArchiveItem::Kind::symlink, 0777};
}
inline ArchiveItem hardlink_item(std::string path, std::string source) {
  return {std::move(path), std::move(source), ArchiveItem::Kind::hardlink, 0644};
}

// A FIFO or a character device (1,3); tar only.
inline ArchiveItem special_item(std::string path, ArchiveItem::Kind kind) { return {std::move(path), {}, kind, 0644}; }

std::string make_zip(std::vector<ArchiveItem> const& items);
std::string make_tar_gz(std::vector<ArchiveItem> const& items);

}  // namespace norvel::test
