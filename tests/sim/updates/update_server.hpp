// The update server on a loopback port: the manifest at its fixed address and the packages it
// names, built from a release description.
#pragma once

#include "sim/downloads/download_server.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace norvel::test {

struct Release {
  explicit Release(std::string v, std::optional<std::string> n = std::nullopt)
      : version(std::move(v)), notes(std::move(n)) {}

  std::string version;
  std::optional<std::string> notes;
  nlohmann::json min_supported_version;  // null: absent; the manifest's field, which nothing signs
  // The minimum the publisher signs, in the trusted comment of the package's signature.
  std::optional<std::string> signed_minimum;
  std::string platform = "linux-x86_64";
  std::string package;                   // the bytes served
  std::string signature;                 // the manifest's signature text
  bool chunked = false;                  // serve the package without a length
};

// The manifest document for `release` whose package lives at `package_url`.
nlohmann::json manifest_for(Release const& release, std::string const& package_url);

class UpdateServer {
 public:
  // The manifest's address below the endpoint, fixed by the program.
  static constexpr char const* manifest_path = "/updates/win-x86_64/latest.json";

  // "http://127.0.0.1:<port>", the program's updater endpoint.
  std::string endpoint() const { return server_.base_url(); }
  // Serves the release's manifest and its package at "/packages/<version>.tar.gz".
  void publish(Release const& release);
  // Serves anything at the manifest's address.
  void serve_manifest(CannedResponse response) { server_.route(manifest_path, std::move(response)); }
  // Serves anything at another address of the server.
  void route(std::string const& target, CannedResponse response) { server_.route(target, std::move(response)); }
  std::vector<SeenRequest> requests() const { return server_.requests(); }

 private:
  DownloadServer server_;
};

}  // namespace norvel::test
