// Run-flow and install-template links: their parameters, the pending records the framed
// application takes once, and the wait for the main window before the wake-up event.
#include "deep_link/actions/install_template.hpp"
#include "deep_link/actions/oauth_callback.hpp"
#include "deep_link/actions/run_flow.hpp"
#include "support/log_capture.hpp"
#include "unit/deeplink/deeplink_fixture.hpp"

#include <sodium.h>

namespace norvel::test {
namespace {

using deeplink::ActionResult;
using deeplink::DeepLinkError;
using K = DeepLinkError::Kind;
using Params = std::map<std::string, std::string>;

// The sodium length macro counts the closing NUL, so out starts one byte longer than the text. For
// "hi" it is 4 bytes, "aGk" plus the NUL. The encoded alphabet holds no NUL, so the first one
// found is the terminator, and the resize drops it.
std::string base64url(std::string const& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.find('\0'));
  return out;
}

std::string repeat(std::string const& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Each helper builds the link's context and runs the action to its end, so slots, events and
// questions can be checked right after the call. A result of nullopt means success; otherwise it
// holds the error.
class PendingLinksTest : public DeepLinkTest {
 protected:
  ActionResult run_flow(std::vector<std::string> sub_path, Params params) {
    return run(deeplink::run_flow_action(context("run-flow", std::move(sub_path), std::move(params))));
  }
  ActionResult install_template(Params params) {
    return run(deeplink::install_template_action(context("install-template", {}, std::move(params))));
  }
  // Equals the ts of a record just stored only because the test clock stands still until a test
  // advances it.
  std::uint64_t now_ms() const { return deeplink::unix_millis(clock_); }
};

TEST_F(PendingLinksTest, RunFlowReadsItsPrompt) {
  struct Case {
    std::optional<std::string> prompt;
    // A string is the prompt that must be stored; an error means the link is refused and the slot
    // stays empty.
    std::variant<std::string, DeepLinkError> expected;
  };
  auto invalid = [](std::string text) { return deeplink::deep_link_error(K::InvalidParam, std::move(text)); };
  // 8000 characters of three bytes each, 24000 bytes in all, pass. One more "a" makes 8001 and is
  // refused, so the limit counts characters and not bytes.
  std::string const longest = repeat("中", 8000);
  // Padding is optional, and "===" decodes to an empty prompt. A single symbol carries six bits,
  // too few for a byte, hence the length error for "a". In "aGl" the last symbol is 37, binary
  // 100101, whose low two bits belong to no byte and must be zero; "k" is 36 and passes.
  std::vector<Case> const cases = {
      {std::nullopt, std::string()},
      {"aGk", std::string("hi")},
      {"aGk=", std::string("hi")},
      {"===", std::string()},
      {base64url("\xF0\x9F\x98\x80 ok?"), std::string("\xF0\x9F\x98\x80 ok?")},
      {base64url(longest), longest},
      {"a", invalid("prompt base64url 解码失败: invalid length")},
      {"aGl", invalid("prompt base64url 解码失败: non-zero trailing bits")},
      {"a+b/", invalid("prompt base64url 解码失败: invalid symbol '+' at offset 1")},
      {"aG k", invalid("prompt base64url 解码失败: invalid symbol ' ' at offset 2")},
      {base64url("ok\xff"), invalid("prompt 非合法 UTF-8: invalid UTF-8 sequence at byte offset 2")},
      {base64url(longest + "a"), invalid("prompt 超长（8001 > 8000 字符）")},
  };
  for (auto const& c : cases) {
    Params params;
    if (c.prompt) params["prompt"] = *c.prompt;
    auto outcome = run_flow({"f1"}, params);
    // Taking on every pass empties the slot, so a record from an accepted case cannot be mistaken
    // for one stored by a refused case.
    auto stored = host_->run_flow_slot->take();
    if (auto const* text = std::get_if<std::string>(&c.expected)) {
      EXPECT_EQ(outcome, std::nullopt) << c.prompt.value_or("(none)");
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->prompt, *text);
    } else {
      // The prompt can be dereferenced here because the one case without a prompt expects a string
      // and takes the other branch.
      EXPECT_EQ(outcome, std::get<DeepLinkError>(c.expected)) << *c.prompt;
      EXPECT_FALSE(stored);
    }
  }
  // Only the stored records woke the page.
  EXPECT_EQ(host_->events_named("run-flow").size(), 6u);
}

TEST_F(PendingLinksTest, RunFlowStoresTheRequestAndWakesThePage) {
  LogCapture log;
  // The flow id comes from the first path segment, not from a parameter. Without it the action
  // ends before any event is emitted, even though the prompt is valid.
  EXPECT_EQ(run_flow({}, {{"prompt", "aGk"}}), deeplink::deep_link_error(K::MissingParam, "flowId (sub_path[0])"));
  EXPECT_TRUE(host_->events().empty());

  struct Case {
    std::optional<std::string> autosend;
    bool expected;
  };
  // Just the exact text "1" turns autosend on; "true", "yes", an empty value and a missing
  // parameter all leave it off without an error.
  for (auto const& c : std::vector<Case>{{"1", true}, {"true", false}, {"yes", false}, {"", false}, {std::nullopt, false}}) {
    Params params{{"prompt", "aGk"}};
    if (c.autosend) params["autosend"] = *c.autosend;
    // The second path segment has no effect: the record compared below holds only the first.
    ASSERT_EQ(run_flow({"flow-9", "ignored"}, params), std::nullopt);
    auto stored = host_->run_flow_slot->take();
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, (deeplink::PendingRunFlow{"flow-9", "hi", c.expected, now_ms()})) << c.autosend.value_or("(none)");
  }
  EXPECT_EQ(host_->questions().size(), 1u) << "only autosend=1 asks, and the user agreed";
  EXPECT_TRUE(log.contains("[DeepLink:run-flow] flowId=flow-9 promptLen=2 autosend=true"));
  EXPECT_TRUE(log.contains("[DeepLink:run-flow] pending 已入 State + emit 唤醒信号，等待前端 take"));
  // All five links wake the page, with or without autosend. The event's payload is null, so the
  // page has to take the record from the slot to learn the flow and prompt.
  auto woke = host_->events_named("run-flow");
  ASSERT_EQ(woke.size(), 5u);
  EXPECT_TRUE(woke[0].payload.is_null());
}

