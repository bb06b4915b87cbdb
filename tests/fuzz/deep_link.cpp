// Links from outside: every part the router reads is read without fault, a universal link's
// rewrite reads back with its id, and a link signed with the program's key verifies while the
// same link changed in its action, expiry or any value does not.
#include "common/utf8.hpp"
#include "deep_link/detail/link.hpp"
#include "deep_link/detail/text.hpp"
#include "deep_link/signing.hpp"
#include "fuzz_check.hpp"
#include "runtime/fake_clock.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

using namespace norvel;
namespace dl = deeplink::detail;

namespace {

constexpr std::string_view kScheme = "pelmax-desktop-cn";
constexpr std::string_view kWebHost = "links.test";
constexpr std::string_view kAction = "install-skill";

using Params = std::map<std::string, std::string>;

std::string link_text(std::string_view action, Params const& params) {
  std::string out = std::string(kScheme) + "://" + std::string(action) + "?";
  bool first = true;
  for (auto const& [key, value] : params) {
    if (!first) out += '&';
    first = false;
    out += dl::form_encode(key) + "=" + dl::form_encode(value);
  }
  return out;
}

// The parameters of a link text, as the router would see them.
Params read_back(std::string const& text) {
  auto url = dl::parse_link(text);
  fuzz::check(bool(url), "a link the program built does not parse", text);
  return dl::params_of(*url);
}

bool verifies(std::string_view action, Params const& params, runtime::Clock const& clock) {
  return !deeplink::verify_deep_link_signature(action, params, clock).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const text = fuzz::as_text(data, size);
  (void)dl::loggable_link(text);
  auto url = dl::parse_link(text);
  if (!url) return 0;
  (void)dl::scheme_of(*url);
  (void)dl::host_of(*url);
  auto const segments = dl::sub_path_of(*url);
  Params params = dl::params_of(*url);
  for (auto const& [key, value] : params)
    fuzz::check(common::is_valid_utf8(key) && common::is_valid_utf8(value), "a parameter is not UTF-8", text);

  if (auto rewritten = dl::rewrite_universal_link(*url, kWebHost, kScheme)) {
    auto const back = read_back(*rewritten);
    auto const id = back.find("template_id");
    fuzz::check(id != back.end(), "a rewritten link has no template id", *rewritten);
    auto const path = url->encoded_path();
    fuzz::check(path.ends_with("/" + id->second), "a rewritten link carries another id", *rewritten);
  }

  params.erase("__sig");
  params.erase("__exp");
  runtime::FakeClock const clock;
  long long const now =
      std::chrono::floor<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
  auto sign = [&](std::string_view action, long long expiry, Params p) {
    auto const sig = deeplink::hmac_sha256_hex(deeplink::deep_link_key(), deeplink::canonical_message(action, expiry, p));
    fuzz::check(bool(sig), "no signature could be made");
    p["__exp"] = std::to_string(expiry);
    p["__sig"] = *sig;
    return p;
  };
  Params const signed_params = sign(kAction, now + 60, params);
  std::string const signed_link = link_text(kAction, signed_params);
  Params const received = read_back(signed_link);
  fuzz::check(received == signed_params, "a signed link's parameters read back otherwise", signed_link);
  fuzz::check(verifies(kAction, received, clock), "a signed link does not verify", signed_link);

  fuzz::check(!verifies("run-flow", received, clock), "a link verifies for another action", signed_link);
  Params later = received;
  later["__exp"] = std::to_string(now + 61);
  fuzz::check(!verifies(kAction, later, clock), "a link verifies with another expiry", signed_link);
  Params added = received;
  added.try_emplace("zz", "1");
  if (added.size() != received.size())
    fuzz::check(!verifies(kAction, added, clock), "a link verifies with a parameter added", signed_link);
  // Each change is a whole link built, read and checked again, so a link of thousands of values
  // has only some of them changed, spread from the first to the last, to keep a run linear.
  std::size_t const values = received.size() - 2;
  std::size_t const step = std::max<std::size_t>(1, values / 16);
  std::size_t index = 0;
  for (auto const& [key, value] : received) {
    if (key == "__sig" || key == "__exp") continue;
    std::size_t const at = index++;
    if (at % step != 0 && at + 1 != values) continue;
    Params changed = received;
    changed[key] = value + "x";
    fuzz::check(!verifies(kAction, read_back(link_text(kAction, changed)), clock),
                "a link verifies with a value changed", key);
  }
  return 0;
}
