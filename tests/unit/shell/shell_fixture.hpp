// An application on the headless backend with its loop on a thread of its own, and a page client
// that speaks the bridge protocol through a headless window.
#pragma once

#include "context/context.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace norvel::shell::test {

inline context::AppContext test_context(std::function<void(nlohmann::json&)> edit = {}) {
  auto sources = context::embedded_context_sources();
  auto doc = nlohmann::json::parse(sources.app_config_json);
  if (edit) edit(doc);
  auto text = doc.dump();
  sources.app_config_json = text;
  auto ctx = context::build_context(sources, std::make_unique<context::EmbeddedPages>(context::embedded_pages_table));
  if (!ctx) throw std::runtime_error(ctx.error().message);
  return std::move(*ctx);
}

// Waits for a condition with a deadline instead of sleeping.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class TestApp {
 public:
  explicit TestApp(context::AppContext ctx = test_context(), runtime::Clock& clock = runtime::system_clock()) {
    auto backend = std::make_unique<HeadlessBackend>();
    backend_ = backend.get();
    app_ = std::make_unique<App>(std::move(ctx), std::move(backend), rt_, clock);
  }
  ~TestApp() { stop(); }

  App& app() { return *app_; }
  AppHandle handle() { return app_->handle(); }
  HeadlessBackend& backend() { return *backend_; }

  // Runs the loop on its own thread and waits until it handles tasks, or until it has ended: a
  // set-up hook that fails quits the loop, possibly before it reaches the task posted here.
  void start() {
    loop_ = std::thread([this] {
      result_ = app_->run();
      loop_ended_ = true;
    });
    auto running = std::make_shared<std::promise<void>>();
    auto started = running->get_future();
    if (!backend_->post([running] { running->set_value(); })) return;
    while (started.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready && !loop_ended_) {
    }
  }

  // Waits until every task queued so far has run on the loop.
  void settle() {
    std::promise<void> done;
    auto f = done.get_future();
    if (backend_->post([&done] { done.set_value(); })) f.wait();
  }

  Result<int> stop() {
    if (loop_.joinable()) {
      backend_->quit(0);
      loop_.join();
    }
    rt_.shutdown();
    return result_;
  }
  Result<int> join() {
    if (loop_.joinable()) loop_.join();
    return result_;
  }

  std::string secret(std::string const& label = "main") {
    auto script = backend_->bootstrap_script(label);
    auto start = script.find("Object.freeze(") + 14;
    auto end = script.find("), writable");
    return nlohmann::json::parse(script.substr(start, end - start))["secret"].get<std::string>();
  }

  // Sends one bridge message from a window's page and waits for its reply.
  nlohmann::json send(std::string const& label, nlohmann::json message) {
    auto reply = std::make_shared<std::promise<std::string>>();
    auto f = reply->get_future();
    backend_->inject_page_message(label, message.dump(), [reply](std::string text) { reply->set_value(text); });
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no reply to " << message.dump();
      return nullptr;
    }
    return nlohmann::json::parse(f.get());
  }

  nlohmann::json invoke(std::string const& cmd, nlohmann::json args = nlohmann::json::object(),
                        std::string const& label = "main") {
    return send(label, {{"type", "invoke"}, {"id", ++next_id_}, {"secret", secret(label)}, {"cmd", cmd}, {"args", args}});
  }

 private:
  runtime::Runtime rt_;
  HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<App> app_;
  std::thread loop_;
  Result<int> result_ = 0;
  std::atomic<bool> loop_ended_{false};
  int next_id_ = 0;
};

}  // namespace norvel::shell::test