// The record is stored before the event is emitted. A failed emit is therefore reported as an
// error while the record stays in its slot and can still be taken.
TEST_F(PendingLinksTest, AFailedWakeUpKeepsTheRecord) {
  host_->emit_error = "loop ended";
  EXPECT_EQ(run_flow({"f1"}, {}), deeplink::deep_link_error(K::ExecutionFailed, "emit failed: loop ended"));
  EXPECT_EQ(install_template({{"template_id", "abc"}}),
            deeplink::deep_link_error(K::ExecutionFailed, "emit failed: loop ended"));
  // Comparing the dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(deeplink::take_pending_run_flow(*host_->run_flow_slot).dump(),
            R"({"flowId":"f1","prompt":"","autosend":false,"ts":1735689600000})");
  EXPECT_EQ(deeplink::take_pending_install_template(*host_->template_slot).dump(),
            R"({"templateId":"abc","ts":1735689600000})");
}

TEST_F(PendingLinksTest, InstallTemplateChecksItsId) {
  auto invalid = [](std::string const& id) { return deeplink::deep_link_error(K::InvalidParam, "template_id 非法: " + id); };
  struct Case {
    std::string id;
    bool accepted;
  };
  // Accepted ids are 1 to 64 characters of hex digits in either case and hyphens. The repeated
  // "aF" is exactly 64 long, 65 is refused, and "abcg" fails on its last letter.
  std::vector<Case> const cases = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {repeat("aF", 32), true},
      {repeat("a", 65), false},
      {"", false},
      {"ab_cd", false},
      {"abcg", false},
      {"a b", false},
  };
  for (auto const& c : cases) {
    auto outcome = install_template({{"template_id", c.id}});
    auto stored = host_->template_slot->take();
    if (c.accepted) {
      EXPECT_EQ(outcome, std::nullopt) << c.id;
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->template_id, c.id);
    } else {
      EXPECT_EQ(outcome, invalid(c.id)) << c.id;
      EXPECT_FALSE(stored);
    }
  }
  // A missing template_id is a different error from an empty one, which the table above expects as
  // an invalid parameter.
  EXPECT_EQ(install_template({}), deeplink::deep_link_error(K::MissingParam, "template_id"));
  EXPECT_EQ(host_->events_named("install-template").size(), 2u);
}

