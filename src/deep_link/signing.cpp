/*
 * Decides whether a link may run its action. The signature check recomputes an HMAC over a
 * canonical text of the action, expiry and parameters and compares it with the one the link
 * carries, once the expiry has been found within its window. A separate check ties the link to the
 * signed-in user. Both return nothing on success and otherwise the error of the first step that
 * failed.
 */
#include "deep_link/signing.hpp"

#include "common/user_manager.hpp"
#include "common/utf8.hpp"
#include "deep_link/detail/text.hpp"
#include "deep_link/settings.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace norvel::deeplink {
namespace {

using Kind = DeepLinkError::Kind;

// An optional sign, then decimal digits only, within the signed 64-bit range.
std::optional<long long> parse_expiry(std::string_view text) {
  // from_chars reads a "-" but no "+"; at most one sign either way.
  bool const plus = !text.empty() && text.front() == '+';
  // "+5" becomes "5" for from_chars; "+-5" becomes "-5", which the digit test refuses because a
  // "-" is skipped only when no "+" came first.
  if (plus) text.remove_prefix(1);
  auto const digits = !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
  // A lone sign leaves no digits and is refused here, as are spaces and any trailing text.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digit test does not bound the length: 9223372036854775808 is one past the range, sets ec
  // and is refused, not clamped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The size test must come first, since CRYPTO_memcmp reads a.size() bytes from both sides.
bool same_bytes(std::string_view a, std::string_view b) {
  // The length is not secret; the bytes are compared in constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string deep_link_key() {
  if (char const* value = std::getenv("PELMAX_DEEP_LINK_KEY")) {
    std::string_view key(value);
    if (!key.empty() && common::is_valid_utf8(key)) return std::string(key);
  }
  return std::string(settings::default_signing_key);
}

// The map's iteration gives the key order, whatever order the link had: action "run-flow", expiry
// 100 and parameters b=2, a=1 give "run-flow|100|a=1&b=2". A signer must produce exactly these
// bytes.
std::string canonical_message(std::string_view action, long long expiry,
                              std::map<std::string, std::string> const& params) {
  std::string pairs;
  for (auto const& [key, value] : params) {
    if (key == "__sig" || key == "__exp") continue;
    if (!pairs.empty()) pairs += '&';
    pairs += key;
    pairs += '=';
    pairs += value;
  }
  return fmt::format("{}|{}|{}", action, expiry, pairs);
}

std::optional<std::string> hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  auto const* made = EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                               reinterpret_cast<unsigned char const*>(message.data()), message.size(), digest,
                               sizeof digest, &length);
  if (made == nullptr) return std::nullopt;
  std::string hex;
  hex.reserve(length * 2);
  // Two digits for each byte, so 0x0a gives "0a" and the 32-byte digest 64 characters. The
  // comparison is by exact bytes, so a signature in upper-case letters does not match.
  for (std::size_t i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::optional<DeepLinkError> verify_deep_link_signature(std::string_view action,
                                                        std::map<std::string, std::string> const& params,
                                                        runtime::Clock const& clock, std::chrono::seconds max_ahead) {
  auto sig = params.find("__sig");
  if (sig == params.end()) return deep_link_error(Kind::MissingParam, "__sig");
  auto exp_text = params.find("__exp");
  if (exp_text == params.end()) return deep_link_error(Kind::MissingParam, "__exp");
  auto expiry = parse_expiry(exp_text->second);
  if (!expiry) return deep_link_error(Kind::InvalidParam, "__exp not int");

  long long const now = std::chrono::floor<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
  // An expiry equal to the current second still passes. With now at 400 and a limit of 600
  // seconds, 1000 is the last value accepted and 1001 is refused as 601 seconds ahead.
  if (*expiry < now) return deep_link_error(Kind::Expired);
  // exp ≥ now here, so the difference fits an unsigned 64-bit value whatever the two are.
  std::uint64_t const ahead = static_cast<std::uint64_t>(*expiry) - static_cast<std::uint64_t>(now);
  if (ahead > static_cast<std::uint64_t>(max_ahead.count()))
    return deep_link_error(Kind::InvalidParam, fmt::format("__exp too far in future: {}s", ahead));

  // Without a digest nothing can match, so the link is refused as unsigned.
  auto expected = hmac_sha256_hex(deep_link_key(), canonical_message(action, *expiry, params));
  if (expected && same_bytes(*expected, sig->second)) return std::nullopt;
  // The error quotes the start of the link's own signature; the computed one is left out.
  return deep_link_error(Kind::SignatureInvalid, "got=" + detail::first_chars(sig->second, 16));
}

std::optional<DeepLinkError> check_link_user(std::map<std::string, std::string> const& params) {
  auto user = common::current_user_id();
  if (!user) return deep_link_error(Kind::LoginRequired);
  auto bound = params.find("user_id");
  // A link without user_id suits whichever user is signed in. When present, it is among the pairs
  // canonical_message covers.
  if (bound != params.end() && bound->second != *user) return deep_link_error(Kind::UserMismatch);
  return std::nullopt;
}

}  // namespace norvel::deeplink
