/*
 * Turns a release description into two routes on the loopback server: the manifest at its fixed
 * path and the package it names.
 */
#include "sim/updates/update_server.hpp"

namespace norvel::test {

nlohmann::json manifest_for(Release const& release, std::string const& package_url) {
  nlohmann::json doc = nlohmann::json::object();
  doc["version"] = release.version;
  if (release.notes) doc["notes"] = *release.notes;
  doc["pub_date"] = "2026-01-01T00:00:00Z";
  doc["platforms"][release.platform] = {{"url", package_url}, {"signature", release.signature}};
  // A null value is left out, so the manifest lacks the field instead of carrying an explicit
  // null.
  if (!release.min_supported_version.is_null()) doc["min_supported_version"] = release.min_supported_version;
  return doc;
}

void UpdateServer::publish(Release const& release) {
  // The same path goes into the manifest's url and the package's route, so the link resolves:
  // version "1.2.0" gives "/packages/1.2.0.tar.gz".
  std::string const path = "/packages/" + release.version + ".tar.gz";
  server_.route(manifest_path, CannedResponse::ok(manifest_for(release, endpoint() + path).dump()));
  server_.route(path, release.chunked ? CannedResponse::chunked_body(release.package) : CannedResponse::ok(release.package));
}

}  // namespace norvel::test