TEST_F(PendingLinksTest, RecordsAreTakenOnceAndOnlyWhileFresh) {
  LogCapture log;
  ASSERT_EQ(run_flow({"old"}, {}), std::nullopt);
  // The slot holds one record, so the second link replaces the first, and the next take finds
  // nothing.
  ASSERT_EQ(run_flow({"new"}, {}), std::nullopt);
  auto first = deeplink::take_pending_run_flow(*host_->run_flow_slot);
  EXPECT_EQ(first["flowId"], "new");
  EXPECT_TRUE(deeplink::take_pending_run_flow(*host_->run_flow_slot).is_null());
  EXPECT_TRUE(log.contains("[DeepLink:run-flow] take: 消费 pending flowId=new promptLen=0 autosend=false"));

  ASSERT_EQ(run_flow({"edge"}, {}), std::nullopt);
  // A record aged exactly 300000 ms is still handed out; one millisecond more and it is dropped.
  // Each record is stamped when stored, so earlier advances of the clock do not add to its age.
  clock_.advance(std::chrono::milliseconds(300'000));
  EXPECT_EQ(deeplink::take_pending_run_flow(*host_->run_flow_slot)["flowId"], "edge");
  ASSERT_EQ(run_flow({"stale"}, {}), std::nullopt);
  clock_.advance(std::chrono::milliseconds(300'001));
  EXPECT_TRUE(deeplink::take_pending_run_flow(*host_->run_flow_slot).is_null());
  EXPECT_TRUE(log.contains("[DeepLink:run-flow] take: pending 已过期 (age=300001ms > 300000ms)，丢弃"));
  // The stale record is gone, not kept for a later take.
  EXPECT_TRUE(deeplink::take_pending_run_flow(*host_->run_flow_slot).is_null());

  ASSERT_EQ(install_template({{"template_id", "abc"}}), std::nullopt);
  clock_.advance(std::chrono::milliseconds(300'001));
  EXPECT_TRUE(deeplink::take_pending_install_template(*host_->template_slot).is_null());
  EXPECT_TRUE(log.contains("[DeepLink:install-template] take: pending 已过期 (age=300001ms > 300000ms)，丢弃"));
  ASSERT_EQ(install_template({{"template_id", "abc"}}), std::nullopt);
  EXPECT_EQ(deeplink::take_pending_install_template(*host_->template_slot)["templateId"], "abc");
  EXPECT_TRUE(log.contains("[DeepLink:install-template] take: 消费 pending templateId=abc"));
  EXPECT_TRUE(deeplink::take_pending_install_template(*host_->template_slot).is_null());
}

// Runs the action as a task and lets the fake clock pass while it waits for the main window.
class MainWindowWaitTest : public PendingLinksTest {
 protected:
  // expected_pauses must match exactly. One too many fails waiting for a sleeper, and one too few
  // leaves the task asleep on a clock that nobody advances. A failed ASSERT here returns from this
  // helper only, not from the calling test.
  template <class Work>
  void run_while_waiting(Work work, std::size_t expected_pauses) {
    auto task = runtime::spawn(rt_, "action", std::move(work));
    for (std::size_t i = 0; i < expected_pauses; ++i) {
      // The clock may move only once the task is asleep. Advancing earlier would not shorten a
      // sleep that has yet to begin, and the task would then wait for time that never passes.
      ASSERT_TRUE(clock_.wait_for_sleepers(1, std::chrono::seconds(10))) << "pause " << i;
      clock_.advance(std::chrono::milliseconds(300));
    }
    // Two layers are checked: the outer value says that the task delivered a result, and the
    // nullopt inside it says that the action succeeded.
    auto outcome = task.wait();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, std::nullopt);
    EXPECT_EQ(clock_.sleepers(), 0u);
  }
  // Taken when the fixture is built, before any pause, so the tests can measure how much clock
  // time passed up to the emit.
  runtime::Clock::SteadyTime start_ = clock_.steady_now();
};

TEST_F(MainWindowWaitTest, WithoutAMainWindowTheWakeUpComesAfterTenLookups) {
  // With no value set the main window never appears. Ten lookups have nine pauses between them and
  // none after the last, so the wake-up comes after 9 × 300 = 2700 ms.
  host_->main_after_lookups.reset();
  LogCapture log;
  std::optional<runtime::Clock::Duration> emitted_after;
  host_->on_emit = [&](std::string const&) { emitted_after = clock_.steady_now() - start_; };
  run_while_waiting(deeplink::run_flow_action(context("run-flow", {"f1"}, {})), 9);
  EXPECT_EQ(host_->lookups(), 10u);
  EXPECT_EQ(emitted_after, std::chrono::milliseconds(2700));
  EXPECT_TRUE(log.contains("[DeepLink:run-flow] main 窗口未找到（已重试 10×300ms），仍 emit 唤醒信号"));
  auto stored = host_->run_flow_slot->take();
  ASSERT_TRUE(stored);
  // Still the starting time although 2700 ms have passed: the record is stamped before the wait,
  // so the wait counts towards its age.
  EXPECT_EQ(stored->ts, 1735689600000u);
}

TEST_F(MainWindowWaitTest, TheOauthCallbackWaitsUntilTheMainWindowExists) {
  // The window is found on the fourth lookup, after three pauses, and the event follows without
  // another lookup.
  host_->main_after_lookups = 4;
  LogCapture log;
  std::optional<std::size_t> lookups_at_emit;
  host_->on_emit = [&](std::string const&) { lookups_at_emit = host_->lookups(); };
  run_while_waiting(deeplink::handle_oauth_callback(
                        context("oauth-callback", {"provA", "more"}, {{"code", "SECRET-c1"}, {"state", "SECRET-s1"}})),
                    3);
  EXPECT_EQ(lookups_at_emit, 4u);
  auto events = host_->events_named("deep-link://oauth-callback");
  ASSERT_EQ(events.size(), 1u);
  // Unlike the two pending links, this event carries the data itself. The extra path segment
  // "more" is left out.
  EXPECT_EQ(events[0].payload.dump(), R"({"params":{"code":"SECRET-c1","state":"SECRET-s1"},"provider":"provA"})");
  EXPECT_TRUE(log.contains(R"([DeepLink:oauth-callback] provider=provA params=["code", "state"])")) << log.joined();
  EXPECT_FALSE(log.contains("main 窗口未找到"));
  // The log may name the parameters but must not show their values. Both values share a prefix, so
  // one search covers them.
  EXPECT_EQ(log.joined().find("SECRET"), std::string::npos);
}

TEST_F(PendingLinksTest, TheOauthCallbackNeedsAProviderAndPassesEveryParameter) {
  EXPECT_EQ(run(deeplink::handle_oauth_callback(context("oauth-callback", {}, {{"code", "c"}}))),
            deeplink::deep_link_error(K::MissingParam, "provider (sub_path[0])"));
  EXPECT_TRUE(host_->events().empty());
  // A callback without parameters still succeeds and sends an empty object. The identical second
  // call emits its own event, so repeats are not merged here.
  EXPECT_EQ(run(deeplink::handle_oauth_callback(context("oauth-callback", {"p"}, {}))), std::nullopt);
  EXPECT_EQ(run(deeplink::handle_oauth_callback(context("oauth-callback", {"p"}, {}))), std::nullopt);
  auto events = host_->events_named("deep-link://oauth-callback");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload.dump(), R"({"params":{},"provider":"p"})");
  host_->emit_error = "gone";
  EXPECT_EQ(run(deeplink::handle_oauth_callback(context("oauth-callback", {"p"}, {}))),
            deeplink::deep_link_error(K::ExecutionFailed, "emit failed: gone"));
}

}  // namespace
}  // namespace norvel::test
