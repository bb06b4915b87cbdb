#include "deep_link/actions/install_skill.hpp"

#include "deep_link/detail/consent.hpp"
#include "deep_link/detail/link.hpp"
#include "deep_link/detail/package_address.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <spdlog/spdlog.h>

namespace norvel::deeplink {
namespace {

using Kind = DeepLinkError::Kind;

std::string const* param_of(std::map<std::string, std::string> const& params, char const* key) {
  auto found = params.find(key);
  return found != params.end() ? &found->second : nullptr;
}

// The skill the package holds must be the one the user agreed to: the one the link named, or,
// when it named none, the one the user is asked about now.
boost::asio::awaitable<std::optional<std::string>> approve_skill(std::shared_ptr<DeepLinkHost> host, std::string asked,
                                                                 std::string origin, std::string locale,
                                                                 std::string found) {
  if (!asked.empty()) {
    if (found == asked) co_return std::nullopt;
    co_return detail::name_mismatch_text(locale, "skill", found, asked);
  }
  auto question = detail::skill_question(locale, found, origin);
  if (co_await detail::ask_again(*host, "install-skill", std::move(question))) co_return std::nullopt;
  co_return std::string(declined_text);
}

}  // namespace

boost::asio::awaitable<ActionResult> install_skill_action(DeepLinkContext ctx) {
  auto const& params = ctx.params;
  auto const* url = param_of(params, "url");
  if (!url) co_return deep_link_error(Kind::MissingParam, "url");
  // A skill brings scripts: it comes only over https, from the host the question names.
  auto address = detail::package_address(*url);
  if (!address) co_return deep_link_error(Kind::InvalidParam, address.error().message);
  auto const* hash = param_of(params, "hash");
  // Without a market id the page still needs one id to group this install's events under.
  std::string task_id = hash ? *hash : boost::uuids::to_string(boost::uuids::random_generator()());
  auto const* name = param_of(params, "name");
  std::string const shown_name = name ? *name : std::string();
  spdlog::info("[DeepLink:install-skill] name={} hash={} url={}", detail::loggable_value(shown_name),
               detail::loggable_value(task_id),
               detail::loggable_link(address->url));

  // The shipped signing key proves nothing about who made the link, so the user decides.
  auto const locale = detail::consent_locale();
  std::string skill = shown_name;
  if (skill.empty() && hash) skill = *hash;
  if (skill.empty()) skill = locale == "en-US" ? "(unnamed)" : "（未命名）";
  auto question = detail::skill_question(locale, skill, address->origin);
  auto const answer = co_await detail::ask(*ctx.app, "install-skill", detail::request_of(ctx), std::move(question));
  if (answer == LinkQuestions::Answer::merged || answer == LinkQuestions::Answer::dropped) co_return std::nullopt;
  if (answer != LinkQuestions::Answer::accepted)
    co_return deep_link_error(Kind::ExecutionFailed, std::string(declined_text));

  skills::LinkedInstall linked;
  linked.same_origin_redirects_only = true;
  linked.approve = [host = ctx.app, asked = shown_name, origin = address->origin, locale](std::string const& found) {
    return approve_skill(host, asked, origin, locale, found);
  };
  auto const services = deep_link_services();
  auto installing = services.install_skill(ctx.app, std::move(task_id), address->url, std::move(linked));
  co_await std::move(installing);
  // The outcome reached the pages through the skills' progress events.
  co_return std::nullopt;
}

}  // namespace norvel::deeplink
