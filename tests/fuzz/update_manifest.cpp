// What the update server sends: the manifest and the minisign key and signature texts are read
// without fault; a signature made with a key verifies the data it was made for, in both of its
// textual forms, and fails for other data, another trusted comment or another key.
#include "fuzz_check.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

#include <sodium.h>

#include <array>
#include <string>

using namespace norvel;

namespace {

// The id is eight raw bytes, the width minisign gives a key id; it is copied as it stands into the
// key and into each signature.
struct Keys {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pub{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
  std::string id = std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
};

// Built on the first call and shared by all later inputs. The fixed seed gives the same key pair
// in every run, so a saved input replays with the same signatures. sodium_init returns 1 when the
// library is already running, so only a negative result is a failure.
Keys const& keys() {
  static Keys const k = [] {
    Keys made;
    if (sodium_init() < 0) fuzz::fail("libsodium does not start");
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    seed.fill(7);
    crypto_sign_seed_keypair(made.pub.data(), made.secret.data(), seed.data());
    return made;
  }();
  return k;
}

// The explicit count keeps zero bytes, which keys and signatures may hold.
std::string bytes(unsigned char const* p, std::size_t n) { return std::string(reinterpret_cast<char const*>(p), n); }

// The length libsodium reports counts a closing NUL: 42 raw bytes need 57, of which 56 are text.
std::string base64(std::string_view raw) {
  std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<unsigned char const*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// The encoded line holds 2 + 8 + 32 = 42 bytes: algorithm, key id, public key.
std::string public_key_file() {
  return "untrusted comment: minisign public key\n" + base64("Ed" + keys().id + bytes(keys().pub.data(), 32)) + "\n";
}

// The signature file minisign writes, prehashed or over the data itself.
std::string signature_file(std::string_view data, bool prehashed, std::string const& comment) {
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  if (prehashed) {
    // A null key of length 0 makes this a plain, unkeyed BLAKE2b hash of 64 bytes, and the
    // signature then covers the hash instead of the data.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<unsigned char const*>(data.data()), data.size(),
                       nullptr, 0);
    crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), keys().secret.data());
  } else {
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<unsigned char const*>(data.data()), data.size(),
                         keys().secret.data());
  }
  // The second signature covers the first one's 64 bytes followed by the comment, which ties the
  // comment to this very signature.
  std::string const signed_comment = bytes(sig.data(), sig.size()) + comment;
  std::array<unsigned char, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<unsigned char const*>(signed_comment.data()),
                       signed_comment.size(), keys().secret.data());
  // "ED" marks a prehashed signature and "Ed" a direct one; the line encodes 2 + 8 + 64 = 74
  // bytes. The comment must hold no line break, or the lines after it would shift.
  return "untrusted comment: signature\n" + base64((prehashed ? "ED" : "Ed") + keys().id + bytes(sig.data(), 64)) +
         "\ntrusted comment: " + comment + "\n" + base64(bytes(global.data(), global.size())) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const text = fuzz::as_text(data, size);
  if (auto manifest = updater::parse_manifest(text)) {
    (void)manifest->package_for("linux-x86_64");
    // The names come from the input itself, so the lookup also meets names no real platform has.
    if (manifest->raw.contains("platforms") && manifest->raw["platforms"].is_object())
      for (auto const& [name, entry] : manifest->raw["platforms"].items()) (void)manifest->package_for(name);
  }
  // Building the key text goes through keys(), so libsodium is started before the verifications
  // below.
  auto const key = updater::parse_public_key(public_key_file());
  fuzz::check(bool(key), "the test key does not read");
  // The input serves as signature and as data at once; either verdict will do, so the result is
  // dropped.
  if (auto parsed = updater::parse_signature(text)) (void)updater::verify_signature(*key, *parsed, text);
  if (auto parsed = updater::parse_public_key(text)) (void)updater::key_id_text(parsed->key_id);

  // The first line of the input, without line breaks, is the trusted comment.
  std::string comment(text.substr(0, std::min<std::size_t>(text.find('\n'), 80)));
  // The cut at the first line feed can still leave a carriage return: "v1\r\nrest" becomes "v1".
  std::erase_if(comment, [](char c) { return c == '\r' || c == '\n'; });
  for (bool const prehashed : {true, false}) {
    std::string const file = signature_file(text, prehashed, comment);
    // The second form is the whole file, comment lines included, encoded in base64 once more.
    for (auto const& form : {file, base64(file)}) {
      auto sig = updater::parse_signature(form);
      fuzz::check(bool(sig), "a signature minisign would write does not read", sig ? "" : sig.error().message);
      fuzz::check(sig->prehashed == prehashed && sig->trusted_comment == comment, "a signature reads otherwise",
                  sig->trusted_comment);
      auto verified = updater::verify_signature(*key, *sig, text);
      fuzz::check(bool(verified), "a signature does not verify its data", verified ? "" : verified.error().message);
      fuzz::check(!updater::verify_signature(*key, *sig, std::string(text) + "x"), "a signature verifies other data");
      // Only the comment changes; the signature over the data still holds, so the refusal has to
      // come from the second signature.
      auto other_comment = *sig;
      other_comment.trusted_comment += "x";
      fuzz::check(!updater::verify_signature(*key, other_comment, text), "a signature verifies another comment");
      // One bit of the key is flipped while its id stays, so the refusal cannot rest on a mismatch
      // of ids.
      auto other_key = *key;
      other_key.key[0] ^= 1;
      fuzz::check(!updater::verify_signature(other_key, *sig, text), "a signature verifies under another key");
      // The trusted comment alone, as a check reads the publisher's minimum before any download.
      fuzz::check(bool(updater::verify_trusted_comment(*key, *sig)), "a trusted comment does not verify");
      fuzz::check(!updater::verify_trusted_comment(*key, other_comment), "another trusted comment verifies");
      fuzz::check(!updater::verify_trusted_comment(other_key, *sig), "a trusted comment verifies under another key");
    }
  }

  // A field is found only as a whole "name:value" between separators, and its value holds none.
  auto const field = updater::trusted_comment_field(text, "min_supported_version");
  if (field) {
    fuzz::check(field->find_first_of(" \t") == std::string::npos, "a field's value runs past a separator", *field);
    auto const whole = "min_supported_version:" + *field;
    bool at_a_boundary = false;
    // Every occurrence is tried, as the first may sit inside a longer name: in
    // "xmin_supported_version:1 min_supported_version:1" the one at 1 follows an "x", the one at
    // 25 a space.
    for (auto at = text.find(whole); at != std::string_view::npos && !at_a_boundary; at = text.find(whole, at + 1))
      at_a_boundary = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\t';
    fuzz::check(at_a_boundary, "a field was found inside another one", *field);
  }
  auto const appended = std::string(comment) + "\tmin_supported_version:1.2.3";
  // A comment that already names the field is let through, since the lookup may then give the
  // earlier value. An absent field compares unequal to the text, so it fails the check as well.
  fuzz::check(comment.find("min_supported_version:") != std::string::npos ||
                  updater::trusted_comment_field(appended, "min_supported_version") == std::string("1.2.3"),
              "an appended field is not found", appended);
  return 0;
}
