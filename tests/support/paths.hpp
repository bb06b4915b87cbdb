#pragma once

#include <filesystem>

namespace norvel::test {

// The checkout and the build tree the tests were built from. They live in one object instead of
// every test file's compile flags, so a test object is the same in every checkout and a compiler
// cache shared between checkouts can serve it.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

}  // namespace norvel::test
