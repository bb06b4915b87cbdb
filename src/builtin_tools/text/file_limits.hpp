// How much of one file a file tool holds in memory at once, and the refusal past it.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

namespace norvel::tools {

// read_file and edit_file hold the whole file, and its text, in memory; past this they would
// crowd out everything else the client does.
inline constexpr std::uint64_t kWholeFileLimit = 256ull * 1024 * 1024;

// The refusal of a file larger than `limit`: `size` is what its status said, or nothing when it
// grew past the limit while it was read.
inline std::string file_too_large(std::optional<std::uint64_t> size, std::uint64_t limit) {
  if (size) return fmt::format("读取文件失败: 文件过大（{} 字节），超过一次读取的上限 {} 字节", *size, limit);
  return fmt::format("读取文件失败: 文件在读取时增长，超过一次读取的上限 {} 字节", limit);
}

}  // namespace norvel::tools
