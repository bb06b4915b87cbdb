// A fresh folder for one test's files, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string>

namespace norvel::test::nats {

class TempDir {
 public:
  explicit TempDir(std::string const& prefix = "norvel-nats");
  ~TempDir();
  TempDir(TempDir const&) = delete;
  TempDir& operator=(TempDir const&) = delete;

  std::filesystem::path const& path() const { return path_; }
  std::filesystem::path operator/(std::string const& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace norvel::test::nats
