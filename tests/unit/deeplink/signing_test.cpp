// The signature and expiry of signed links, the signing key's sources, and the user binding.
#include "common/user_manager.hpp"
#include "deep_link/signing.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "unit/deeplink/deeplink_fixture.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include "support/paths.hpp"

namespace norvel::test {
namespace {

using deeplink::DeepLinkError;
using K = DeepLinkError::Kind;
using Params = std::map<std::string, std::string>;

// The fake clock's wall time: 2025-01-01T00:00:00Z.
constexpr long long now_s = 1735689600;

// Reads the key from the source tree so the tests hold no copy of it. A missing file or field
// throws and fails the test instead of yielding an empty key.
std::string configured_key() {
  std::ifstream in(norvel::test::source_dir().string() + "/config/deep_link.json");
  return nlohmann::json::parse(in).at("signing_key").get<std::string>();
}

std::string sign(std::string const& key, std::string const& message) {
  return deeplink::hmac_sha256_hex(key, message).value();
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can have.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Starts each test on the configured key, whatever the shell holds, and checks against the
// fixture's fake clock. In verify, std::nullopt means the link was accepted.
class SigningTest : public DeepLinkTest {
 protected:
  SigningTest() { env_.clear("PELMAX_DEEP_LINK_KEY"); }
  std::optional<DeepLinkError> verify(std::string const& action, Params const& params) {
    return deeplink::verify_deep_link_signature(action, params, clock_);
  }
  ScopedEnv env_;
};

TEST_F(SigningTest, HmacIsTheStandardOne) {
  // RFC 4231, test case 2.
  EXPECT_EQ(sign("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST_F(SigningTest, KeyComesFromTheEnvironmentOrTheSetting) {
  auto const configured = configured_key();
  EXPECT_EQ(configured.size(), 48u);
  EXPECT_EQ(deeplink::deep_link_key(), configured);
  // An empty variable counts as unset, and so does one that is not valid UTF-8, as below. Neither
  // may replace the configured key.
  env_.set("PELMAX_DEEP_LINK_KEY", "");
  EXPECT_EQ(deeplink::deep_link_key(), configured);
  env_.set("PELMAX_DEEP_LINK_KEY", "\xff\xfe");
  EXPECT_EQ(deeplink::deep_link_key(), configured);
  env_.set("PELMAX_DEEP_LINK_KEY", "rotated-key");
  EXPECT_EQ(deeplink::deep_link_key(), "rotated-key");

  // Read at every check: a link signed with the new key passes at once.
  Params p{{"__exp", std::to_string(now_s + 10)}};
  // With no parameters the signed text still ends in its separator: "oauth-callback|1735689610|".
  p["__sig"] = sign("rotated-key", "oauth-callback|" + std::to_string(now_s + 10) + "|");
  EXPECT_EQ(verify("oauth-callback", p), std::nullopt);
  env_.clear("PELMAX_DEEP_LINK_KEY");
  // The same link, now checked with the configured key again, no longer matches.
  EXPECT_EQ(verify("oauth-callback", p)->kind, K::SignatureInvalid);
}

TEST_F(SigningTest, ChecksRunInOrderAndTheFirstFailureDecides) {
  auto const key = configured_key();
  // Expiry text relative to the fake clock: e(60) is "1735689660".
  auto const e = [](long long offset) { return std::to_string(now_s + offset); };
  // The canonical message each case is signed over, written out by hand.
  auto const signed_over = [&](std::string const& message) { return sign(key, message); };
  struct Case {
    char const* what;
    std::string action;
    Params params;
    std::optional<DeepLinkError> expected;
  };
  // The signed text is the action, the expiry and the remaining parameters sorted by name, so code
  // comes before state whatever their order in the link. __exp and __sig are not among the
  // parameters.
  std::string const good = signed_over("oauth-callback|" + e(60) + "|code=c1&state=s1");
  // The order is: __sig present, __exp present, expiry a 64-bit decimal, not past, not too far
  // ahead, and the signature last. Both ends of the window count as inside: 0 and 600 seconds
  // pass, -1 is expired and 601 too far. The extreme values need care, as subtracting the time
  // from the smallest would overflow. "+000" before the number passes because the parsed expiry is
  // signed, not its text. Hex digits must be lower case, and an error quotes at most 16 characters
  // of the signature given.
  std::vector<Case> const cases = {
      {"valid", "oauth-callback", {{"state", "s1"}, {"code", "c1"}, {"__exp", e(60)}, {"__sig", good}}, std::nullopt},
      {"no parameters", "oauth-callback", {}, deeplink::deep_link_error(K::MissingParam, "__sig")},
      {"no __exp", "oauth-callback", {{"__sig", good}}, deeplink::deep_link_error(K::MissingParam, "__exp")},
      {"hex expiry", "x", {{"__sig", "s"}, {"__exp", "0x10"}}, deeplink::deep_link_error(K::InvalidParam, "__exp not int")},
      {"fraction", "x", {{"__sig", "s"}, {"__exp", "1.5"}}, deeplink::deep_link_error(K::InvalidParam, "__exp not int")},
      {"empty expiry", "x", {{"__sig", "s"}, {"__exp", ""}}, deeplink::deep_link_error(K::InvalidParam, "__exp not int")},
      {"sign only", "x", {{"__sig", "s"}, {"__exp", "+"}}, deeplink::deep_link_error(K::InvalidParam, "__exp not int")},
      {"two signs", "x", {{"__sig", "s"}, {"__exp", "+-5"}}, deeplink::deep_link_error(K::InvalidParam, "__exp not int")},
      {"beyond 64 bits", "x", {{"__sig", "s"}, {"__exp", "9223372036854775808"}},
       deeplink::deep_link_error(K::InvalidParam, "__exp not int")},
      {"expired beats a wrong signature", "x", {{"__sig", "bad"}, {"__exp", e(-1)}},
       deeplink::deep_link_error(K::Expired)},
      {"far negative", "x", {{"__sig", "bad"}, {"__exp", "-9223372036854775808"}}, deeplink::deep_link_error(K::Expired)},
      {"expiry now", "x", {{"__exp", e(0)}, {"__sig", signed_over("x|" + e(0) + "|")}}, std::nullopt},
      {"expiry at the limit", "x", {{"__exp", e(600)}, {"__sig", signed_over("x|" + e(600) + "|")}}, std::nullopt},
      {"expiry past the limit", "x", {{"__exp", e(601)}, {"__sig", signed_over("x|" + e(601) + "|")}},
       deeplink::deep_link_error(K::InvalidParam, "__exp too far in future: 601s")},
      {"largest expiry", "x", {{"__sig", "s"}, {"__exp", "9223372036854775807"}},
       deeplink::deep_link_error(K::InvalidParam,
                                 "__exp too far in future: " + std::to_string(9223372036854775807LL - now_s) + "s")},
      {"sign and zeros are not signed", "x",
       {{"__exp", "+000" + e(5)}, {"__sig", signed_over("x|" + e(5) + "|")}}, std::nullopt},
      {"tampered value", "oauth-callback", {{"state", "s2"}, {"code", "c1"}, {"__exp", e(60)}, {"__sig", good}},
       deeplink::deep_link_error(K::SignatureInvalid, "got=" + good.substr(0, 16))},
      {"other action", "install-mcp", {{"state", "s1"}, {"code", "c1"}, {"__exp", e(60)}, {"__sig", good}},
       deeplink::deep_link_error(K::SignatureInvalid, "got=" + good.substr(0, 16))},
      {"upper case", "oauth-callback", {{"state", "s1"}, {"code", "c1"}, {"__exp", e(60)}, {"__sig", upper(good)}},
       deeplink::deep_link_error(K::SignatureInvalid, "got=" + upper(good.substr(0, 16)))},
      {"empty signature", "x", {{"__exp", e(5)}, {"__sig", ""}}, deeplink::deep_link_error(K::SignatureInvalid, "got=")},
      {"short signature", "x", {{"__exp", e(5)}, {"__sig", "abc"}},
       deeplink::deep_link_error(K::SignatureInvalid, "got=abc")},
      {"decoded values are signed", "run-flow",
       {{"q", "a b"}, {"__exp", e(5)}, {"__sig", signed_over("run-flow|" + e(5) + "|q=a b")}}, std::nullopt},
  };
  // The whole error is compared, its detail text included, so a refusal for the wrong reason fails
  // too.
  for (auto const& c : cases) EXPECT_EQ(verify(c.action, c.params), c.expected) << c.what;
}

TEST_F(SigningTest, NothingOfTheKeyOrExpectedSignatureShowsInTheError) {
  auto const key = configured_key();
  auto const message = "x|" + std::to_string(now_s + 5) + "|";
  auto const expected = sign(key, message);
  // A signature of full length with wrong digits, so the refusal comes from the comparison itself
  // and not from a missing or short value.
  auto refused = verify("x", {{"__exp", std::to_string(now_s + 5)}, {"__sig", std::string(64, '0')}});
  ASSERT_TRUE(refused);
  // What is shown is the start of the link's own signature, nothing computed here.
  EXPECT_EQ(refused->message(), "签名校验失败: got=0000000000000000");
  EXPECT_EQ(refused->message().find(key), std::string::npos);
  // Even the first 8 digits of the right signature would be a leak.
  EXPECT_EQ(refused->message().find(expected.substr(0, 8)), std::string::npos);
}

TEST_F(SigningTest, UserBindingNeedsTheSignedInUser) {
  struct Case {
    std::optional<std::string> signed_in;
    Params params;
    std::optional<DeepLinkError> expected;
  };
  // Being signed in is decided first, so without a user the link's user_id makes no difference. A
  // link without user_id suits any signed-in user, but an empty one is a mismatch, and the
  // comparison is case-sensitive.
  std::vector<Case> const cases = {
      {std::nullopt, {}, deeplink::deep_link_error(K::LoginRequired)},
      {std::nullopt, {{"user_id", "u1"}}, deeplink::deep_link_error(K::LoginRequired)},
      {"u1", {}, std::nullopt},
      {"u1", {{"user_id", "u1"}}, std::nullopt},
      {"u1", {{"user_id", "U1"}}, deeplink::deep_link_error(K::UserMismatch)},
      {"u1", {{"user_id", ""}}, deeplink::deep_link_error(K::UserMismatch)},
  };
  // The record persists from one case to the next, so each case sets or clears it before checking.
  for (auto const& c : cases) {
    if (c.signed_in) {
      common::UserInfo user;
      user.user_id = *c.signed_in;
      run(common::set_user_record(user));
    } else {
      run(common::clear_user_record());
    }
    EXPECT_EQ(deeplink::check_link_user(c.params), c.expected);
  }
  // This fixture does not clean up by itself, and u1 would stay signed in for later tests.
  run(common::clear_user_record());
  EXPECT_EQ(deeplink::deep_link_error(K::UserMismatch).message(), "用户不匹配（链接绑定的用户与当前登录用户不同）");
  EXPECT_EQ(deeplink::deep_link_error(K::LoginRequired).code(), "NOT_AUTHENTICATED");
}

}  // namespace
}  // namespace norvel::test
