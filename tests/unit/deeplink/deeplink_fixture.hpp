// The world a deep-link test runs in: a recording application host, a fake clock, short limits,
// and fakes in place of the MCP and skills installers.
#pragma once

#include "deep_link/action.hpp"
#include "deep_link/host.hpp"
#include "deep_link/pending.hpp"
#include "runtime/block_on.hpp"
#include "runtime/fake_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "skills/services.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvel::test {

struct Emitted {
  std::string event;
  common::OrderedJson payload;
};

// The application as the skills see it; events are recorded.
class FakeSkillsHost : public skills::SkillsHost {
 public:
  void emit_to_all(std::string const& event, common::OrderedJson const& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({event, payload});
  }
  Result<bool> open_or_focus_window(std::string const&, std::string const&, std::string const&, double,
                                    double) override {
    return fail(std::string("the skills window is not part of these tests"));
  }
  boost::asio::awaitable<void> wait_for_window_ready(std::string, std::uint64_t) override { co_return; }
  std::vector<Emitted> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Emitted> events_;
};

// The application as the deep links see it; every call is recorded.
class FakeDeepLinkHost : public deeplink::DeepLinkHost {
 public:
  explicit FakeDeepLinkHost(runtime::Runtime& rt) : rt_(rt) {}

  // Raising a window takes a thread of the blocking pool for a moment; the most at once is kept.
  bool slow_raise = false;
  std::atomic<int> raising{0};
  std::atomic<int> most_raising{0};

