// A scratch folder of real files and a one-call wrapper around the edit_file body.
#pragma once

#include "builtin_tools/edit/edit_file.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace norvel::test {

// Runs the edit tool on real files, each test in its own randomly named folder under the system
// temp directory. A test builds a diff with block() or line_block(), hands it to edit() with the
// starting text, and compares the returned report and edited() with what it expects. edited()
// reads the file of the latest edit() call, so check one result before making the next call.
class EditFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("norvel-edit-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // Owner rights come back first, since a folder that lost them could not be emptied. Passing ec
    // keeps a failed cleanup from throwing.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path write(std::string const& name, std::string const& bytes) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static std::string read(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Writes `content` to a fresh file, runs the tool on it and keeps the path for inspection.
  Result<std::string> edit(std::string const& content, std::string const& diff,
                           nlohmann::json threshold = nullptr) {
    file_ = write("f" + std::to_string(++counter_) + ".txt", content);
    nlohmann::json args{{"file_path", file_.string()}, {"diff", diff}};
    if (!threshold.is_null()) args["fuzzy_threshold"] = threshold;
    return tools::edit_file_execute(args);
  }
  std::string edited() const { return read(file_); }

  std::filesystem::path dir_;
  std::filesystem::path file_;
  int counter_ = 0;
};

// A search of "foo\n" becomes two lines, foo and an empty one, because another line feed is added
// after it.
inline std::string block(std::string const& search, std::string const& replace) {
  return "<<<<<<< SEARCH\n" + search + "\n=======\n" + replace + "\n>>>>>>> REPLACE\n";
}

// An end of 0 writes no end header. An empty replace writes no line at all, not a blank one, which
// makes the block a deletion.
inline std::string line_block(int start, int end, std::string const& replace) {
  std::string head = "<<<<<<< SEARCH\n:start_line: " + std::to_string(start) + "\n";
  if (end) head += ":end_line: " + std::to_string(end) + "\n";
  return head + "=======\n" + replace + (replace.empty() ? "" : "\n") + ">>>>>>> REPLACE\n";
}

}  // namespace norvel::test
