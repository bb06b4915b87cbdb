// Shared pieces of the built-in tool tests: a scratch folder that is the configuration folder,
// fake tool objects, and the record files the calls leave behind.
#pragma once

#include "builtin_tools/builtin_tool.hpp"
#include "builtin_tools/trace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include "support/paths.hpp"

namespace norvel::test {

namespace fs = std::filesystem;

// A fresh folder removed again at the end; the process's configuration folder lives inside it.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("norvel-tools-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_);
    root_ = fs::canonical(root_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  ScratchDir(ScratchDir const&) = delete;
  ScratchDir& operator=(ScratchDir const&) = delete;
  fs::path const& path() const { return root_; }

 private:
  fs::path root_;
};

// Points the configuration folder at a scratch folder for the test's process.
class ConfigFolder {
 public:
  ConfigFolder() {
    ::setenv("XDG_CONFIG_HOME", scratch_.path().c_str(), 1);
  }
  ~ConfigFolder() {
    // Traces still being written must not land in a folder that is being removed.
    tools::wait_for_trace_writers(std::chrono::seconds(10));
    ::unsetenv("XDG_CONFIG_HOME");
  }
  fs::path dir() const { return scratch_.path() / "norvel_desktop_cn"; }
  fs::path traces() const { return dir() / "tool_traces"; }
  fs::path failures() const { return dir() / "tool_failures"; }
  fs::path const& scratch() const { return scratch_.path(); }

 private:
  ScratchDir scratch_;
};

inline std::vector<fs::path> files_in(fs::path const& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string read_text(fs::path const& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(fs::path const& file, std::string const& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
}

// Runs the independent record checker; empty on a match, else what it printed.
inline std::string oracle_mismatch(std::string const& kind, fs::path const& file, nlohmann::json const& expected) {
  auto const dir = fs::temp_directory_path();
  static std::atomic<int> counter{0};
  auto const stem = "norvel-oracle-" + std::to_string(std::random_device{}()) + "-" + std::to_string(counter++);
  auto const exp_file = dir / (stem + ".json");
  auto const out_file = dir / (stem + ".out");
  write_text(exp_file, expected.dump());
  auto const cmd = "python3 '" + (norvel::test::source_dir() / "tests/unit/tools_dispatch/record_oracle.py").string() + "' " + kind + " '" +
                   file.string() + "' '" + exp_file.string() + "' > '" + out_file.string() + "' 2>&1";
  int const rc = std::system(cmd.c_str());
  auto output = read_text(out_file);
  fs::remove(exp_file);
  fs::remove(out_file);
  if (rc == 0) return {};
  return output.empty() ? "oracle failed to run" : output;
}

// A tool object whose body the test decides.
class FakeTool final : public tools::BuiltinTool {
 public:
  using Body = std::function<tools::ToolOutcome(nlohmann::json)>;
  FakeTool(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return "fake"; }
  nlohmann::json input_schema() const override { return nlohmann::json::object(); }
  tools::ToolOutcome execute(nlohmann::json arguments) const override { return body_(std::move(arguments)); }

 private:
  std::string name_;
  Body body_;
};

}  // namespace norvel::test
