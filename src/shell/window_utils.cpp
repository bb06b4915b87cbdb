/*
 * Finds, reuses or creates numbered windows of a kind, and waits for a page's ready event. Opening
 * walks the matching labels from the lowest number, brings the first window that answers forward,
 * and destroys the dead ones it meets on the way. If none answers, it takes a free label, creates
 * a window and probes it before reporting success. The wait is separate: a listener fires a
 * one-shot sender into a channel, and the receive races a clock.
 */
#include "shell/window_utils.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>
#include <thread>

namespace norvel::shell {
namespace {

// One below the largest suffix label_number accepts. The loop counter is 64 bits wide, so stepping
// past this bound cannot wrap.
constexpr std::uint64_t last_candidate = 4294967294;
constexpr int new_window_probes = 3;

// N of "base-N": an optional "+" and one or more digits, at most 4294967295.
std::optional<std::uint32_t> label_number(std::string_view rest) {
  // from_chars takes no plus sign, so one is stripped here; a second fails the digit check. "+007"
  // gives 7.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  while (rest.size() > 1 && rest.front() == '0') rest.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // Digits alone may still overflow: "4294967296" is out of range and gives nullopt.
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return value;
}

// A query that answers at all proves the native window is still there.
bool answers(Window const& window) { return static_cast<bool>(window.is_minimized()); }

// The label comes separately because it may carry a number, such as "mcp-2", that the request's
// base label lacks.
context::WindowConfig window_config(WindowRequest const& request, std::string label) {
  context::WindowConfig config;
  config.label = std::move(label);
  config.url = request.page_path;
  config.title = request.title;
  config.width = request.width;
  config.height = request.height;
  config.center = false;
  config.visible = true;
  config.decorations = false;
  config.resizable = true;
  config.user_agent = std::string(DESKTOP_USER_AGENT);
  return config;
}

// Returns the base label if free, else the lowest free number from 2: with "mcp" and "mcp-2"
// taken, the answer is "mcp-3".
std::optional<std::string> free_label(std::vector<std::string> const& labels, std::string const& base) {
  std::set<std::string, std::less<>> taken(labels.begin(), labels.end());
  if (!taken.count(base)) return base;
  for (std::uint64_t n = 2; n <= last_candidate; ++n) {
    auto candidate = fmt::format("{}-{}", base, n);
    if (!taken.count(candidate)) return candidate;
  }
  return std::nullopt;
}

// The ready signal's sending side. Firing takes it out of the slot, so later deliveries find
// nothing; a sender dropped unfired closes the channel, which the waiter reports.
using ReadyChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

class ReadySender {
 public:
  explicit ReadySender(std::shared_ptr<ReadyChannel> channel) : channel_(std::move(channel)) {}
  ~ReadySender() {
    std::lock_guard lock(mu_);
    if (channel_) channel_->close();
  }
  void fire() {
    std::shared_ptr<ReadyChannel> taken;
    {
      std::lock_guard lock(mu_);
      // Moving the pointer out under the lock leaves the slot null, so concurrent calls send at
      // most once, and the send itself happens outside the lock.
      taken = std::move(channel_);
    }
    if (taken) taken->try_send(boost::system::error_code());
  }

