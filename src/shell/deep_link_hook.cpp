/*
 * Picks links of the program's scheme out of start-up arguments and event payloads, writes them to
 * the log in redacted form and passes them to one router. make_deep_link_facility ties this
 * together as a set of callbacks for the set-up hook. Start-up links are collected first and
 * routed after a delay through the UI loop, while links from an event go to the router directly
 * from the listener.
 */
#include "shell/deep_link_hook.hpp"

#include "common/debug_notation.hpp"
#include "common/url.hpp"
#include "shell/build_identity.hpp"
#include "shell/redact.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace norvel::shell {
namespace {

constexpr std::string_view redacted = "[redacted]";

bool parses(std::string_view text) { return static_cast<bool>(common::parse_uri(text)); }

// Takes only whether the part is present, so its text cannot reach the log from here.
std::string hidden_or_none(bool present) {
  return present ? fmt::format("Some({})", common::debug_text(redacted)) : std::string("None");
}

std::string describe_link(std::string_view text) {
  auto parsed = common::parse_uri(text);
  // Without parsed parts to choose from, the whole text goes through redact_url instead.
  if (!parsed) return common::debug_text(redact_url(text));
  auto const& u = *parsed;
  std::string host = "None";
  if (u.has_authority()) {
    auto name = std::string(u.encoded_host());
    switch (u.host_type()) {
      case boost::urls::host_type::ipv4: host = fmt::format("Some(Ipv4({}))", name); break;
      case boost::urls::host_type::ipv6: host = fmt::format("Some(Ipv6({}))", name); break;
      default: host = fmt::format("Some(Domain({}))", common::debug_text(name)); break;
    }
  }
  std::string port = u.has_port() ? fmt::format("Some({})", std::string_view(u.port())) : "None";
  std::string username = u.has_userinfo() && !u.encoded_user().empty() ? std::string(redacted) : std::string();
  return fmt::format(
      "Url {{ scheme: {}, cannot_be_a_base: false, username: {}, password: {}, host: {}, port: {}, path: {}, "
      "query: {}, fragment: {} }}",
      common::debug_text(std::string(u.scheme())), common::debug_text(username), hidden_or_none(u.has_password()),
      host, port, common::debug_text(std::string(u.encoded_path())), hidden_or_none(u.has_query()),
      hidden_or_none(u.has_fragment()));
}

// Parameters other than the clock are held by value so that they survive the wait; the clock is a
// reference and must outlive the coroutine.
boost::asio::awaitable<void> route_later(AppHandle app, std::vector<std::string> links, DeepLinkRouter router,
                                         std::chrono::milliseconds delay, runtime::Clock& clock) {
  co_await clock.sleep_for(delay);
  auto job = [app, links, router] { router(app, links); };
  // The router belongs to the main loop like every other handler of links.
  if (!app.post_to_ui(std::move(job))) spdlog::warn("[DeepLink] the event loop ended before the start-up link was routed");
}

}  // namespace

std::vector<std::string> deep_link_arguments(std::vector<std::string> const& args) {
  auto prefix = fmt::format("{}://", build::deep_link_scheme);
  std::vector<std::string> links;
  for (auto const& a : args) {
    // rfind with position 0 tests only the start of the text. The comparison is case-sensitive, so
    // a scheme written in capitals is skipped.
    if (a.rfind(prefix, 0) == 0 && parses(a)) links.push_back(a);
  }
  return links;
}

std::string describe_links(std::vector<std::string> const& links) {
  std::string out = "[";
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (i) out += ", ";
    out += describe_link(links[i]);
  }
  return out + "]";
}

// Both routing callbacks hold their own copy of the router, but the delayed one refers to the
// clock, which must outlive the facility.
DeepLinkFacility make_deep_link_facility(std::vector<std::string> startup_args, DeepLinkRouter router,
                                         std::function<Result<void>()> register_scheme,
                                         std::function<Result<bool>()> is_registered, DeepLinkTiming timing,
                                         runtime::Clock& clock) {
  DeepLinkFacility f;
  f.register_scheme = std::move(register_scheme);
  f.is_registered = std::move(is_registered);
  f.startup_links = [args = std::move(startup_args)]() -> Result<std::vector<std::string>> {
    return deep_link_arguments(args);
  };
  f.describe = describe_links;
  f.on_deep_link_event = [router](AppHandle const& app, Event const& e) {
    // With exceptions turned off, malformed JSON gives a discarded value that is not an array, so
    // nothing is routed and the redacted payload is logged.
    auto payload = nlohmann::json::parse(e.payload, nullptr, false);
    std::vector<std::string> links;
    auto shown = nlohmann::json::array();
    if (payload.is_array()) {
      for (auto const& item : payload) {
        if (!item.is_string()) continue;
        auto text = item.get<std::string>();
        // Comes before the parse test so that rejected strings are logged too, and before the move
        // that empties text.
        shown.push_back(redact_url(text));
        if (parses(text)) links.push_back(std::move(text));
      }
    }
    spdlog::info("[DeepLink] 收到 deep-link 事件: {}",
                 common::debug_text(payload.is_array() ? shown.dump() : redact_url(e.payload)));
    // The router is not called when no string in the payload parsed as a URL.
    if (!links.empty()) router(app, links);
  };
  f.route_deep_link_later = [router, delay = timing.startup_delay, &clock](AppHandle app,
                                                                          std::vector<std::string> links) {
    return route_later(std::move(app), std::move(links), router, delay, clock);
  };
  return f;
}

}  // namespace norvel::shell
