// Reading minisign keys and signatures and checking a package against them.
#include "updater/minisign.hpp"

#include "sim/updates/signing.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace norvel::updater {
namespace {

using test::base64;
using test::base64_decode;
using test::sign_like_minisign;

// The low bytes check that the package is handled as raw data. None of them is zero, because
// building the string from a literal would stop there.
std::string const package = "package bytes \x01\x02\x03 that the server sent";

// Splits at line feeds and yields no empty last line after a final newline: "a\nb\n" gives "a" and
// "b". A carriage return stays part of its line.
std::vector<std::string> lines_of(std::string const& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    // On a last line without a newline, nl is npos; the length is then far too large and substr
    // cuts it to what remains.
    lines.push_back(text.substr(start, nl - start));
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  return lines;
}

// Ends each line with a newline, the last one too, so joining the result of lines_of restores a
// text that ended in one.
std::string join(std::vector<std::string> const& lines) {
  std::string out;
  for (auto const& l : lines) out += l + "\n";
  return out;
}

// Flips one bit of the base64-encoded bytes on `line`.
std::string flip_in_line(std::string const& signature, std::size_t line, std::size_t byte) {
  auto lines = lines_of(signature);
  // The byte index counts decoded bytes, not base64 characters. Flipping there keeps the length
  // and the encoding valid, so the line still reads as base64 and differs in exactly one bit.
  // Neither index is checked, so callers must stay within the text.
  std::string decoded = test::base64_decode(lines[line]);
  decoded[byte] = static_cast<char>(decoded[byte] ^ 0x01);
  lines[line] = base64(decoded);
  return join(lines);
}

TEST(Minisign, ReadsTheKeyInEachForm) {
  auto keys = test::make_test_key_pair();
  std::string const file = keys.public_key_file();
  std::string const key_line = lines_of(file)[1];
  // The same key must come out of the whole file, the file wrapped once more in base64, the bare
  // key line, and forms with stray blank lines or carriage returns.
  for (auto const& form : {file, base64(file), key_line, "\n" + key_line + "\r\n", join({"untrusted comment: x\r", key_line + "\r"})}) {
    auto key = parse_public_key(form);
    ASSERT_TRUE(key) << form << ": " << key.error().message;
    EXPECT_EQ(key->key_id, keys.key_id);
    EXPECT_EQ(key->key, keys.public_key);
  }
  // 2 + 40 = 42 bytes is the full length of a minisign key (2 for the algorithm, 8 for the id, 32
  // for the key), so the algorithm tag is the only reason to refuse it.
  std::string const wrong_algorithm = base64("Xy" + std::string(40, 'k'));
  for (auto const& bad : std::vector<std::string>{"", "untrusted comment: only a comment\n", "not base64 !!",
                                                   base64("too short"), wrong_algorithm,
                                                   file + "an extra line\n"}) {
    EXPECT_FALSE(parse_public_key(bad)) << bad;
  }
}

TEST(Minisign, AcceptsOnlyAnUntouchedPackageSignedWithTheConfiguredKey) {
  auto keys = test::make_test_key_pair();
  auto other = test::make_test_key_pair();
  auto same_id_other_key = test::make_test_key_pair();
  // With the id copied over, a comparison of key ids cannot tell the two pairs apart; the
  // signature check itself has to refuse.
  same_id_other_key.key_id = keys.key_id;
  auto key = parse_public_key(keys.public_key_file());
  ASSERT_TRUE(key);

  std::string const good = sign_like_minisign(keys, package);
  auto tampered_comment = lines_of(good);
  tampered_comment[2] = "trusted comment: timestamp:1767225600\tfile:other.tar.gz";

  struct Case {
    char const* name;
    std::string signature;
    std::string data;
    bool valid;
  } const cases[] = {
      {"prehashed", good, package, true},
      {"legacy", sign_like_minisign(keys, package, false), package, true},
      {"base64 of the file", base64(good), package, true},
      {"CRLF lines", [&] {
         std::string s;
         for (auto const& l : lines_of(good)) s += l + "\r\n";
         return s;
       }(), package, true},
      {"empty package", sign_like_minisign(keys, ""), "", true},
      {"tampered package", good, package + "!", false},
      {"tampered legacy package", sign_like_minisign(keys, package, false), "Package bytes", false},
      {"other key", sign_like_minisign(other, package), package, false},
      {"same key id, other key", sign_like_minisign(same_id_other_key, package), package, false},
      {"trusted comment changed", join(tampered_comment), package, false},
      {"global signature changed", flip_in_line(good, 3, 5), package, false},
      {"signature bit flipped", flip_in_line(good, 1, 20), package, false},
      {"key id changed", flip_in_line(good, 1, 3), package, false},
  };
  for (auto const& c : cases) {
    auto signature = parse_signature(c.signature);
    // The altered signatures must still parse, since they are well formed. This keeps the two
    // stages apart: parse_signature judges the shape, and verify_signature judges whether key,
    // signature and data belong together.
    ASSERT_TRUE(signature) << c.name << ": " << signature.error().message;
    EXPECT_EQ(bool(verify_signature(*key, *signature, c.data)), c.valid) << c.name;
  }

  auto wrong_key = verify_signature(*key, *parse_signature(sign_like_minisign(other, package)), package);
  ASSERT_FALSE(wrong_key);
  // The message has to name the id of the configured key, not that of the key which made the
  // signature.
  EXPECT_NE(wrong_key.error().message.find(key_id_text(keys.key_id)), std::string::npos) << wrong_key.error().message;
}

TEST(Minisign, RefusesMalformedSignatures) {
  auto keys = test::make_test_key_pair();
  auto const good = lines_of(sign_like_minisign(keys, package));
  // Works on a fresh copy of the good lines each time, so each malformed text differs from a valid
  // one in a single line.
  auto with_line = [&](std::size_t i, std::string replacement) {
    auto lines = good;
    lines[i] = std::move(replacement);
    return join(lines);
  };
  // Byte 0 is the first letter of the algorithm tag: 'E' is 0x45, and 0x45 ^ 0x01 is 0x44, 'D'.
  // Length, key id and signature bytes stay as they were, so the tag alone must cause the refusal.
  std::string const unknown_algorithm = [&] {
    auto lines = lines_of(flip_in_line(join(good), 1, 0));  // "ED" becomes "DD"
    return join(lines);
  }();
  // A signature needs exactly four lines, so both three and five are refused. The 63-byte global
  // signature is one byte short of the 64 that Ed25519 uses.
  for (auto const& bad : std::vector<std::string>{
           "",
           "garbage",
           base64("untrusted comment: but nothing else"),
           join({good[0], good[1], good[2]}),
           join({good[0], good[1], good[2], good[3], "a fifth line"}),
           with_line(0, "comment: missing its prefix"),
           with_line(2, "untrusted comment: in place of the trusted one"),
           with_line(1, base64("EDshort")),
           with_line(1, "!!not base64!!"),
           with_line(3, base64(std::string(63, 'g'))),
           unknown_algorithm,
       }) {
    EXPECT_FALSE(parse_signature(bad)) << bad;
  }
}

}  // namespace
}  // namespace norvel::updater