  Result<void> emit_to_all(std::string const& event, common::OrderedJson const& payload) override {
    if (on_emit) on_emit(event);
    std::lock_guard lock(mutex_);
    if (emit_error) return fail(*emit_error);
    events_.push_back({event, payload});
    return ok();
  }
  boost::asio::awaitable<bool> raise_window(std::string label) override {
    if (slow_raise) {
      // As the shell's does: a thread of the blocking pool waits for the main loop.
      int const now = ++raising;
      for (int seen = most_raising.load(); now > seen && !most_raising.compare_exchange_weak(seen, now);) {
      }
      co_await rt_.blocking().run([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
      --raising;
    }
    std::lock_guard lock(mutex_);
    raised_.push_back(std::move(label));
    co_return main_after_lookups && raised_.size() >= *main_after_lookups;
  }
  boost::asio::awaitable<Result<bool>> open_or_focus_window(std::string label, std::string page, std::string title,
                                                            double width, double height) override {
    // Copy-initialised: a Result<bool> direct-initialised from a non-const one (as co_return does
    // with an lvalue) takes the explicit bool conversion and always holds a value.
    Result<bool> answer = window_answer;
    {
      std::lock_guard lock(mutex_);
      opened_.push_back(common::OrderedJson{label, page, title, width, height});
    }
    co_return std::move(answer);
  }
  boost::asio::awaitable<void> wait_for_window_ready(std::string event, std::uint64_t limit_seconds) override {
    {
      std::lock_guard lock(mutex_);
      ready_waits_.push_back(common::OrderedJson{event, limit_seconds});
    }
    co_return;
  }
  boost::asio::awaitable<bool> confirm(std::string title, std::string message) override {
    if (hold_questions) {
      auto executor = co_await boost::asio::this_coro::executor;
      auto held = std::make_shared<HeldQuestion>(executor);
      {
        std::lock_guard lock(mutex_);
        questions_.push_back({std::move(title), std::move(message)});
        held_.push_back(held);
      }
      co_await held->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      std::lock_guard lock(mutex_);
      co_return held->answer;
    }
    bool answer = false;
    {
      std::lock_guard lock(mutex_);
      questions_.push_back({std::move(title), std::move(message)});
      if (!confirm_answers.empty()) {
        answer = confirm_answers.front();
        confirm_answers.erase(confirm_answers.begin());
      } else {
        answer = confirm_by_default;
      }
    }
    co_return answer;
  }
  std::shared_ptr<deeplink::PendingRunFlowState> pending_run_flow() override { return run_flow_slot; }
  std::shared_ptr<deeplink::PendingInstallTemplateState> pending_install_template() override {
    return template_slot;
  }
  runtime::Runtime& runtime() override { return rt_; }
  std::shared_ptr<skills::SkillsHost> skills_host() override { return skills; }

  std::vector<Emitted> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Emitted> events_named(std::string const& name) const {
    std::vector<Emitted> out;
    for (auto& e : events())
      if (e.event == name) out.push_back(e);
    return out;
  }
  std::size_t lookups() const {
    std::lock_guard lock(mutex_);
    return raised_.size();
  }
  std::vector<common::OrderedJson> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<common::OrderedJson> ready_waits() const {
    std::lock_guard lock(mutex_);
    return ready_waits_;
  }
  struct Question {
    std::string title;
    std::string message;
  };
  std::vector<Question> questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
  }

  // Answers the oldest question that is open; false when none is.
  bool answer_open(bool accepted) {
    std::shared_ptr<HeldQuestion> held;
    {
      std::lock_guard lock(mutex_);
      if (held_.empty()) return false;
      held = held_.front();
      held_.erase(held_.begin());
      held->answer = accepted;
    }
    boost::asio::post(held->timer.get_executor(), [held] { held->timer.cancel(); });
    return true;
  }
  std::size_t open_questions() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

  // Questions stay open until answer_open(), as a desktop's dialogs do.
  bool hold_questions = false;
  // The main window answers from this lookup on (1 = at once); never when empty.
  std::optional<std::size_t> main_after_lookups = 1;
  std::optional<std::string> emit_error;
  std::function<void(std::string const&)> on_emit;
  Result<bool> window_answer = false;
  // The user's answers to the next questions, in order; then the default.
  std::vector<bool> confirm_answers;
  bool confirm_by_default = true;
  std::shared_ptr<deeplink::PendingRunFlowState> run_flow_slot = std::make_shared<deeplink::PendingRunFlowState>();
  std::shared_ptr<deeplink::PendingInstallTemplateState> template_slot =
      std::make_shared<deeplink::PendingInstallTemplateState>();
  std::shared_ptr<FakeSkillsHost> skills = std::make_shared<FakeSkillsHost>();

 private:
  struct HeldQuestion {
    explicit HeldQuestion(boost::asio::any_io_executor ex) : timer(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer timer;
    bool answer = false;
  };
  runtime::Runtime& rt_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<HeldQuestion>> held_;
  std::vector<Emitted> events_;
  std::vector<std::string> raised_;
  std::vector<common::OrderedJson> opened_;
  std::vector<common::OrderedJson> ready_waits_;
  std::vector<Question> questions_;
};

class DeepLinkTest : public ::testing::Test {
 protected:
  DeepLinkTest() { apply_services(); }
  // Every action task ends before the clock, the host and the services go.
  ~DeepLinkTest() override {
    rt_.shutdown();
    deeplink::set_deep_link_services({});
  }

  // Fills what the test left empty with recording fakes.
  void apply_services() {
    services_.clock = &clock_;
    services_.universal_link_host = "links.test";
    // Each test has a queue of its own; error events go out one by one unless a test gathers them.
    if (!services_.questions) services_.questions = std::make_shared<deeplink::LinkQuestions>();
    if (!services_.notices) {
      services_.notices = std::make_shared<deeplink::RefusalNotices>();
      services_.timings.notices.gather = std::chrono::milliseconds(0);
    }
    if (!services_.install_mcp_from_url) {
      auto calls = mcp_installs_;
      services_.install_mcp_from_url = [calls](deeplink::McpUrlInstall install) {
        return record(calls, std::move(install));
      };
    }
    if (!services_.install_skill) {
      auto calls = skill_installs_;
      services_.install_skill = [calls](std::shared_ptr<deeplink::DeepLinkHost> host, std::string task_id,
                                        std::string url, skills::LinkedInstall linked) {
        SkillInstall call{host.get(), std::move(task_id), std::move(url), std::move(linked)};
        return record(calls, std::move(call));
      };
    }
    if (!services_.publish_instances) {
      auto count = publications_;
      services_.publish_instances = [count] { count->fetch_add(1); };
    }
    deeplink::set_deep_link_services(services_);
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime::block_on(rt_, std::move(work));
  }

  deeplink::DeepLinkContext context(std::string action, std::vector<std::string> sub_path,
                                    std::map<std::string, std::string> params) {
    deeplink::DeepLinkContext ctx;
    ctx.app = host_;
    ctx.action = std::move(action);
    ctx.sub_path = std::move(sub_path);
    ctx.raw_url = "pelmax-desktop-cn://" + ctx.action;
    for (auto const& segment : ctx.sub_path) ctx.raw_url += "/" + segment;
    for (auto const& [key, value] : params) ctx.raw_url += (&key == &params.begin()->first ? "?" : "&") + key + "=" + value;
    ctx.params = std::move(params);
    return ctx;
  }
  // Past the time within which the same request is not asked again.
  void after_a_while() { clock_.advance(services_.timings.questions.same_request + std::chrono::seconds(1)); }

  static bool wait_until(std::function<bool()> const& ready,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ready();
  }

  template <class Item>
  struct Calls;
  // A free coroutine, so its frame owns copies of what it records.
  template <class Item>
  static boost::asio::awaitable<void> record(std::shared_ptr<Calls<Item>> calls, Item item) {
    std::lock_guard lock(calls->mutex);
    calls->items.push_back(std::move(item));
    co_return;
  }

  template <class Item>
  struct Calls {
    std::mutex mutex;
    std::vector<Item> items;
    std::vector<Item> copy() {
      std::lock_guard lock(mutex);
      return items;
    }
  };
  struct SkillInstall {
    deeplink::DeepLinkHost* host;
    std::string task_id;
    std::string url;
    skills::LinkedInstall linked;
  };

  runtime::FakeClock clock_;
  runtime::Runtime rt_;
  std::shared_ptr<FakeDeepLinkHost> host_ = std::make_shared<FakeDeepLinkHost>(rt_);
  deeplink::DeepLinkServices services_;
  std::shared_ptr<Calls<deeplink::McpUrlInstall>> mcp_installs_ = std::make_shared<Calls<deeplink::McpUrlInstall>>();
  std::shared_ptr<Calls<SkillInstall>> skill_installs_ = std::make_shared<Calls<SkillInstall>>();
  std::shared_ptr<std::atomic<int>> publications_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace norvel::test

namespace norvel::deeplink {
// Readable failures in the tests' comparisons.
inline void PrintTo(DeepLinkError const& e, std::ostream* os) { *os << e.code() << " " << e.message(); }
}  // namespace norvel::deeplink
