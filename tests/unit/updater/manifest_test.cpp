// Reading the update manifest and the package of this build's platform.
#include "updater/manifest.hpp"

#include <gtest/gtest.h>

namespace norvel::updater {
namespace {

// The windows entry has a number where its URL should be, yet the document still parses: platform
// entries are judged when package_for asks for one, so a broken entry costs that platform alone.
TEST(UpdateManifest, ReadsTheOfferAndKeepsTheRawDocument) {
  auto manifest = parse_manifest(R"({
    "version": "1.0.6000-rc.1",
    "notes": "新功能",
    "pub_date": "2026-01-01T00:00:00Z",
    "min_supported_version": "1.0.5000",
    "platforms": {
      "linux-x86_64": {"url": "https://dl.example.test/p.tar.gz", "signature": "c2ln"},
      "windows-x86_64": {"url": 7}
    }
  })");
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->version, "1.0.6000-rc.1");
  EXPECT_EQ(manifest->parsed_version.pre, "rc.1");
  EXPECT_EQ(manifest->notes, "新功能");
  // The parsed document stays whole in raw, so a field such as min_supported_version can be read
  // from there later.
  EXPECT_EQ(manifest->raw.at("min_supported_version"), "1.0.5000");
  auto package = manifest->package_for("linux-x86_64");
  ASSERT_TRUE(package) << package.error().message;
  EXPECT_EQ(package->url, "https://dl.example.test/p.tar.gz");
  EXPECT_EQ(package->signature, "c2ln");
  EXPECT_FALSE(manifest->package_for("windows-x86_64")) << "another platform's broken entry stays its own";
  EXPECT_FALSE(manifest->package_for("darwin-aarch64"));

  // A null notes field counts as absent, and a document without a platforms object still parses.
  // The lack of a package shows up at package_for, whose message names the platform asked for.
  auto bare = parse_manifest(R"({"version": "2.0.0", "notes": null})");
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_FALSE(bare->notes);
  auto missing = bare->package_for("linux-x86_64");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "the update manifest offers no package for `linux-x86_64`");
}

TEST(UpdateManifest, RefusesDocumentsItCannotTrust) {
  // These must fail in parse_manifest itself. A version needs three numeric parts and no leading
  // v, and notes or platforms of the wrong JSON type sink the whole document.
  for (char const* text : {
           "",
           "not json",
           R"(["version", "1.0.0"])",
           R"({"notes": "no version"})",
           R"({"version": 100})",
           R"({"version": "v1.0.0"})",
           R"({"version": "1.0"})",
           R"({"version": "1.0.0", "notes": 5})",
           R"({"version": "1.0.0", "platforms": []})",
       }) {
    EXPECT_FALSE(parse_manifest(text)) << text;
  }
  for (char const* entry : {
           R"("just text")",
           R"({"signature": "c2ln"})",
           R"({"url": "ftp://dl.example.test/p", "signature": "c2ln"})",
           R"({"url": "/relative/p.tar.gz", "signature": "c2ln"})",
           R"({"url": "https://dl.example.test/p"})",
           R"({"url": "https://dl.example.test/p", "signature": ""})",
       }) {
    auto manifest = parse_manifest(std::string(R"({"version": "1.0.0", "platforms": {"linux-x86_64": )") + entry + "}}");
    // The manifest has to parse before package_for can be tested, which pins the refusal on the
    // entry and not on the JSON spliced together above.
    ASSERT_TRUE(manifest) << entry;
    EXPECT_FALSE(manifest->package_for("linux-x86_64")) << entry;
  }
}

}  // namespace
}  // namespace norvel::updater
