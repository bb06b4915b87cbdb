// Reading minisign public keys and signatures and verifying a file with them (Ed25519, libsodium).
#pragma once

#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the file
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // covers signature || trusted comment
};

// Accepts the public key file, the file's text in base64 (the form the build settings keep), or
// the key line alone.
Result<MinisignPublicKey> parse_public_key(std::string_view text);

// Accepts the signature file or the file's text in base64.
Result<MinisignSignature> parse_signature(std::string_view text);

// Checks the key id, the file's signature and the trusted comment's signature; every check must
// pass for the file to count as signed.
Result<void> verify_signature(MinisignPublicKey const& key, MinisignSignature const& signature, std::string_view data);
// The same checks for a file. A prehashed signature is checked against the file read piece by
// piece; a legacy one covers the bytes themselves, so the file is read whole for it.
Result<void> verify_signature_file(MinisignPublicKey const& key, MinisignSignature const& signature,
                                   std::filesystem::path const& file);

// The trusted comment's own signature alone (with the key id): what the publisher put in the
// comment is then theirs, before the file it signs has arrived.
Result<void> verify_trusted_comment(MinisignPublicKey const& key, MinisignSignature const& signature);

// The value of `name` in a trusted comment of tab- or space-separated "name:value" fields (the
// form minisign writes its own timestamp and file name in); none when the comment has no such field.
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name);

// The key id as minisign prints it: 16 upper-case hex digits of the little-endian number.
std::string key_id_text(KeyId const& id);

}  // namespace norvel::updater
