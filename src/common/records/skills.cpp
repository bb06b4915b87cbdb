/*
 * Reads the market's answer and env.json into records, writes local skills as JSON and
 * fingerprints their files. collect_skill_items reads each item's file and passes the raw bytes to
 * sha256_hex, without parsing them.
 */
#include "common/records/skills.hpp"

#include "common/fs_utils.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace norvel::common {

Result<void> read_value(JsonNode const& node, MarketSkillItem& out) {
  return StructReader(node, "MarketSkillItem").required("id", out.id).required("name", out.name).read();
}

Result<void> read_value(JsonNode const& node, EnvEntry& out) {
  return StructReader(node, "EnvEntry").required("dev", out.dev).required("build", out.build).read();
}

Result<std::vector<MarketSkillItem>> read_market_skill_items(std::string_view body) {
  return read_json_text<std::vector<MarketSkillItem>>(body);
}

Result<std::map<std::string, EnvEntry>> read_skills_env(std::string_view text) {
  return read_json_text<std::map<std::string, EnvEntry>>(text);
}

void to_json(OrderedJson& j, SkillItem const& v) {
  j = OrderedJson::object();
  j["name"] = v.name;
  j["description"] = v.description;
  j["path"] = v.path;
}

void to_json(OrderedJson& j, SkillListItem const& v) {
  j = OrderedJson::object();
  j["name"] = v.name;
  j["description"] = v.description;
  j["path"] = v.path;
  j["hash"] = v.hash;
}

namespace {

// Returns an empty string if OpenSSL reports failure, the same mark an unreadable file gets.
std::string sha256_hex(std::string_view bytes) {
  // Sized for the largest digest; length then tells how much was filled, 32 bytes for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  std::string hex;
  hex.reserve(length * 2);
  // Two digits per byte, zero-padded: 10 becomes 0a, so 32 bytes give 64 digits.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

std::vector<SkillListItem> collect_skill_items(std::vector<SkillItem> const& items) {
  std::vector<SkillListItem> out;
  out.reserve(items.size());
  for (auto const& item : items) {
    auto bytes = read_file_bytes(item.path);
    // A failed read still yields an entry; a readable but empty file gets a full 64-digit hash.
    out.push_back({item.name, item.description, item.path, bytes ? sha256_hex(*bytes) : std::string()});
  }
  return out;
}

}  // namespace norvel::common
