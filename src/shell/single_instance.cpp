/*
 * Claims the program's single instance and passes what later launches send to the main loop. The
 * listener's callback shares a State with the guard: messages wait in early until serve() supplies
 * the application and the router, then each is posted to the UI as a call of on_second_instance.
 * stop() is final, and the destructor may repeat it without effect.
 */
#include "shell/single_instance.hpp"

#include "common/debug_notation.hpp"
#include "shell/redact.hpp"

#include <spdlog/spdlog.h>

#include <deque>
#include <mutex>

namespace norvel::shell {

void on_second_instance(AppHandle const& app, std::vector<std::string> const& args, std::string const&,
                        DeepLinkRouter const& router) {
  // Arguments may carry signed links; they are logged without query, fragment or user info.
  spdlog::info("[SingleInstance] 检测到已有实例，args: {}", common::debug_list(redact_args(args)));
  auto links = deep_link_arguments(args);
  if (!links.empty()) {
    router(app, links);
    return;
  }
  bring_main_forward(app);
}

// Shared with the listener's thread, which may deliver before serve() and after stop().
struct SingleInstance::State {
  std::mutex mu;
  WeakAppHandle app;
  bool serving = false;
  bool stopped = false;
  DeepLinkRouter router;
  std::deque<platform::InstanceMessage> early;

  // The caller holds mu. The task carries its own copies of the handle and the router, so it runs
  // on the main loop without touching this State; when the application is gone the message is
  // dropped.
  void deliver_locked(platform::InstanceMessage message) {
    auto handle = app.lock();
    if (!handle) return;
    auto task = [app = *handle, router = router, message = std::move(message)] {
      on_second_instance(app, message.args, message.cwd, router);
    };
    if (!handle->post_to_ui(std::move(task))) spdlog::warn("[SingleInstance] the event loop has ended; hand-off dropped");
  }

  void receive(platform::InstanceMessage message) {
    std::lock_guard lock(mu);
    if (stopped) return;
    if (!serving) {
      early.push_back(std::move(message));
      return;
    }
    deliver_locked(std::move(message));
  }
};

SingleInstance::SingleInstance(std::unique_ptr<platform::InstanceListener> listener, std::shared_ptr<State> state)
    : listener_(std::move(listener)), state_(std::move(state)) {}

SingleInstance::~SingleInstance() { stop(); }

Result<SingleInstance::Claim> SingleInstance::claim(platform::SingleInstanceOptions const& options,
                                                    std::vector<std::string> args, std::string cwd) {
  auto state = std::make_shared<State>();
  platform::InstanceMessage mine{std::move(args), std::move(cwd)};
  // The callback owns a share of state, because a message can arrive before the SingleInstance
  // object exists.
  auto claimed = platform::claim_single_instance(
      options, mine, [state](platform::InstanceMessage m) { state->receive(std::move(m)); });
  if (!claimed) return claimed.error();
  if (std::holds_alternative<platform::HandedOver>(*claimed)) return Claim{};
  auto listener = std::move(std::get<std::unique_ptr<platform::InstanceListener>>(*claimed));
  return Claim{std::unique_ptr<SingleInstance>(new SingleInstance(std::move(listener), std::move(state)))};
}

void SingleInstance::serve(AppHandle const& app, DeepLinkRouter router) {
  std::lock_guard lock(state_->mu);
  state_->app = app.weak();
  state_->router = std::move(router);
  state_->serving = true;
  // The lock is held throughout, so a message arriving now waits and is posted after the early
  // ones.
  while (!state_->early.empty()) {
    auto m = std::move(state_->early.front());
    state_->early.pop_front();
    state_->deliver_locked(std::move(m));
  }
}

void SingleInstance::stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    state_->early.clear();
  }
  // Destroyed after mu is released, so a receive() in progress can still take the lock, see
  // stopped and return.
  listener_.reset();
}

}  // namespace norvel::shell
