// The updater as the rest of the program meets it: its application handle, timings and wiring.
#pragma once

#include "common/result.hpp"
#include "context/context.hpp"
#include "runtime/clock.hpp"
#include "updater/host.hpp"
#include "updater/self_updater.hpp"
#include "updater/state.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace norvel::updater {

struct UpdaterTimings {
  std::chrono::milliseconds first_check_delay{5'000};
  std::chrono::milliseconds check_period{1'800'000};
  std::chrono::milliseconds silent_throttle{600'000};
  std::chrono::milliseconds error_event_delay{500};
  // A watched first start of a new version counts as healthy once its main window's page has run
  // this long; the page is looked at every `health_poll`.
  std::chrono::milliseconds healthy_after{10'000};
  std::chrono::milliseconds health_poll{500};
};

// The segment of the manifest address that names the platform.
inline constexpr char const* manifest_platform_segment = "win-x86_64";

// Everything a check, the window and the commands reach through. Copies share the host, the
// registered self-updater and the state.
struct UpdaterApp {
  std::shared_ptr<UpdaterHost> host;
  // The self-updater registered at start-up; null when it is not, and then no check can build one.
  std::shared_ptr<SelfUpdaterSettings const> self_updater;
  std::string updater_endpoint;
  std::string user_agent;  // the web views' user agent, the same for every window
  runtime::Clock* clock = &runtime::system_clock();
  UpdaterState* state = &updater_state();
  UpdaterTimings timings;
};

// "{endpoint}/updates/win-x86_64/latest.json"
std::string manifest_url(std::string_view updater_endpoint);

// The builder carrying the registered self-updater's settings.
Result<UpdaterBuilder> updater_builder(UpdaterApp const& app);

// The wiring of the program: the context's version, updater key and window user agent, this
// build's update server and package platform, the process-wide state and the real clock; after
// an install the application restarts, as the Windows installer ends the process.
UpdaterApp make_updater_app(std::shared_ptr<UpdaterHost> host, context::AppContext const& context);

// The holder of a found update under the shell's management (registered when missing).
Result<void> stash_update(UpdaterApp const& app, UpdateHandle handle);
std::optional<UpdateHandle> take_stashed_update(UpdaterApp const& app);

}  // namespace norvel::updater
