// A folder of its own for one test (the shared one), file reads and writes, and waits on
// conditions with a deadline.
#pragma once

#include "support/temp_folder.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace norvel::test {

inline void write_file(std::filesystem::path const& p, std::string const& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// `poll` spaces the checks, for a condition that each check itself can delay.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(15),
                std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  auto const end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace norvel::test
