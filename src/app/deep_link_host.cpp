// The deep links' adapter over the application handle.
#include "app/hosts.hpp"

#include "deep_link/pending.hpp"
#include "runtime/blocking_pool.hpp"
#include "shell/window_utils.hpp"

#include <spdlog/spdlog.h>

namespace norvel::app {
namespace {

Error app_ended() { return Error(fail("the application has ended")); }

// Each operation that needs the application locks the weak handle at the time of the call, not at
// construction. Once the application has ended, it returns at once with an error, false, null or
// nothing, as its return type allows. Keeping only a weak handle means this host does not prolong
// the application's life.
class ShellDeepLinkHost final : public deeplink::DeepLinkHost {
 public:
  ShellDeepLinkHost(shell::WeakAppHandle app, runtime::Runtime& rt) : app_(std::move(app)), rt_(rt) {}

  Result<void> emit_to_all(std::string const& event, common::OrderedJson const& payload) override {
    auto app = app_.lock();
    if (!app) return app_ended();
    return app->emit(event, payload);
  }

  // Window operations wait for the main loop, so they run on the blocking pool rather than on the
  // action's runtime thread.
  boost::asio::awaitable<bool> raise_window(std::string label) override {
    auto app = app_.lock();
    if (!app) co_return false;
    // The job owns its handle and label by value, since it runs on a pool thread and must not
    // depend on references into this coroutine.
    auto job = [app = std::move(*app), label = std::move(label)] {
      auto window = app.get_window(label);
      if (!window) return false;
      (void)window->show();
      (void)window->unminimize();
      (void)window->set_focus();
      // The results of the three calls above are dropped, so true means that the window was found,
      // not that it came to the front.
      return true;
    };
    co_return co_await rt_.blocking().run(std::move(job));
  }

  // True means that a new window was created, false that one with this label was already open. A
  // caller that has to wait for a fresh page can tell the two apart by it.
  boost::asio::awaitable<Result<bool>> open_or_focus_window(std::string label, std::string page, std::string title,
                                                            double width, double height) override {
    auto app = app_.lock();
    if (!app) co_return app_ended();
    shell::WindowRequest request{std::move(label), std::move(page), std::move(title), width, height};
    // The return type is spelled out because the branches return an error and a bool, from which
    // none could be deduced.
    auto job = [app = std::move(*app), request = std::move(request)]() -> Result<bool> {
      auto opened = shell::open_or_focus_window(app, request);
      if (!opened) return opened.error();
      return opened->created;
    };
    co_return co_await rt_.blocking().run(std::move(job));
  }

  // Returns nothing in either case, so the caller cannot tell an ended application from a finished
  // wait.
  boost::asio::awaitable<void> wait_for_window_ready(std::string event, std::uint64_t limit_seconds) override {
    auto app = app_.lock();
    if (!app) co_return;
    co_await shell::wait_for_window_ready(std::move(*app), std::move(event), limit_seconds);
  }

  // The dialog waits for the user on the main loop; the blocking pool carries the wait.
  boost::asio::awaitable<bool> confirm(std::string title, std::string message) override {
    auto app = app_.lock();
    // With no application to ask through, the answer counts as a refusal.
    if (!app) co_return false;
    auto job = [app = std::move(*app), title = std::move(title), message = std::move(message)] {
      return app.dialogs().confirm(title, message);
    };
    co_return co_await rt_.blocking().run(std::move(job));
  }

  std::shared_ptr<deeplink::PendingRunFlowState> pending_run_flow() override {
    auto app = app_.lock();
    return app ? app->state<deeplink::PendingRunFlowState>() : nullptr;
  }

  std::shared_ptr<deeplink::PendingInstallTemplateState> pending_install_template() override {
    auto app = app_.lock();
    return app ? app->state<deeplink::PendingInstallTemplateState>() : nullptr;
  }

  runtime::Runtime& runtime() override { return rt_; }

  // The app:: qualifier is needed: inside the class the plain name finds this member, not the free
  // function. Each call makes a new adapter over a copy of the weak handle.
  std::shared_ptr<skills::SkillsHost> skills_host() override { return app::skills_host(app_); }

 private:
  shell::WeakAppHandle app_;
  runtime::Runtime& rt_;
};

}  // namespace

std::shared_ptr<deeplink::DeepLinkHost> deep_link_host(shell::WeakAppHandle app, runtime::Runtime& rt) {
  return std::make_shared<ShellDeepLinkHost>(std::move(app), rt);
}

}  // namespace norvel::app
