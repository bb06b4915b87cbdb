#include "deep_link/actions/install_skill.hpp"

#include "deep_link/detail/link.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <spdlog/spdlog.h>

namespace norvel::deeplink {

boost::asio::awaitable<ActionResult> install_skill_action(DeepLinkContext ctx) {
  auto const& params = ctx.params;
  auto const url = params.find("url");
  if (url == params.end()) co_return deep_link_error(DeepLinkError::Kind::MissingParam, "url");
  auto const hash = params.find("hash");
  // Without a market id the page still needs one id to group this install's events under.
  std::string task_id =
      hash != params.end() ? hash->second : boost::uuids::to_string(boost::uuids::random_generator()());
  auto const name = params.find("name");
  std::string const shown_name = name != params.end() ? name->second : std::string();
  spdlog::info("[DeepLink:install-skill] name={} hash={} url={}", shown_name, task_id,
               detail::loggable_link(url->second));

  auto const services = deep_link_services();
  auto installing = services.install_skill(ctx.app, std::move(task_id), url->second);
  co_await std::move(installing);
  // The outcome reached the pages through the skills' progress events.
  co_return std::nullopt;
}

}  // namespace norvel::deeplink
