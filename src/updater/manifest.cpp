/*
 * Reads the update manifest in two stages. parse_manifest checks the top-level fields and keeps
 * the whole document in `raw`; package_for later takes one platform's entry from there and checks
 * it. Failures come back as errors that say which part was wrong.
 */
#include "updater/manifest.hpp"

#include "updater/detail/web_address.hpp"

namespace norvel::updater {
namespace {

using nlohmann::json;

// A missing key and a null both give an empty optional; any other value that is not text is an
// error.
Result<std::optional<std::string>> optional_text(json const& doc, char const* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail("the update manifest's `{}` is not text", key);
  return std::optional<std::string>(it->get<std::string>());
}

Result<PlatformPackage> read_package(std::string const& platform, json const& entry) {
  if (!entry.is_object()) return fail("the update manifest's package for `{}` is not an object", platform);
  PlatformPackage package;
  auto url = entry.find("url");
  if (url == entry.end() || !url->is_string() || !detail::is_web_address(url->get<std::string>())) {
    return fail("the update manifest's package for `{}` has no valid `url`", platform);
  }
  package.url = url->get<std::string>();
  // Only the presence of a non-empty text is checked here, not whether it parses as a signature.
  auto signature = entry.find("signature");
  if (signature == entry.end() || !signature->is_string() || signature->get<std::string>().empty()) {
    return fail("the update manifest's package for `{}` has no `signature`", platform);
  }
  package.signature = signature->get<std::string>();
  return package;
}

}  // namespace

Result<UpdateManifest> parse_manifest(std::string_view text) {
  // The `false` turns off exceptions, so malformed text gives a discarded value, tested next.
  auto doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return fail("the update manifest is not valid JSON");
  if (!doc.is_object()) return fail("the update manifest is not a JSON object");

  UpdateManifest manifest;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) return fail("the update manifest has no text `version`");
  manifest.version = version->get<std::string>();
  auto parsed = parse_version(manifest.version);
  if (!parsed) return fail("the update manifest's version is not valid: {}", parsed.error().message);
  manifest.parsed_version = *parsed;

  auto notes = optional_text(doc, "notes");
  if (!notes) return notes.error();
  manifest.notes = *notes;
  auto pub_date = optional_text(doc, "pub_date");
  if (!pub_date) return pub_date.error();
  manifest.pub_date = *pub_date;

  // The entries inside are not looked at yet. A missing `platforms` passes, but a null one fails,
  // unlike a null `notes`.
  if (auto platforms = doc.find("platforms"); platforms != doc.end() && !platforms->is_object()) {
    return fail("the update manifest's `platforms` is not an object");
  }
  // Moved last, because the lookups above and the `version` iterator need `doc` intact.
  manifest.raw = std::move(doc);
  return manifest;
}

Result<PlatformPackage> UpdateManifest::package_for(std::string const& platform) const {
  auto platforms = raw.find("platforms");
  // `contains` must come first, since `at` throws for a key that is not there.
  if (platforms == raw.end() || !platforms->contains(platform)) {
    return fail("the update manifest offers no package for `{}`", platform);
  }
  return read_package(platform, platforms->at(platform));
}

}  // namespace norvel::updater
