/*
 * Parses minisign public keys and signatures and verifies packages against them with libsodium.
 * The parsers take the plain text form or the same file wrapped in base64, and turn it into
 * fixed-size arrays. Verification compares the key ids, then checks the signature over the data or
 * its hash, then the global signature over the trusted comment. A caller parses both records
 * first, and should rely on the trusted comment only after a verification has succeeded.
 */
#include "updater/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace norvel::updater {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
// The trailing space belongs to the prefix: it is cut off with it and is not part of the signed
// comment.
constexpr std::string_view trusted_prefix = "trusted comment: ";

Result<void> ensure_sodium() {
  // The static makes initialisation run once, even with several threads. sodium_init gives 1 when
  // the library is already set up, so only a negative value is a failure.
  static int const status = sodium_init();
  if (status < 0) return fail("the signature library cannot be initialised");
  return ok();
}

// Strict decoding: standard alphabet, with padding, no white space. The output is never longer
// than the input, so a buffer of the text's size is enough. The decoder can stop early and still
// succeed, hence the test that `end` reached the end of the text.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  char const* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string_view trim_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view trim(std::string_view s) {
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// The lines are views into `text`, which must outlive them. Blank lines at the end are dropped,
// but those in between count: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(trim_line_end(text.substr(start)));
      break;
    }
    lines.push_back(trim_line_end(text.substr(start, nl - start)));
    start = nl + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A decoded text that is itself a minisign file, as the base64 forms carry them.
std::optional<std::string> decoded_file(std::string_view text) {
  auto decoded = base64_decode(trim(text));
  // A bare key line is valid base64 too, so the prefix decides whether the result is a wrapped
  // file.
  if (!decoded || !starts_with(*decoded, untrusted_prefix)) return std::nullopt;
  return decoded;
}

// `from` must hold at least N bytes; the callers check the decoded length before they copy.
template <std::size_t N>
void copy_bytes(std::string_view from, std::array<std::uint8_t, N>& to) {
  for (std::size_t i = 0; i < N; ++i) to[i] = static_cast<std::uint8_t>(from[i]);
}

// The 42 bytes are 2 for the algorithm, 8 for the key id (from offset 2) and 32 for the key (from
// offset 10).
Result<MinisignPublicKey> parse_key_line(std::string_view line) {
  auto bytes = base64_decode(line);
  if (!bytes || bytes->size() != 42) return fail("the public key is not a minisign public key");
  if (bytes->substr(0, 2) != "Ed") return fail("the public key uses an unsupported algorithm");
  MinisignPublicKey key;
  copy_bytes(std::string_view(*bytes).substr(2, 8), key.key_id);
  copy_bytes(std::string_view(*bytes).substr(10, 32), key.key);
  return key;
}

Result<MinisignSignature> parse_signature_file(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() != 4) return fail("the signature is not a minisign signature (expected four lines)");
  if (!starts_with(lines[0], untrusted_prefix)) return fail("the signature lacks its untrusted comment line");
  if (!starts_with(lines[2], trusted_prefix)) return fail("the signature lacks its trusted comment line");

  auto sig = base64_decode(lines[1]);
  // 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!sig || sig->size() != 74) return fail("the signature line is malformed");
  MinisignSignature out;
  auto const algorithm = sig->substr(0, 2);
  // The two algorithm marks differ only in case: "ED" signs a hash of the file, "Ed" the file
  // itself.
  if (algorithm == "ED") {
    out.prehashed = true;
  } else if (algorithm != "Ed") {
    return fail("the signature uses an unsupported algorithm");
  }
  copy_bytes(std::string_view(*sig).substr(2, 8), out.key_id);
  copy_bytes(std::string_view(*sig).substr(10, 64), out.signature);
  out.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));

  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("the trusted comment's signature is malformed");
  copy_bytes(*global, out.global_signature);
  return out;
}

}  // namespace

// Accepts three forms: a two-line key file, that file in base64, or the key line alone. Text that
// does not decode to a key file is tried as a key line.
Result<MinisignPublicKey> parse_public_key(std::string_view text) {
  auto body = trim(text);
  std::optional<std::string> decoded;
  if (!starts_with(body, untrusted_prefix)) decoded = decoded_file(body);
  // `file` may point into `decoded`, which therefore has to live until the parsing is done.
  std::string_view file = decoded ? std::string_view(*decoded) : body;
  if (!starts_with(file, untrusted_prefix)) return parse_key_line(file);
  auto lines = split_lines(file);
  if (lines.size() != 2) return fail("the public key is not a minisign public key file (expected two lines)");
  return parse_key_line(lines[1]);
}

Result<MinisignSignature> parse_signature(std::string_view text) {
  auto body = trim(text);
  if (starts_with(body, untrusted_prefix)) return parse_signature_file(text);
  auto decoded = decoded_file(body);
  if (!decoded) return fail("the signature is not a minisign signature");
  return parse_signature_file(*decoded);
}

