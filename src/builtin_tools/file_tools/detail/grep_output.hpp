// The budgets of a grep_glob call and the output text built under them, fed in walk order.
#pragma once

#include "builtin_tools/file_tools/detail/tree_search.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace norvel::tools::detail {

class NameResults {
 public:
  static constexpr std::size_t kFileBudget = 50;

  void add(std::string shown_path);
  std::string output(unsigned limit_seconds) const;

  bool timed_out = false;

 private:
  std::vector<std::string> shown_;
  std::size_t matched_ = 0;
};

class ContentResults {
 public:
  static constexpr std::size_t kFileBudget = 50;
  static constexpr std::size_t kLineBudget = 100;
  // The most lines one file of a folder search can show: a third of the whole budget.
  static constexpr std::size_t kPerFileCeiling = 33;

  // One searched file, in walk order. `single_file` when the call's path is that file.
  void add(std::string const& shown_path, FileMatches const& matches, bool single_file);
  bool budgets_spent() const { return blocks_.size() >= kFileBudget || lines_shown_ >= kLineBudget; }
  std::string output(unsigned limit_seconds) const;

  bool timed_out = false;

 private:
  std::vector<std::string> blocks_;
  std::size_t lines_shown_ = 0;
  std::size_t files_with_matches_ = 0;
};

}  // namespace norvel::tools::detail
