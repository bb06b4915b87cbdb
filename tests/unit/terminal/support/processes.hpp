// Looking at the processes a test's shells started: whether one still runs, and the ids a
// shell wrote to a file.
#pragma once

#include "unit/terminal/support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace norvel::test {

// Alive means listed in /proc and not a zombie.
inline bool alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::string line;
  std::getline(in, line);
  auto const close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Numbers on complete lines only: the shell may be half way through writing the last one.
inline std::vector<int> pids_in(std::filesystem::path const& file) {
  std::string text = read_file(file);
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  std::vector<int> out;
  std::istringstream in(text);
  int pid;
  while (in >> pid) out.push_back(pid);
  return out;
}

}  // namespace norvel::test
