// What the program tells its tree guard: one message per packet, a kind byte and its text.
#pragma once

#include <cstddef>

namespace norvel::platform::guard_protocol {

// A cgroup below the guard's folder, by name, and a tree's keeper, by its number and start time
// in decimal ("PID START"; the keeper also led the tree's session): added when a tree is made,
// dropped when the program has ended and removed the tree itself.
inline constexpr char kAddCgroup = 'C';
inline constexpr char kDropCgroup = 'c';
inline constexpr char kAddRoot = 'S';
inline constexpr char kDropRoot = 's';

inline constexpr std::size_t kMaxMessage = 256;
// More trees than a desktop program ever runs at once; a registration beyond it is not kept.
inline constexpr std::size_t kMaxTrees = 65536;

}  // namespace norvel::platform::guard_protocol
