// The application: built from the context and a backend, it owns the host core and runs its loop.
#pragma once

#include "shell/app_handle.hpp"
#include "shell/invoke.hpp"
#include "runtime/clock.hpp"

#include <functional>
#include <memory>

namespace norvel::shell {

using SetupHook = std::function<Result<void>(AppHandle const& app)>;

class App {
 public:
  // Must be constructed on the thread that will run the loop.
  // Asynchronous commands and the application's tasks run on `runtime`, which must outlive the
  // loop's end (the caller shuts it down after run() returns). `clock` times the host's own
  // delayed work (the summary of refused page messages) and must outlive the runtime's tasks.
  App(context::AppContext context, std::unique_ptr<platform::ShellBackend> backend, runtime::Runtime& runtime,
      runtime::Clock& clock = runtime::system_clock());
  ~App();
  App(App const&) = delete;
  App& operator=(App const&) = delete;

  AppHandle handle() const { return AppHandle(core_); }

  // False when a value of this type is managed already.
  template <class T>
  bool manage(std::shared_ptr<T> value);

  void set_setup_hook(SetupHook hook);
  void set_invoke_handler(InvokeHandler handler);
  void set_window_event_hook(WindowEventHook hook);
  // Runs once, on the thread that first asks for the end (a signal's watcher, the loop, a task),
  // before the loop is told to end; it must not wait for the loop.
  void set_end_requested_hook(std::function<void(int exit_code)> hook);

  // Creates the configured windows, runs the setup hook as the loop's first task, then runs the
  // loop until the application ends. Answers the exit code, or the error that stopped the build.
  Result<int> run();

 private:
  bool manage_raw(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<detail::AppCore> core_;
};

template <class T>
bool App::manage(std::shared_ptr<T> value) {
  return manage_raw(std::type_index(typeid(T)), std::move(value));
}

}  // namespace norvel::shell
