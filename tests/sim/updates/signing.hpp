// Minisign key pairs and signatures for the updater tests: made in memory with libsodium, or by
// the minisign tool itself.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::test {

struct TestKeyPair {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};

  // "untrusted comment: ...\n<base64 key line>\n"
  std::string public_key_file() const;
};

// A fresh pair with a random key id.
TestKeyPair make_test_key_pair();

// The signature file minisign would write: prehashed ("ED") or legacy ("Ed").
std::string sign_like_minisign(TestKeyPair const& keys, std::string_view data, bool prehashed = true,
                               std::string const& trusted_comment = "timestamp:1767225600\tfile:package.tar.gz");

// The trusted comment minisign writes, with the publisher's signed minimum when there is one.
std::string trusted_comment_with(std::optional<std::string> const& signed_minimum);

std::string base64(std::string_view bytes);
// Throws std::runtime_error on text that is not base64.
std::string base64_decode(std::string_view text);

// The minisign tool, run without a password on its keys.
struct ToolKeyPair {
  std::filesystem::path public_key;
  std::filesystem::path secret_key;
};
// Throws std::runtime_error when the tool fails.
ToolKeyPair minisign_generate(std::filesystem::path const& folder);
// The signature file's text.
std::string minisign_sign(ToolKeyPair const& keys, std::filesystem::path const& file, bool legacy = false,
                          std::string const& trusted_comment = "");

std::string read_text_file(std::filesystem::path const& file);
// Creates the file's folder when it is missing.
void write_text_file(std::filesystem::path const& file, std::string_view bytes);

}  // namespace norvel::test
