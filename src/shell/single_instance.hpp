// A second launch of the program: handed over to the running instance, which routes its links
// or brings the main window forward.
#pragma once

#include "platform/single_instance.hpp"
#include "shell/deep_link_hook.hpp"

#include <memory>
#include <string>
#include <vector>

namespace norvel::shell {

// On the main thread, for each later launch: its links go to `router` in one call (the main
// window is not touched); without links, "main" is shown, unminimized and focused.
void on_second_instance(AppHandle const& app, std::vector<std::string> const& args, std::string const& cwd,
                        DeepLinkRouter const& router);

// The running instance's guard, held by main for the life of the process.
class SingleInstance {
 public:
  struct Claim {
    std::unique_ptr<SingleInstance> guard;  // null when the launch was handed over
  };
  // Claims the instance for `options.app_id`, or hands args and cwd to the running one.
  static Result<Claim> claim(platform::SingleInstanceOptions const& options, std::vector<std::string> args,
                             std::string cwd);
  ~SingleInstance();

  // From now on later launches reach `app`'s main loop; those that came earlier follow first.
  void serve(AppHandle const& app, DeepLinkRouter router);
  // Stops accepting later launches; nothing is delivered afterwards.
  void stop();

  struct State;

 private:
  SingleInstance(std::unique_ptr<platform::InstanceListener> listener, std::shared_ptr<State> state);
  std::unique_ptr<platform::InstanceListener> listener_;
  std::shared_ptr<State> state_;
};

}  // namespace norvel::shell
