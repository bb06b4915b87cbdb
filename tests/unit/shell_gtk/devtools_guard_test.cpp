/*
 * Checks how a web view's developer tools are kept from the usual keys and menu entry, and how a
 * key sequence toggles them. The table test drives UnlockSequence directly on a fake clock. The
 * guard tests pass a FakeView to guard_webview, which hands its handlers to the view; press() then
 * sends FakeKey events through the stored key handler, and the tests read the recorded calls, the
 * tools' state and the log. The menu filter is called directly on a FakeMenu.
 */
#include "runtime/fake_clock.hpp"
#include "shell/devtools_guard.hpp"
#include "support/log_capture.hpp"

#include <gmock/gmock.h>

namespace norvel::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Verdict = UnlockSequence::Verdict;
using namespace std::chrono_literals;

// Letter keys have the code of their capital letter, so K is 0x4B and D is 0x44, the numbers the
// log check below looks for.
constexpr std::uint32_t K = 'K', D = 'D', R = 'R', X = 'X';

struct Press {
  std::chrono::milliseconds after;  // time since the previous press (or registration)
  std::uint32_t key;
  bool ctrl;
  bool shift;
  Verdict expected;
};

// Each row gives the gap before a press, the key with its modifiers and the verdict expected for
// that single press, so a wrong step is found where it happens and not only at the end of the
// sequence.
TEST(UnlockSequence, FollowsTheKeyTableWithItsTimeLimit) {
  struct Case {
    char const* name;
    std::vector<Press> presses;
  };
  auto s = Verdict::Swallow, p = Verdict::PassThrough, b = Verdict::Blocked, toggle = Verdict::Toggle;
  // The limit applies to the gap between two presses, not to the whole sequence: 2000 ms and then
  // 1 ms add up to 2001 ms and still toggle, while a single gap of 2001 ms does not. Once the
  // sequence is broken, D and R pass through to the page until K starts it again. Waiting before
  // the first K costs nothing, even after an hour.
  std::vector<Case> cases = {
      {"the sequence within the limit", {{0ms, K, true, false, s}, {2000ms, D, true, false, s}, {1ms, R, true, false, toggle}}},
      {"again after a toggle", {{0ms, K, true, false, s}, {1ms, D, true, false, s}, {1ms, R, true, false, toggle},
                                {1ms, K, true, false, s}, {1ms, D, true, false, s}, {1ms, R, true, false, toggle}}},
      {"one millisecond too late", {{0ms, K, true, false, s}, {2001ms, D, true, false, p}, {1ms, R, true, false, p}}},
      {"the first key restarts", {{0ms, K, true, false, s}, {1ms, K, true, false, s}, {1ms, D, true, false, s},
                                  {1ms, R, true, false, toggle}}},
      {"a bare key resets", {{0ms, K, true, false, s}, {1ms, K, false, false, p}, {1ms, D, true, false, p},
                             {1ms, R, true, false, p}}},
      {"shift does not matter", {{0ms, K, true, true, s}, {1ms, D, true, true, s}, {1ms, R, true, false, toggle}}},
      {"another key resets", {{0ms, K, true, false, s}, {1ms, X, true, false, p}, {1ms, D, true, false, p}}},
      {"blocked keys reset", {{0ms, K, true, false, s}, {1ms, vk::f12, false, false, b}, {1ms, D, true, false, p}}},
      {"developer keys", {{0ms, vk::f12, false, false, b}, {0ms, vk::f12, false, true, b}, {0ms, vk::f12, true, false, b},
                          {0ms, vk::i, true, true, b}, {0ms, vk::j, true, true, b}, {0ms, vk::c, true, true, b},
                          {0ms, vk::i, true, false, p}, {0ms, vk::c, false, true, p}}},
      {"the first key long after registration", {{3600000ms, K, true, false, s}, {1ms, D, true, false, s},
                                                 {1ms, R, true, false, toggle}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock and sequence for each case keep progress made in one from leaking into the next.
    runtime::FakeClock clock;
    UnlockSequence sequence({}, clock);
    for (std::size_t i = 0; i < c.presses.size(); ++i) {
      auto const& press = c.presses[i];
      // The clock moves before the key is delivered, because the gap belongs to the time before
      // the press.
      clock.advance(press.after);
      EXPECT_EQ(sequence.on_key_down(press.key, press.ctrl, press.shift), press.expected) << "press " << i;
    }
  }
}

// A web view as the guard sees it, recording what the guard does to it.
class FakeView final : public GuardableWebView {
 public:
  std::string label() const override { return label_; }
  bool offers_browser_accelerator_switch() const override { return offers_switch; }
  Result<void> set_browser_accelerator_keys_enabled(bool enabled) override {
    // Recorded before the failure check, so an attempt that fails is listed as well. The menu
    // handler below does the reverse and is listed only once it is installed.
    calls.push_back(enabled ? "keys on" : "keys off");
    if (fail_switch) return fail("E_FAIL");
    return ok();
  }
  Result<void> on_context_menu(std::function<void(GuardContextMenu&)> h) override {
    if (fail_menu) return fail("no ICoreWebView2_11");
    calls.push_back("menu handler");
    menu = std::move(h);
    return ok();
  }
  Result<void> on_key(std::function<void(GuardableWebView&, GuardKeyEvent&)> h) override {
    calls.push_back("key handler");
    key = std::move(h);
    return ok();
  }
  // An error means that the state is unknown, which is a different answer from closed; the guard
  // treats the two separately from open only by what it calls next.
  Result<bool> devtools_open() const override {
    if (fail_query) return fail("unknown");
    return open;
  }
  void open_devtools() override {
    calls.push_back("open");
    open = true;
  }
  void close_devtools() override {
    calls.push_back("close");
    open = false;
  }

  std::string label_ = "mcp";
  // Each fail flag makes one method return an error, so a test can break a single step of the
  // guard's set-up or of its toggling. Without offers_switch the view has no accelerator switch to
  // turn off.
  bool offers_switch = true, fail_switch = false, fail_menu = false, fail_query = false, open = false;
  std::vector<std::string> calls;
  std::function<void(GuardContextMenu&)> menu;
  std::function<void(GuardableWebView&, GuardKeyEvent&)> key;
};

// A key event that remembers whether the handler claimed it. With `broken` set its kind cannot be
// read, which stands for an event the platform fails to describe.
class FakeKey final : public GuardKeyEvent {
 public:
  FakeKey(KeyEventKind k, std::uint32_t v, bool c, bool s) : kind_(k), key_(v), ctrl_(c), shift_(s) {}
  Result<KeyEventKind> kind() const override {
    if (broken) return fail("E_INVALIDARG");
    return kind_;
  }
  Result<std::uint32_t> virtual_key() const override { return key_; }
  bool ctrl_held() const override { return ctrl_; }
  bool shift_held() const override { return shift_; }
  Result<void> set_handled() override {
    handled = true;
    return ok();
  }
  bool handled = false, broken = false;

 private:
  KeyEventKind kind_;
  std::uint32_t key_;
  bool ctrl_, shift_;
};

class FakeMenu final : public GuardContextMenu {
 public:
  explicit FakeMenu(std::vector<std::string> names) : names(std::move(names)) {}
  Result<std::size_t> count() const override { return names.size(); }
  Result<std::string> item_name(std::size_t i) const override {
    if (broken_at && *broken_at == i) return fail("E_ACCESSDENIED");
    return names.at(i);
  }
  Result<void> remove(std::size_t i) override {
    // Later entries move down by one, so a caller that removes several has to allow for the shift:
    // in a menu with matches at 1 and 3, removing the first puts the second at 2.
    names.erase(names.begin() + static_cast<long>(i));
    return ok();
  }
  std::vector<std::string> names;
  // Makes the name at one index unreadable while the others can still be read, so the filter fails
  // partway through its work.
  std::optional<std::size_t> broken_at;
};

// Delivers one key without Shift, and with Ctrl unless told otherwise, and answers whether the
// guard claimed it. The view must have been through guard_webview first, since calling an empty
// std::function throws.
bool press(FakeView& view, KeyEventKind kind, std::uint32_t key, bool ctrl = true) {
  FakeKey event(kind, key, ctrl, false);
  view.key(view, event);
  return event.handled;
}

TEST(DevToolsGuard, ConfiguresTheViewAndTogglesItsToolsWithTheSequence) {
  norvel::test::LogCapture log;
  runtime::FakeClock clock;
  auto view = std::make_shared<FakeView>();
  guard_webview(std::shared_ptr<GuardableWebView>(view), {}, clock);
  EXPECT_THAT(view->calls, ElementsAre("keys off", "menu handler", "key handler"));
  EXPECT_THAT(log.lines(), ElementsAre("[DevToolsGuard] AcceleratorKeyPressed 钩子已注册",
                                       "[DevToolsGuard] 窗口 'mcp' 已配置 F12/右键检查/DevTools 口令钩子"));

  // Only a plain key-down counts: the same F12 as a key-up or a system key-down is left alone,
  // even though its code is a blocked one.
  EXPECT_FALSE(press(*view, KeyEventKind::KeyUp, vk::f12));
  EXPECT_FALSE(press(*view, KeyEventKind::SystemKeyDown, vk::f12));
  EXPECT_TRUE(press(*view, KeyEventKind::KeyDown, vk::f12, false));
  EXPECT_TRUE(press(*view, KeyEventKind::KeyDown, K));
  EXPECT_TRUE(press(*view, KeyEventKind::KeyDown, D));
  EXPECT_TRUE(press(*view, KeyEventKind::KeyDown, R));
  EXPECT_EQ(view->calls.back(), "open");
  // The first run set the fake's `open`, so the same three keys now lead to a close.
  for (auto k : {K, D, R}) press(*view, KeyEventKind::KeyDown, k);
  EXPECT_EQ(view->calls.back(), "close");
  EXPECT_FALSE(press(*view, KeyEventKind::KeyDown, 'A'));

  // When the state cannot be asked the tools are opened.
  view->fail_query = true;
  // With the tools marked as open, a working query would lead to "close". Seeing "open" as the
  // last call therefore shows that the failed query decided it.
  view->open = true;
  for (auto k : {K, D, R}) press(*view, KeyEventKind::KeyDown, k);
  EXPECT_EQ(view->calls.back(), "open");

  // Only blocked keys are logged, and the sequence never.
  auto all = log.joined();
  EXPECT_THAT(all, HasSubstr("[DevToolsGuard] 拦截 DevTools 加速键 vk=0x7B"));
  EXPECT_THAT(all, HasSubstr("[DevToolsGuard] DevTools 口令命中，切换开发者工具 (window=mcp)"));
  EXPECT_THAT(all, ::testing::Not(HasSubstr("vk=0x4B")));
  EXPECT_THAT(all, ::testing::Not(HasSubstr("vk=0x44")));

  // The key would be blocked if its kind could be read. On an error the guard logs it and leaves
  // the event unclaimed.
  FakeKey broken(KeyEventKind::KeyDown, vk::f12, false, false);
  broken.broken = true;
  view->key(*view, broken);
  EXPECT_FALSE(broken.handled);
  EXPECT_EQ(log.lines().back(), "[DevToolsGuard] 处理加速键失败: E_INVALIDARG");
}

TEST(DevToolsGuard, EachViewHasItsOwnSequence) {
  runtime::FakeClock clock;
  auto a = std::make_shared<FakeView>(), b = std::make_shared<FakeView>();
  guard_webview(std::shared_ptr<GuardableWebView>(a), {}, clock);
  guard_webview(std::shared_ptr<GuardableWebView>(b), {}, clock);
  // Together the two views receive K, D and R in order, which would toggle if they shared one
  // sequence. Separately, the first sees K then R and the second only D, so neither completes it.
  press(*a, KeyEventKind::KeyDown, K);
  press(*b, KeyEventKind::KeyDown, D);
  press(*a, KeyEventKind::KeyDown, R);
  EXPECT_FALSE(a->open);
  EXPECT_FALSE(b->open);
}

TEST(DevToolsGuard, AFailedStepLeavesTheEarlierOnesAndTheViewUnguarded) {
  norvel::test::LogCapture log;
  runtime::FakeClock clock;
  auto no_switch = std::make_shared<FakeView>();
  // A view without the switch is no error: that step is left out and both handlers are still
  // installed.
  no_switch->offers_switch = false;
  guard_webview(std::shared_ptr<GuardableWebView>(no_switch), {}, clock);
  EXPECT_THAT(no_switch->calls, ElementsAre("menu handler", "key handler"));

  auto failing = std::make_shared<FakeView>();
  failing->label_ = "skills";
  // The steps run in the order switch, menu, key. A failure at the menu leaves the accelerator
  // keys turned off and ends the set-up before the key handler.
  failing->fail_menu = true;
  guard_webview(std::shared_ptr<GuardableWebView>(failing), {}, clock);
  EXPECT_THAT(failing->calls, ElementsAre("keys off"));
  EXPECT_EQ(log.lines().back(), "[DevToolsGuard] 窗口 'skills' 配置 WebView2 失败: no ICoreWebView2_11");

  // Here the view itself could not be obtained, so there is nothing to configure and the error
  // only reaches the log.
  guard_webview(Result<std::shared_ptr<GuardableWebView>>(fail("no native view")), {}, clock);
  EXPECT_EQ(log.lines().back(), "[DevToolsGuard] with_webview 获取底层句柄失败: no native view");
}

TEST(DevToolsGuard, TheContextMenuLosesOnlyItsInspectEntry) {
  norvel::test::LogCapture log;
  // The whole name is compared without regard to case: both spellings of the inspect entry go,
  // while the shorter "inspect" in the next menu stays.
  FakeMenu menu({"back", "InspectElement", "reload", "inspectelement", "copy"});
  filter_context_menu(menu);
  EXPECT_THAT(menu.names, ElementsAre("back", "reload", "copy"));
  FakeMenu plain({"back", "inspect"});
  filter_context_menu(plain);
  EXPECT_THAT(plain.names, ElementsAre("back", "inspect"));

  // The entry at 0 matches, yet it stays because the name at 1 cannot be read: on an error the
  // menu keeps all its entries.
  FakeMenu broken({"inspectElement", "a", "b"});
  broken.broken_at = 1;
  filter_context_menu(broken);
  EXPECT_THAT(broken.names, ElementsAre("inspectElement", "a", "b"));
  EXPECT_EQ(log.lines().back(), "[DevToolsGuard] 过滤右键菜单失败: E_ACCESSDENIED");
}

}  // namespace
}  // namespace norvel::shell
