// A private runtimes folder, search path and download settings for one test.
#pragma once

#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

namespace norvel::test {

// The folder names avoid the word the PATH search skips, so the fake programs stay findable.
class RuntimesSandbox {
 public:
  RuntimesSandbox() {
    std::filesystem::create_directories(bin());
    env_.set("NORVEL_RUNTIMES_DIR", runtimes().string());
    env_.set("PATH", bin().string());
    set_hosts(nlohmann::json::object());
  }

  std::filesystem::path root() const { return tmp_.path(); }
  std::filesystem::path runtimes() const { return tmp_.path() / "runtimes"; }
  std::filesystem::path bin() const { return tmp_.path() / "bin"; }
  ScopedEnv& env() { return env_; }

  // Every host not given is empty, so no test can reach past the loopback server.
  void set_hosts(nlohmann::json hosts, nlohmann::json sha256 = nlohmann::json::object()) {
    nlohmann::json all = nlohmann::json::object();
    for (char const* key : {"github_releases", "github_proxy_a", "github_proxy_b", "github_proxy_c", "nodejs_official",
                            "npm_mirror_cdn", "university_mirror", "cloud_vendor_mirror", "maker_storage"})
      all[key] = hosts.value(key, std::string());
    nlohmann::json doc{{"hosts", all}, {"sha256", sha256}};
    write(tmp_.path() / "sources.json", doc.dump(2));
    env_.set("NORVEL_RUNTIME_SOURCES", (tmp_.path() / "sources.json").string());
  }

  static void write(std::filesystem::path const& file, std::string const& content) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }

  static void write_program(std::filesystem::path const& file, std::string const& script) {
    write(file, script);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  }

  static std::string read(std::filesystem::path const& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The client's own Python, as uv leaves it.
  std::filesystem::path add_runtime_python(std::string const& folder = "cpython-3.11.14-linux-x86_64-gnu") {
    auto dir = runtimes() / "uv-python" / folder;
    write_program(dir / "bin" / "python3", "#!/bin/sh\nexit 0\n");
    return dir;
  }

 private:
  TempFolder tmp_;
  ScopedEnv env_;
};

}  // namespace norvel::test
