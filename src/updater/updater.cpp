/*
 * Wires the self-updater to the host and the configuration, and holds a found update between two
 * steps. make_updater_app fills the settings that updater_builder later hands to each builder it
 * makes. An update handle travels through a holder the host manages: stash_update puts it in and
 * take_stashed_update takes it out.
 */
#include "updater/updater.hpp"

#include "updater/build_settings.hpp"

#include <fmt/format.h>

namespace norvel::updater {

std::string manifest_url(std::string_view updater_endpoint) {
  return fmt::format("{}/updates/{}/latest.json", updater_endpoint, manifest_platform_segment);
}

Result<UpdaterBuilder> updater_builder(UpdaterApp const& app) {
  if (!app.self_updater) return fail("the self-updater is not registered");
  return UpdaterBuilder(*app.self_updater);
}

UpdaterApp make_updater_app(std::shared_ptr<UpdaterHost> host, context::AppContext const& context) {
  auto const& config = context.config;
  auto settings = std::make_shared<SelfUpdaterSettings>();
  settings->endpoints = config.updater.endpoints;
  settings->pubkey = config.updater.pubkey;
  settings->install_mode = config.updater.install_mode;
  settings->current_version = config.version;
  settings->platform = std::string(build::package_platform);
  // With a shared pointer here, the settings would keep the host alive; with a weak one, the
  // restart is skipped once the host is gone.
  std::weak_ptr<UpdaterHost> weak = host;
  settings->after_install = [weak] {
    if (auto h = weak.lock()) h->restart_app();
  };

  UpdaterApp app;
  // Must follow the weak copy above: once moved from, `host` is null and the restart would never
  // run.
  app.host = std::move(host);
  app.self_updater = std::move(settings);
  app.updater_endpoint = std::string(build::updater_endpoint);
  for (auto const& window : config.windows) {
    if (!window.user_agent.empty()) {
      app.user_agent = window.user_agent;
      break;
    }
  }
  return app;
}

Result<void> stash_update(UpdaterApp const& app, UpdateHandle handle) {
  if (!app.host->stashed_update()) app.host->manage_stashed_update(std::make_shared<StashedUpdate>());
  // Asked for again, so a host that did not keep the new holder gives an error, not a null
  // dereference.
  auto holder = app.host->stashed_update();
  if (!holder) return fail("StashedUpdate 未注册");
  return holder->put(std::move(handle));
}

std::optional<UpdateHandle> take_stashed_update(UpdaterApp const& app) {
  auto holder = app.host->stashed_update();
  if (!holder) return std::nullopt;
  return holder->take();
}

}  // namespace norvel::updater
