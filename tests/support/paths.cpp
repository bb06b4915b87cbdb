/*
 * Returns paths from two macros that the build must define.
 */
#include "support/paths.hpp"

namespace norvel::test {

std::filesystem::path source_dir() { return NORVEL_SOURCE_DIR; }
std::filesystem::path binary_dir() { return NORVEL_BINARY_DIR; }

}  // namespace norvel::test