 private:
  std::mutex mu_;
  std::shared_ptr<ReadyChannel> channel_;
};

}  // namespace

std::vector<std::pair<std::string, std::uint32_t>> matching_window_labels(std::vector<std::string> const& labels,
                                                                          std::string_view base_label) {
  std::vector<std::pair<std::string, std::uint32_t>> kind;
  for (auto const& label : labels) {
    std::string_view text = label;
    if (text == base_label) {
      kind.emplace_back(label, 0);
      continue;
    }
    // The size test comes first because it keeps the index of the dash within the text. "mcp2" and
    // "mcpx-2" are not of the kind "mcp".
    if (text.size() <= base_label.size() || text.substr(0, base_label.size()) != base_label ||
        text[base_label.size()] != '-') {
      continue;
    }
    auto n = label_number(text.substr(base_label.size() + 1));
    // Zero and one are refused: 0 already stands for the bare base label, and new labels start at
    // 2.
    if (n && *n >= 2) kind.emplace_back(label, *n);
  }
  // The order is numeric, not textual, so "mcp-2" precedes "mcp-10". "mcp-2" and "mcp-02" tie and
  // keep their listed order.
  std::stable_sort(kind.begin(), kind.end(), [](auto const& a, auto const& b) { return a.second < b.second; });
  return kind;
}

Result<OpenedWindow> open_or_focus_window(AppHandle const& app, WindowRequest const& request,
                                          WindowUtilsTiming const& timing) {
  for (auto const& [label, n] : matching_window_labels(app.window_labels(), request.base_label)) {
    Window window(app, label);
    if (!answers(window)) {
      spdlog::warn("[WindowUtils] 窗口 '{}' 已死亡（底层句柄失效），尝试销毁并新建替代窗口", label);
      (void)window.destroy();
      continue;
    }
    (void)window.unminimize();
    // The unminimize is best effort, but a failed show or focus ends the call at once, without
    // trying further windows or creating one.
    if (auto shown = window.show(); !shown) return fail("Failed to show window: {}", shown.error().message);
    if (auto focused = window.set_focus(); !focused) {
      return fail("Failed to focus window: {}", focused.error().message);
    }
    return OpenedWindow{false, label};
  }

  // Windows destroyed above may still be listed, so the label is chosen from a fresh look.
  auto label = free_label(app.window_labels(), request.base_label);
  if (!label) return fail("窗口 label 空间耗尽");
  auto created = app.create_window(window_config(request, *label));
  if (!created) return fail("Failed to create {} window: {}", request.base_label, created.error().message);

  // The pause follows each failed probe, the last included, so at the default 150 ms a window that
  // never answers holds the thread for at least 450 ms before it is given up.
  for (int attempt = 0; attempt < new_window_probes; ++attempt) {
    if (answers(*created)) return OpenedWindow{true, *label};
    std::this_thread::sleep_for(timing.probe_pause);
  }
  (void)created->destroy();
  return fail("窗口创建后探活失败（WebView2 可能仍不可用，请稍后重试或重启应用）: {}", *label);
}

boost::asio::awaitable<void> wait_for_window_ready(AppHandle app, std::string event, std::uint64_t limit_seconds,
                                                   runtime::Clock& clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  // Room for one signal keeps an event that is heard before the receive has started.
  auto channel = std::make_shared<ReadyChannel>(executor, 1);
  auto sender = std::make_shared<ReadySender>(channel);
  auto id = app.listen(event, [sender](Event const&) { sender->fire(); });
  // Were this reference kept, dropping the listener would not destroy the sender, and the wait
  // would run to its limit instead of ending on a closed channel.
  sender.reset();  // the listener owns the sending side from now on

  // as_tuple delivers a closed channel as a value. As an exception it would not count as a finish
  // for the || below, which would go on waiting for the clock.
  auto receive = channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto limit = clock.sleep_for(std::chrono::seconds(limit_seconds));
  auto outcome = co_await (std::move(receive) || std::move(limit));
  app.unlisten(id);

  // Index 1 means the clock won; index 0 holds the receive's tuple, whose error code is set when
  // the channel closed without a signal.
  if (outcome.index() == 1) {
    spdlog::warn("[WindowUtils] 等待 '{}' 超时({}s)，继续执行", event, limit_seconds);
  } else if (std::get<0>(std::get<0>(outcome))) {
    spdlog::warn("[WindowUtils] '{}' channel 被关闭", event);
  } else {
    spdlog::info("[WindowUtils] '{}' 信号已收到", event);
  }
}

}  // namespace norvel::shell
