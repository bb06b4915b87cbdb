/*
 * Produces minisign key and signature files in two ways: byte by byte with libsodium from an
 * in-memory key pair, or by running the minisign program on key files. The in-memory path joins a
 * tag, the key id and the raw key or signature, then encodes that as base64 between comment lines.
 * The tool path works through files and returns the text of the signature file it wrote. Failures
 * in either path's checked steps are thrown as std::runtime_error.
 */
#include "sim/updates/signing.hpp"

#include "support/nats/process.hpp"

#include <boost/asio/io_context.hpp>
#include <sodium.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace norvel::test {
namespace {

void ensure_sodium() {
  // sodium_init() returns 1 when the library is already set up, so only a negative result is an
  // error and each entry point may call this again.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
}

std::string bytes_of(std::uint8_t const* data, std::size_t size) {
  return std::string(reinterpret_cast<char const*>(data), size);
}

void run_minisign(std::vector<std::string> const& args) {
  norvel::test::nats::Child child(norvel::test::nats::find_program("minisign"), args);
  int const code = child.wait();
  if (code != 0) throw std::runtime_error("minisign failed with exit code " + std::to_string(code));
}

}  // namespace

// Fields are separated by tabs, so a minimum of "1.2.0" adds a tab and
// "min_supported_version:1.2.0" after the file name. Without a minimum the field is left out
// entirely.
std::string trusted_comment_with(std::optional<std::string> const& signed_minimum) {
  std::string comment = "timestamp:1767225600\tfile:package.tar.gz";
  if (signed_minimum) comment += "\tmin_supported_version:" + *signed_minimum;
  return comment;
}

std::string base64(std::string_view bytes) {
  ensure_sodium();
  // The encoded length includes a NUL: 3 bytes give 4 characters plus the NUL, so the buffer holds
  // 5 and is cut back to 4.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string base64_decode(std::string_view text) {
  ensure_sodium();
  // Decoded bytes never outnumber the base64 characters, so the text's own size is enough room
  // until the real length is known.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // No characters are set to be ignored and no end pointer is passed, so a line break or anything
  // left over after the encoded text makes the decoding fail. Callers must pass a single line
  // without its newline.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("not base64: " + std::string(text));
  }
  out.resize(length);
  return out;
}

std::string TestKeyPair::public_key_file() const {
  // The key line is 2 tag bytes, 8 key id bytes and 32 key bytes, 42 in all, which become 56
  // base64 characters.
  std::string line = "Ed" + bytes_of(key_id.data(), key_id.size()) + bytes_of(public_key.data(), public_key.size());
  return "untrusted comment: minisign public key for the updater tests\n" + base64(line) + "\n";
}

TestKeyPair make_test_key_pair() {
  ensure_sodium();
  TestKeyPair keys;
  crypto_sign_keypair(keys.public_key.data(), keys.secret_key.data());
  // The id is random and not derived from the key; it ties a signature to its key because both
  // files carry the same 8 bytes.
  randombytes_buf(keys.key_id.data(), keys.key_id.size());
  return keys;
}

std::string sign_like_minisign(TestKeyPair const& keys, std::string_view data, bool prehashed,
                               std::string const& trusted_comment) {
  ensure_sodium();
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  // The prehashed form signs the 64-byte BLAKE2b hash of the data, the legacy form the data
  // itself. The tag written below must agree with this choice, or a verifier would check the
  // signature against the wrong bytes.
  if (prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<unsigned char const*>(data.data()), data.size(),
                       nullptr, 0);
    crypto_sign_detached(signature.data(), nullptr, hash.data(), hash.size(), keys.secret_key.data());
  } else {
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<unsigned char const*>(data.data()), data.size(),
                         keys.secret_key.data());
  }
  std::string const sig = bytes_of(signature.data(), signature.size());
  // The second signature covers the 64 raw signature bytes followed by the comment text, without
  // its "trusted comment: " label. Changing the comment, or moving it to another signature,
  // therefore breaks verification.
  std::string const signed_comment = sig + trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<unsigned char const*>(signed_comment.data()),
                       signed_comment.size(), keys.secret_key.data());

  // Tag, key id and signature make 2 + 8 + 64 = 74 bytes, or 100 base64 characters with padding.
  std::string const line = std::string(prehashed ? "ED" : "Ed") + bytes_of(keys.key_id.data(), keys.key_id.size()) + sig;
  return "untrusted comment: signature from the updater tests\n" + base64(line) + "\ntrusted comment: " +
         trusted_comment + "\n" + base64(bytes_of(global.data(), global.size())) + "\n";
}

ToolKeyPair minisign_generate(std::filesystem::path const& folder) {
  ToolKeyPair keys{folder / "minisign.pub", folder / "minisign.key"};
  // -W leaves the secret key without a password, so the tool does not stop to ask for one, and -f
  // lets it overwrite keys already in the folder.
  run_minisign({"-G", "-f", "-W", "-p", keys.public_key.string(), "-s", keys.secret_key.string()});
  return keys;
}

std::string minisign_sign(ToolKeyPair const& keys, std::filesystem::path const& file, bool legacy,
                          std::string const& trusted_comment) {
  // The suffix is appended to the full name, so "package.tar.gz" gives "package.tar.gz.minisig"
  // and no extension is replaced.
  auto const sig = std::filesystem::path(file.string() + ".minisig");
  std::vector<std::string> args{"-S", "-s", keys.secret_key.string(), "-m", file.string(), "-x", sig.string()};
  if (legacy) args.push_back("-l");
  // With an empty comment the option is left out and minisign writes its own default trusted
  // comment.
  if (!trusted_comment.empty()) {
    args.push_back("-t");
    args.push_back(trusted_comment);
  }
  run_minisign(args);
  return read_text_file(sig);
}

std::string read_text_file(std::filesystem::path const& file) {
  // Binary mode keeps the bytes unchanged on platforms that translate line endings.
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text_file(std::filesystem::path const& file, std::string_view bytes) {
  // A bare file name has no parent path, and there is then no folder to create.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace norvel::test
