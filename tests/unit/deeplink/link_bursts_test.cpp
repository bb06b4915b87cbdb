// Many links at once: one question open at a time with a bounded queue behind it, the same
// request asked once, and refusals gathered into one notice.
#include "deep_link/detail/shown_text.hpp"
#include "deep_link/router.hpp"
#include "support/log_capture.hpp"
#include "unit/deeplink/deeplink_fixture.hpp"

namespace norvel::test {
namespace {

using namespace std::chrono_literals;

std::size_t count_of(LogCapture const& log, std::string const& needle) {
  std::size_t n = 0;
  for (auto const& line : log.lines()) n += line.find(needle) != std::string::npos;
  return n;
}

class LinkBurstsTest : public DeepLinkTest {
 protected:
  LinkBurstsTest() { host_->hold_questions = true; }
  ~LinkBurstsTest() override {
    // No question may outlive the test's runtime.
    while (host_->answer_open(false)) {
    }
  }

  void route(std::vector<std::string> const& links) { deeplink::handle_deep_link(host_, links); }
  static std::string autosend_link(std::string const& flow) {
    return "pelmax-desktop-cn://run-flow/" + flow + "?prompt=aGk&autosend=1";
  }
  std::size_t woken() const { return host_->events_named("run-flow").size(); }
  std::vector<Emitted> errors() const { return host_->events_named("deep-link://error"); }
};

TEST_F(LinkBurstsTest, OneQuestionIsOpenAtATimeAndABoundedQueueWaitsBehindIt) {
  services_.timings.questions.waiting = 2;
  apply_services();
  LogCapture log;
  route({autosend_link("f1"), autosend_link("f2"), autosend_link("f3"), autosend_link("f4"), autosend_link("f5"),
         autosend_link("f6")});
  // One open, two waiting; the other three links end without asking or waking the page.
  ASSERT_TRUE(wait_until([&] {
    return host_->open_questions() == 1 && services_.questions->waiting() == 2 && woken() == 0 &&
           count_of(log, "[DeepLink:run-flow] 执行成功") == 3;
  })) << log.joined();
  EXPECT_EQ(count_of(log, "此后的链接被丢弃"), 1u) << "one line for the whole burst";

  std::vector<std::string> asked;
  for (int answered = 1; answered <= 3; ++answered) {
    ASSERT_TRUE(wait_until([&] { return host_->open_questions() == 1; })) << answered;
    EXPECT_EQ(host_->questions().size(), static_cast<std::size_t>(answered)) << "never two at once";
    asked.push_back(host_->questions().back().message);
    host_->answer_open(answered != 2);
    ASSERT_TRUE(wait_until([&] { return woken() == static_cast<std::size_t>(answered); }));
  }
  EXPECT_EQ(services_.questions->waiting(), 0u);
  // Each link was asked about its own flow, and the answers went to the right ones.
  std::set<std::string> flows;
  for (auto const& message : asked) {
    auto const at = message.find("流程“");
    ASSERT_NE(at, std::string::npos) << message;
    flows.insert(message.substr(at + std::string("流程“").size(), 2));
  }
  EXPECT_EQ(flows.size(), 3u);
  std::size_t sent = 0;
  while (auto record = host_->run_flow_slot->take()) sent += record->autosend;
  EXPECT_LE(sent, 1u) << "the slot keeps the last record only";

  // With room again, the next overflow is logged again.
  route({autosend_link("g1"), autosend_link("g2"), autosend_link("g3"), autosend_link("g4")});
  ASSERT_TRUE(wait_until([&] { return count_of(log, "此后的链接被丢弃") == 2; })) << log.joined();
}

TEST_F(LinkBurstsTest, TheSameRequestIsAskedOnceWhileOpenAndForTenSecondsAfter) {
  LogCapture log;
  std::vector<std::string> burst(100, autosend_link("f1"));
  route(burst);
  ASSERT_TRUE(wait_until([&] { return count_of(log, "[DeepLink:run-flow] 执行成功") == 99; })) << log.joined();
  EXPECT_EQ(host_->open_questions(), 1u);
  EXPECT_EQ(services_.questions->waiting(), 0u) << "repeats do not wait in the queue";
  EXPECT_EQ(count_of(log, "合并为一个问题"), 1u);
  // The signature fields are not part of the request: a re-signed copy is the same request.
  route({autosend_link("f1") + "&__sig=" + std::string(64, 'a') + "&__exp=1"});
  ASSERT_TRUE(wait_until([&] { return count_of(log, "[DeepLink:run-flow] 执行成功") == 100; }));
  EXPECT_EQ(host_->questions().size(), 1u);

  host_->answer_open(true);
  ASSERT_TRUE(wait_until([&] { return woken() == 1; }));
  clock_.advance(9s);
  route({autosend_link("f1")});
  ASSERT_TRUE(wait_until([&] { return count_of(log, "[DeepLink:run-flow] 执行成功") == 102; }));
  EXPECT_EQ(host_->questions().size(), 1u) << "answered nine seconds ago";
  EXPECT_EQ(woken(), 1u);

  clock_.advance(1s);
  route({autosend_link("f1")});
  ASSERT_TRUE(wait_until([&] { return host_->open_questions() == 1; }));
  EXPECT_EQ(host_->questions().size(), 2u);
  host_->answer_open(false);
  ASSERT_TRUE(wait_until([&] { return woken() == 2; }));
  EXPECT_TRUE(errors().empty());
}

TEST_F(LinkBurstsTest, RefusalsWithinTenSecondsOfANoticeAreGatheredIntoOne) {
  services_.timings.notices.gather = 10s;
  apply_services();
  route({"pelmax-desktop-cn://nope-0/x"});
  ASSERT_EQ(errors().size(), 1u) << "the first refusal is told at once";
  EXPECT_EQ(errors()[0].payload["message"], "未知 action: nope-0");

  std::vector<std::string> links;
  for (int i = 1; i <= 30; ++i) links.push_back("pelmax-desktop-cn://nope-" + std::to_string(i) + "/x");
  route(links);
  ASSERT_TRUE(wait_until([&] { return clock_.sleepers() == 1; }));
  EXPECT_EQ(errors().size(), 1u);
  clock_.advance(10s);
  ASSERT_TRUE(wait_until([&] { return errors().size() == 2; }));
  auto const gathered = errors()[1].payload;
  EXPECT_EQ(gathered["action"], "unknown");
  EXPECT_EQ(gathered["code"], "UNKNOWN_ACTION");
  EXPECT_EQ(gathered["message"],
            "30 个链接未能执行：未知 action: nope-1；未知 action: nope-2；未知 action: nope-3；"
            "未知 action: nope-4；未知 action: nope-5；…");
  EXPECT_EQ(gathered["raw_url"], "pelmax-desktop-cn://nope-1/x");

  // A lone refusal in the next ten seconds goes out as it is once they are up.
  route({"pelmax-desktop-cn://install-template?template_id=a%0Ab"});
  ASSERT_TRUE(wait_until([&] { return clock_.sleepers() == 1; }));
  clock_.advance(10s);
  ASSERT_TRUE(wait_until([&] { return errors().size() == 3; }));
  EXPECT_EQ(errors()[2].payload.dump(),
            R"({"action":"install-template","code":"INVALID_PARAM","message":"参数无效: template_id 非法: a\\nb",)"
            R"("raw_url":"pelmax-desktop-cn://install-template?template_id=a%0Ab"})");

  clock_.advance(10s);
  route({"pelmax-desktop-cn://nope-99/x"});
  EXPECT_EQ(errors().size(), 4u) << "quiet again: told at once";
}

TEST_F(LinkBurstsTest, LinksThatNeedNoQuestionTakeTheirWindowTurnsOneAtATime) {
  host_->slow_raise = true;
  std::vector<std::string> links;
  for (int i = 0; i < 300; ++i) links.push_back("pelmax-desktop-cn://run-flow/f" + std::to_string(i));
  route(links);
  ASSERT_TRUE(wait_until([&] { return woken() == links.size(); }, std::chrono::seconds(60))) << woken();
  EXPECT_EQ(host_->most_raising.load(), 1) << "window operations wait for the main loop on a thread each";
}

TEST(ShownText, ValuesAreOneLineWithEveryHiddenCharacterSpelledOut) {
  using deeplink::detail::one_line;
  using deeplink::detail::quoted_value;
  struct Case {
    std::string text;
    std::size_t max;
    std::string line;
    std::string quoted;
  };
  std::vector<Case> const cases = {
      {"plain 中文", 120, "plain 中文", "\"plain 中文\""},
      {"a\nb\r\tc", 120, "a\\nb\\r\\tc", "\"a\\nb\\r\\tc\""},
      {std::string("nul\0bell\x07", 9), 120, "nul\\u{0000}bell\\u{0007}", "\"nul\\u{0000}bell\\u{0007}\""},
      // Right-to-left override, zero-width space, line separator, a C1 control, BOM.
      {"\xE2\x80\xAE" "abc\xE2\x80\x8B\xE2\x80\xA8\xC2\x85\xEF\xBB\xBF", 120,
       "\\u{202E}abc\\u{200B}\\u{2028}\\u{0085}\\u{FEFF}", "\"\\u{202E}abc\\u{200B}\\u{2028}\\u{0085}\\u{FEFF}\""},
      {"bad \xFF\xC0 utf8", 120, "bad \xEF\xBF\xBD\xEF\xBF\xBD utf8", "\"bad \xEF\xBF\xBD\xEF\xBF\xBD utf8\""},
      {"say \"hi\" \\ ok", 120, "say \"hi\" \\ ok", "\"say \\\"hi\\\" \\\\ ok\""},
      {"一二三四五", 3, "一二三…", "\"一二三\"…"},
      {"ab\ncd", 3, "ab…", "\"ab\"…"},  // an escape is never cut in half
      {"abc", 3, "abc", "\"abc\""},
      {"", 3, "", "\"\""},
      // Characters drawn blank or not at all: hangul and halfwidth fillers, braille blank, a
      // no-break and an ideographic space, a variation selector, a private-use character.
      {"a\xE3\x85\xA4\xEF\xBE\xA0\xE2\xA0\x80" "b", 120, "a\\u{3164}\\u{FFA0}\\u{2800}b",
       "\"a\\u{3164}\\u{FFA0}\\u{2800}b\""},
      {"a\xC2\xA0\xE3\x80\x80" "b\xEF\xB8\x8F\xEE\x80\x80", 120, "a\\u{00A0}\\u{3000}b\\u{FE0F}\\u{E000}",
       "\"a\\u{00A0}\\u{3000}b\\u{FE0F}\\u{E000}\""},
      // The choseong and jungseong fillers as well.
      {"a\xE1\x85\x9F\xE1\x85\xA0" "b", 120, "a\\u{115F}\\u{1160}b", "\"a\\u{115F}\\u{1160}b\""},
      // One plain space at a time: a run of them is spelled out after the first.
      {"a   b", 120, "a \\u{0020}\\u{0020}b", "\"a \\u{0020}\\u{0020}b\""},
      // Three combining acutes stay on their base; a fourth, and one with no base, are spelled out.
      {"e\xCC\x81\xCC\x81\xCC\x81\xCC\x81 \xCC\x81", 120, "e\xCC\x81\xCC\x81\xCC\x81\\u{0301} \\u{0301}",
       "\"e\xCC\x81\xCC\x81\xCC\x81\\u{0301} \\u{0301}\""},
      // Scripts whose syllables carry marks and symbols of commands pass as they are.
      {"\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x8D\xE0\xA4\xB0\xE0\xA5\x80 --a=$b|c~", 120,
       "\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x8D\xE0\xA4\xB0\xE0\xA5\x80 --a=$b|c~",
       "\"\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x8D\xE0\xA4\xB0\xE0\xA5\x80 --a=$b|c~\""},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(one_line(c.text, c.max), c.line) << c.text;
    EXPECT_EQ(quoted_value(c.text, c.max), c.quoted) << c.text;
  }
  // 62 fillers, or a pile of marks, never make a run of blanks or a glyph wider than its escapes.
  std::string fillers;
  for (int i = 0; i < 62; ++i) fillers += "\xE3\x85\xA4";
  auto const shown = one_line("x" + fillers + "\n下载来源：https://market.example");
  EXPECT_EQ(shown.find("\xE3\x85\xA4"), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
  std::string marks = "W";
  for (int i = 0; i < 118; ++i) marks += "\xCD\xA3";
  EXPECT_EQ(one_line(marks, 1000).substr(0, 7), "W\xCD\xA3\xCD\xA3\xCD\xA3");
  EXPECT_EQ(one_line(marks, 1000).substr(7, 8), "\\u{0363}");
  EXPECT_EQ(deeplink::detail::argument_lines({}, "(none)", "+{}"), "(none)");
  EXPECT_EQ(deeplink::detail::argument_lines({"-c", "a b"}, "(none)", "+{}"), "\n  \"-c\"\n  \"a b\"");
}

}  // namespace
}  // namespace norvel::test