namespace {

// The public verify functions all pass through here first, so this is also where libsodium gets
// initialised. A matching id only shows that the right key was chosen; the proof is the signature
// check that follows.
Result<void> check_key_id(MinisignPublicKey const& key, MinisignSignature const& signature) {
  if (auto ready = ensure_sodium(); !ready) return ready;
  if (signature.key_id != key.key_id) {
    return fail("the package was signed with key {}, not with the configured key {}", key_id_text(signature.key_id),
                key_id_text(key.key_id));
  }
  return ok();
}

// The global signature covers the signature and the trusted comment together.
Result<void> check_trusted_comment(MinisignPublicKey const& key, MinisignSignature const& signature) {
  // The order matters: the 64 raw signature bytes first, then the comment without its prefix. A
  // comment of 10 bytes makes a message of 74.
  std::string signed_comment(reinterpret_cast<char const*>(signature.signature.data()), signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<unsigned char const*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0) {
    return fail("the trusted comment of the package signature does not match the configured public key");
  }
  return ok();
}

// `message` is what the signature itself covers: the file's hash, or the file for a legacy one.
Result<void> check_signed(MinisignPublicKey const& key, MinisignSignature const& signature, std::string_view message) {
  if (crypto_sign_verify_detached(signature.signature.data(), reinterpret_cast<unsigned char const*>(message.data()),
                                  message.size(), key.key.data()) != 0)
    return fail("the package signature does not match the configured public key");
  // Checked as well, so that success also vouches for the trusted comment.
  return check_trusted_comment(key, signature);
}

// The view points into `hash`, so the caller's array must outlive its use.
std::string_view hash_text(std::array<unsigned char, crypto_generichash_BYTES_MAX> const& hash) {
  return {reinterpret_cast<char const*>(hash.data()), hash.size()};
}

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// A failed read need not set errno; EIO then stands in, so that the message does not report
// success.
Error read_failure(std::filesystem::path const& file) {
  return fail("the package {} cannot be read: {}", file.string(), std::strerror(errno != 0 ? errno : EIO));
}

}  // namespace

Result<void> verify_signature(MinisignPublicKey const& key, MinisignSignature const& signature, std::string_view data) {
  if (auto known = check_key_id(key, signature); !known) return known;
  if (!signature.prehashed) return check_signed(key, signature, data);
  // The full 64 bytes are needed: BLAKE2b mixes the output length into the hash, so a shorter one
  // would not be a prefix of this one.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<unsigned char const*>(data.data()), data.size(),
                     nullptr, 0);
  return check_signed(key, signature, hash_text(hash));
}

Result<void> verify_signature_file(MinisignPublicKey const& key, MinisignSignature const& signature,
                                   std::filesystem::path const& file) {
  if (auto known = check_key_id(key, signature); !known) return known;
  // Cleared so that read_failure does not report a value left by an earlier call.
  errno = 0;
  std::unique_ptr<std::FILE, FileClose> in(std::fopen(file.c_str(), "rb"));
  if (!in) return read_failure(file);
  // A legacy signature covers the file itself and the check needs the message in one piece, so the
  // whole file is held in memory. The other form is hashed in pieces of 1 MiB.
  if (!signature.prehashed) {
    std::string data;
    std::vector<char> buffer(1 << 20);
    while (std::size_t const n = std::fread(buffer.data(), 1, buffer.size(), in.get())) data.append(buffer.data(), n);
    if (std::ferror(in.get())) return read_failure(file);
    return check_signed(key, signature, data);
  }
  crypto_generichash_state state;
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_init(&state, nullptr, 0, hash.size());
  std::vector<unsigned char> buffer(1 << 20);
  while (std::size_t const n = std::fread(buffer.data(), 1, buffer.size(), in.get()))
    crypto_generichash_update(&state, buffer.data(), n);
  // fread gives 0 both at the end and on an error. Without this test, a read error would show up
  // as a signature mismatch.
  if (std::ferror(in.get())) return read_failure(file);
  crypto_generichash_final(&state, hash.data(), hash.size());
  return check_signed(key, signature, hash_text(hash));
}

// The bytes are printed last to first, as the id is a little-endian number: 01 02 03 04 05 06 07
// 08 gives "0807060504030201".
std::string key_id_text(KeyId const& id) {
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

// Needs no package data and says nothing about it; the package still has to go through
// verify_signature or verify_signature_file.
Result<void> verify_trusted_comment(MinisignPublicKey const& key, MinisignSignature const& signature) {
  if (auto id = check_key_id(key, signature); !id) return id;
  return check_trusted_comment(key, signature);
}

// Gives the value of the first field with that name, up to the next space or tab. In "timestamp:17
// file:app.zip" the name "file" gives "app.zip". A field "file:" gives an empty text, not nullopt.
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name) {
  std::size_t at = 0;
  while (at < comment.size()) {
    auto const end = comment.find_first_of(" \t", at);
    auto const field = comment.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // The length test keeps the index in range, and the colon test keeps "file" from matching
    // "filename:x".
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
      return std::string(field.substr(name.size() + 1));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace norvel::updater
