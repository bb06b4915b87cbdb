// Routing links to actions: the parts an action sees, refusals with their error event, the
// checks of each security level, and what the log keeps of a link.
#include "common/user_manager.hpp"
#include "deep_link/detail/link.hpp"
#include "deep_link/router.hpp"
#include "deep_link/signing.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "unit/deeplink/deeplink_fixture.hpp"

namespace norvel::test {
namespace {

using deeplink::ActionResult;
using deeplink::DeepLinkContext;
using deeplink::DeepLinkError;
using deeplink::SecurityLevel;
using K = DeepLinkError::Kind;
using Params = std::map<std::string, std::string>;

// The probe actions write here while the test body reads, so the mutex guards every use of the
// list. Both readers return a copy, so nothing a test holds points into a vector that a later run
// may reallocate.
struct Seen {
  std::mutex mutex;
  std::vector<DeepLinkContext> runs;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return runs.size();
  }
  // Throws std::out_of_range for a run that has not been recorded yet, so the tests wait with
  // runs_reach(i + 1) before they ask for index i.
  DeepLinkContext at(std::size_t i) {
    std::lock_guard lock(mutex);
    return runs.at(i);
  }
};

// A free coroutine that takes its arguments by value: they live in the coroutine's own frame, so a
// run does not depend on the probe that started it, which a test may meanwhile replace in the
// table. The context is recorded before the result is given, so a run that is told to fail still
// counts as a run.
boost::asio::awaitable<ActionResult> probe_run(std::shared_ptr<Seen> seen, ActionResult result, DeepLinkContext ctx) {
  {
    // The lock has a block of its own so that it is released before the coroutine ends.
    std::lock_guard lock(seen->mutex);
    seen->runs.push_back(std::move(ctx));
  }
  co_return result;
}

// Records every context it is given and answers as told.
class ProbeAction final : public deeplink::DeepLinkAction {
 public:
  // Without a result the probe answers std::nullopt, which the router takes as success; an error
  // makes the run a failed one.
  ProbeAction(std::string name, SecurityLevel level, std::shared_ptr<Seen> seen, ActionResult result = std::nullopt)
      : name_(std::move(name)), level_(level), seen_(std::move(seen)), result_(std::move(result)) {}
  std::string_view name() const override { return name_; }
  SecurityLevel security_level() const override { return level_; }
  // Not a coroutine itself: it copies the shared recorder and the result into probe_run at once,
  // so `this` is not needed after it returns.
  boost::asio::awaitable<ActionResult> execute(DeepLinkContext ctx) const override {
    return probe_run(seen_, result_, std::move(ctx));
  }

 private:
  std::string name_;
  SecurityLevel level_;
  std::shared_ptr<Seen> seen_;
  ActionResult result_;
};

// Has to equal the fixture clock's wall time in seconds. signed_query counts its expiry from here,
// and with another value the signed links would be refused as expired or as too far ahead.
constexpr long long now_s = 1735689600;

// Gives each test a table with one probe per security level, all recording into the same Seen.
// route uses that table, so a test can tell whether an action ran at all; route_real goes through
// the program's own actions, whose effects show in the host's slots and events.
class RouterTest : public DeepLinkTest {
 protected:
  RouterTest() {
    // A key set in the shell that runs the tests would otherwise replace the configured one.
    env_.clear("PELMAX_DEEP_LINK_KEY");
    add("probe", SecurityLevel::Open);
    add("signed", SecurityLevel::Signed);
    add("bound", SecurityLevel::UserBound);
    // A level outside the three used above. The refusal test expects it to end in
    // NOT_AUTHENTICATED, so an unknown level must not be treated as open.
    add("odd", static_cast<SecurityLevel>(7));
  }
  // The user record is set through free functions and outlives the test object, so a user signed
  // in by one test would still be there for the next. The base class is destroyed after this body,
  // so run can still be used here.
  ~RouterTest() override { run(common::clear_user_record()); }

  // Adding a name that is already in the table replaces its action, which is how a test swaps the
  // good probe for a failing one and back. The name is copied because it is the key as well.
  void add(std::string name, SecurityLevel level, ActionResult result = std::nullopt) {
    table_[name] = std::make_shared<ProbeAction>(name, level, seen_, std::move(result));
  }
  void route(std::vector<std::string> const& links) { deeplink::handle_deep_link(host_, links, table_); }
  void route_real(std::vector<std::string> const& links) { deeplink::handle_deep_link(host_, links); }
  // Accepted links may still be running when route returns, so tests wait for the count. It is
  // satisfied by more runs than asked for; a test that must exclude extra runs checks count()
  // afterwards.
  bool runs_reach(std::size_t n) {
    return wait_until([&] { return seen_->count() >= n; });
  }
  // Builds the query of a validly signed link: {{"code", "c1"}} becomes
  // "code=c1&__exp=1735689660&__sig=" and 64 hex digits. Values go in unescaped while the
  // signature covers the decoded ones, so pass only text that decoding leaves alone: a "+" would
  // arrive as a space and break the signature.
  static std::string signed_query(std::string const& action, Params const& params) {
    auto const exp = std::to_string(now_s + 60);
    // The key is asked for at each call, from the same source the check uses, so the two agree
    // whatever the environment holds.
    auto const sig = deeplink::hmac_sha256_hex(deeplink::deep_link_key(),
                                               deeplink::canonical_message(action, now_s + 60, params))
                         .value();
    std::string query;
    // Each pair brings its own trailing "&", so __exp can follow directly even when there are no
    // parameters.
    for (auto const& [k, v] : params) query += k + "=" + v + "&";
    return query + "__exp=" + exp + "&__sig=" + sig;
  }
  // One payload per line, for failure messages: when a wait runs out, the refusal that explains it
  // is printed.
  std::string errors_text() {
    std::string out;
    for (auto const& e : host_->events_named("deep-link://error")) out += e.payload.dump() + "\n";
    return out;
  }

  ScopedEnv env_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  deeplink::ActionTable table_;
};

TEST_F(RouterTest, TheTableNamesSixActionsWithTheirChecks) {
  std::map<std::string, SecurityLevel> levels;
  for (auto const& [name, action] : deeplink::action_table()) {
    EXPECT_EQ(action->name(), name);
    // The levels are gathered into a map and compared whole, so an added action, a missing one and
    // a changed level all fail the test.
    levels[name] = action->security_level();
  }
  std::map<std::string, SecurityLevel> const expected = {
      {"install-skill", SecurityLevel::Signed},   {"install-mcp", SecurityLevel::Signed},
      {"manage-mcp", SecurityLevel::Open},        {"run-flow", SecurityLevel::Open},
      {"install-template", SecurityLevel::Open},  {"oauth-callback", SecurityLevel::Signed},
  };
  EXPECT_EQ(levels, expected);
}

TEST_F(RouterTest, ActionsSeeThePathAsWrittenAndTheQueryDecoded) {
  struct Case {
    std::string link;
    std::vector<std::string> sub_path;
    Params params;
  };
  // Empty path segments vanish and a repeated key keeps its last value, so "/abc//def/?x=1&x=2"
  // gives abc, def and x=2. Only the query is decoded: "a%20b" stays in the path while "a+b%20c"
  // becomes "a b c". Signature fields are dropped even for an open action. A byte that is not
  // UTF-8 becomes U+FFFD; that literal is split before "A" because A is a hex digit and would join
  // the escape.
  std::vector<Case> const cases = {
      {"pelmax-desktop-cn://probe/abc//def/?x=1&x=2", {"abc", "def"}, {{"x", "2"}}},
      {"pelmax-desktop-cn://probe/a%20b?q=a+b%20c", {"a%20b"}, {{"q", "a b c"}}},
      {"pelmax-desktop-cn://probe", {}, {}},
      {"pelmax-desktop-cn://probe?k&&=v&__sig=x&__exp=1", {}, {{"k", ""}, {"", "v"}}},
      {"pelmax-desktop-cn://probe/x?bad=%FF%41", {"x"}, {{"bad", "\xEF\xBF\xBD" "A"}}},
      {"PELMAX-DESKTOP-CN://probe/up", {"up"}, {}},
  };
  // Each case waits for its own run before the next link goes out, which is why the case index is
  // also the run index.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    route({cases[i].link});
    ASSERT_TRUE(runs_reach(i + 1)) << cases[i].link;
    auto const ctx = seen_->at(i);
    EXPECT_EQ(ctx.action, "probe");
    EXPECT_EQ(ctx.sub_path, cases[i].sub_path) << cases[i].link;
    EXPECT_EQ(ctx.params, cases[i].params) << cases[i].link;
    // The link is kept exactly as received, with its upper-case scheme and its signature fields.
    EXPECT_EQ(ctx.raw_url, cases[i].link);
    EXPECT_EQ(ctx.app, host_);
  }
  EXPECT_TRUE(host_->events().empty());
}

// Empty queries before a fragment once made the query walk read past the end of the text; every
// case runs under the address sanitizer in the test build.
TEST(LinkQuery, MalformedQueriesAreReadWithinTheirText) {
  struct Case {
    std::string link;
    Params params;
  };
  std::vector<Case> const cases = {
      {"pelmax-desktop-cn://run-flow?#x", {}},
      {"pelmax-desktop-cn://install-skill?#", {}},
      {"pelmax-desktop-cn://probe?&#", {}},
      {"pelmax-desktop-cn://probe?", {}},
      {"pelmax-desktop-cn://probe?&&&", {}},
      {"pelmax-desktop-cn://probe/?#?", {}},
      {"pelmax-desktop-cn://probe#?a=1", {}},
      {"pelmax-desktop-cn://probe??#", {{"?", ""}}},
      {"pelmax-desktop-cn://probe?=#", {{"", ""}}},
      {"pelmax-desktop-cn://probe?a==b&#", {{"a", "=b"}}},
      {"pelmax-desktop-cn://probe?a=1&#&b=2", {{"a", "1"}}},
      {"pelmax-desktop-cn://probe?a=%00%2B+&%FF", {{"a", std::string("\0+ ", 3)}, {"\xEF\xBF\xBD", ""}}},
      {"h:?#", {}},
      {"h:?", {}},
  };
  for (auto const& c : cases) {
    auto const url = deeplink::detail::parse_link(c.link);
    ASSERT_TRUE(url) << c.link;
    EXPECT_EQ(deeplink::detail::params_of(*url), c.params) << c.link;
  }
  // These are not links at all: an escape with no digits, one cut short by the fragment, a second
  // "#" inside the fragment, and three texts without a scheme.
  for (std::string const bad : {"pelmax-desktop-cn://probe?a=%", "pelmax-desktop-cn://probe?a=%4#", "pelmax-desktop-cn://probe?#?#", "?#", "", "#"})
    EXPECT_FALSE(deeplink::detail::parse_link(bad)) << bad;
}

TEST_F(RouterTest, LinksWithEmptyQueriesAreAnsweredAndTheProgramGoesOn) {
  std::map<std::string, std::string> const expected = {
      {"pelmax-desktop-cn://run-flow?#x", "MISSING_PARAM"},         // no flow id
      {"pelmax-desktop-cn://install-skill?#", "MISSING_PARAM"},     // no signature
      {"pelmax-desktop-cn://install-mcp?&#", "MISSING_PARAM"},
      {"h:?#", "INVALID_PARAM"},                                     // foreign scheme
      {"pelmax-desktop-cn://?#", "UNKNOWN_ACTION"},
  };
  std::vector<std::string> links;
  for (auto const& [link, code] : expected) links.push_back(link);
  route_real(links);
  ASSERT_TRUE(wait_until([&] { return host_->events_named("deep-link://error").size() >= expected.size(); }))
      << errors_text();
  // All links went out in one call, so the answers are matched by raw_url and no order among the
  // events is assumed.
  std::map<std::string, std::string> seen;
  for (auto const& e : host_->events_named("deep-link://error"))
    seen[e.payload["raw_url"].get<std::string>()] = e.payload["code"].get<std::string>();
  EXPECT_EQ(seen, expected);

  // The same empty query with a flow id in the path reaches the action, so the MISSING_PARAM above
  // came from the absent id and not from the query.
  route_real({"pelmax-desktop-cn://run-flow/f2?#"});
  ASSERT_TRUE(wait_until([&] { return host_->run_flow_slot->take().has_value(); })) << errors_text();
}

TEST_F(RouterTest, RefusedLinksStartNothingAndReportOneErrorEach) {
  // The event has to match in full, while the warning only has to occur somewhere in the log, so
  // some cases give just a part of it.
  struct Case {
    std::string link;
    std::string action, code, message;
    std::string warning;
  };
  // Action names are case-sensitive, unlike the scheme. Without a host there is no action, hence
  // "unknown" in the event and "(empty)" in the message. An https link counts only with the right
  // host and exactly /e/ and an id: a trailing slash or /f/ leaves it an ordinary foreign scheme.
  // For a user-bound action a user_id in the link does not stand in for signing in.
  std::vector<Case> const cases = {
      {"pelmax-desktop-cn://PROBE/x", "PROBE", "UNKNOWN_ACTION", "未知 action: PROBE", "[DeepLink] 未注册的 action: PROBE"},
      {"pelmax-desktop-cn:probe", "unknown", "UNKNOWN_ACTION", "未知 action: (empty)",
       "[DeepLink] 缺少 action 名: pelmax-desktop-cn:probe"},
      {"pelmax-desktop-cn:///probe", "unknown", "UNKNOWN_ACTION", "未知 action: (empty)", "[DeepLink] 缺少 action 名: "},
      {"https://elsewhere.test/e/abc", "unknown", "INVALID_PARAM", "参数无效: unknown scheme: https",
       "[DeepLink] 拒绝未知 scheme: https (期望 pelmax-desktop-cn)"},
      {"https://links.test/e/abc/", "unknown", "INVALID_PARAM", "参数无效: unknown scheme: https", "拒绝未知 scheme"},
      {"https://links.test/f/abc", "unknown", "INVALID_PARAM", "参数无效: unknown scheme: https", "拒绝未知 scheme"},
      {"mailto:someone@example.test", "unknown", "INVALID_PARAM", "参数无效: unknown scheme: mailto", "拒绝未知 scheme"},
      // The page is told what the missing signature means; the log names the parameter.
      {"pelmax-desktop-cn://signed/x?a=1", "signed", "MISSING_PARAM", "链接未签名，无法确认它来自平台",
       "[DeepLink:signed] 安全校验失败: 缺少必需参数: __sig"},
      {"pelmax-desktop-cn://signed/x?__sig=ab", "signed", "MISSING_PARAM", "链接缺少有效期，无法确认它来自平台",
       "[DeepLink:signed] 安全校验失败: 缺少必需参数: __exp"},
      {"pelmax-desktop-cn://signed/x?__sig=ab&__exp=0x1", "signed", "INVALID_PARAM", "链接的有效期无效",
       "[DeepLink:signed] 安全校验失败: 参数无效: __exp not int"},
      {"pelmax-desktop-cn://bound/x?user_id=u1", "bound", "NOT_AUTHENTICATED", "需要登录",
       "[DeepLink:bound] 安全校验失败: 需要登录"},
      {"pelmax-desktop-cn://odd/x", "odd", "NOT_AUTHENTICATED", "需要登录", "[DeepLink:odd] 安全校验失败: 需要登录"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto const& c = cases[i];
    // A new capture for each case, so a warning logged for an earlier link cannot satisfy this
    // one.
    LogCapture log;
    route({c.link});
    auto errors = host_->events_named("deep-link://error");
    // No wait here: a refusal has to be reported before route returns. The events pile up over the
    // cases, hence i + 1.
    ASSERT_EQ(errors.size(), i + 1) << c.link;
    // Comparing the dumped text also fixes the order of the fields, which a comparison of JSON
    // objects may not.
    EXPECT_EQ(errors.back().payload.dump(),
              common::OrderedJson({{"action", c.action}, {"code", c.code}, {"message", c.message}, {"raw_url", c.link}})
                  .dump())
        << c.link;
    EXPECT_TRUE(log.contains(c.warning)) << log.joined();
  }
  // A run that was started by mistake would have shown up by the time a good link has run.
  route({"pelmax-desktop-cn://probe/last"});
  ASSERT_TRUE(runs_reach(1));
  EXPECT_EQ(seen_->count(), 1u);
}

TEST_F(RouterTest, CheckedLinksRunWithoutTheirSignatureFields) {
  route({"pelmax-desktop-cn://signed/p?" + signed_query("signed", {{"code", "c1"}, {"state", "s1"}})});
  ASSERT_TRUE(runs_reach(1)) << errors_text();
  EXPECT_EQ(seen_->at(0).params, (Params{{"code", "c1"}, {"state", "s1"}}));

  common::UserInfo user;
  user.user_id = "u1";
  run(common::set_user_record(user));
  // Both links go to a user-bound action. The first carries a meaningless signature and expiry,
  // which this level does not check but still strips; the second names another user and is refused
  // without stopping the first.
  route({"pelmax-desktop-cn://bound/x?user_id=u1&__sig=s&__exp=e", "pelmax-desktop-cn://bound/y?user_id=u2"});
  // The signed run above is counted too, so the bound one is at index 1.
  ASSERT_TRUE(runs_reach(2));
  EXPECT_EQ(seen_->at(1).params, (Params{{"user_id", "u1"}}));
  auto errors = host_->events_named("deep-link://error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload["code"], "USER_MISMATCH");
}

TEST_F(RouterTest, OneBadLinkDoesNotStopTheOthers) {
  route({"pelmax-desktop-cn://probe/1", "other-scheme://probe/2", "pelmax-desktop-cn://probe/3"});
  ASSERT_TRUE(runs_reach(2));
  // The two good links may finish in either order, so their paths are compared as a set.
  std::set<std::string> ran = {seen_->at(0).sub_path.at(0), seen_->at(1).sub_path.at(0)};
  EXPECT_EQ(ran, (std::set<std::string>{"1", "3"}));
  auto errors = host_->events_named("deep-link://error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload["raw_url"], "other-scheme://probe/2");
}

TEST_F(RouterTest, AFailedActionIsLoggedThenReportedOnce) {
  add("probe", SecurityLevel::Open, deeplink::deep_link_error(K::ExecutionFailed, "boom"));
  LogCapture log;
  // Atomic because the hook may be called from another thread than the one that reads the flag.
  std::atomic<bool> logged_before_event{false};
  // Looks at the log at the very moment the event is sent, so it is true only if the failure was
  // logged first. The doubled text is expected: one part is the router's, the other opens the
  // error's own message.
  host_->on_emit = [&](std::string const&) { logged_before_event = log.contains("[DeepLink:probe] 执行失败: 执行失败: boom"); };
  route({"pelmax-desktop-cn://probe/x?k=v"});
  ASSERT_TRUE(wait_until([&] { return !host_->events().empty(); }));
  EXPECT_TRUE(logged_before_event);
  EXPECT_TRUE(log.contains("[DeepLink:probe] 开始执行"));
  auto const events = host_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.dump(),
            R"({"action":"probe","code":"EXECUTION_FAILED","message":"执行失败: boom","raw_url":"pelmax-desktop-cn://probe/x?k=v"})");
  // Has to come before the good run below, which writes the success line into the same capture.
  EXPECT_FALSE(log.contains("执行成功"));

  add("probe", SecurityLevel::Open);
  route({"pelmax-desktop-cn://probe/y"});
  ASSERT_TRUE(wait_until([&] { return log.contains("[DeepLink:probe] 执行成功"); }));
  // Still the one event from the failed run: success is logged but sends nothing.
  EXPECT_EQ(host_->events().size(), 1u);
}

TEST_F(RouterTest, AnErrorEventThatCannotBeSentIsOnlyLogged) {
  // Makes the host's emit fail with this text, which leaves the log as the only place where the
  // refusal shows.
  host_->emit_error = "no windows";
  LogCapture log;
  route({"pelmax-desktop-cn://missing"});
  EXPECT_TRUE(log.contains("[DeepLink] emit error 事件失败: no windows"));
}

TEST_F(RouterTest, LoggedLinksKeepNeitherQueryNorUserinfo) {
  LogCapture log;
  // The user part before "@" must not be taken for the action: the first link still runs the
  // probe. The second is logged both as received and as rewritten, so neither form may carry its
  // query.
  route({"pelmax-desktop-cn://user:pw@probe/x?token=SECRET1#frag", "https://links.test/e/abc?code=SECRET2"});
  // The probe has logged its last line before the capture goes; the rewritten link names an
  // action this table lacks and is refused at once.
  ASSERT_TRUE(wait_until([&] { return log.contains("[DeepLink:probe] 执行成功"); })) << log.joined();
  EXPECT_TRUE(log.contains("[DeepLink] 收到 URL: pelmax-desktop-cn://probe/x")) << log.joined();
  EXPECT_TRUE(log.contains("[DeepLink] universal link 归一化: https://links.test/e/abc → pelmax-desktop-cn://install-template"))
      << log.joined();
  auto const text = log.joined();
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw@"), std::string::npos) << text;
}

TEST_F(RouterTest, LinkTextReachesTheLogOnOneLineAndCutShort) {
  LogCapture log;
  std::string const long_host(100'000, 'h');
  std::string const long_path(100'000, 'p');
  // Three ways for link text to reach the log: as an unknown action, as a flow id that is
  // accepted, and as a template id that is refused. The last decodes to "ab", a line break, text
  // that looks like a log entry, and the invisible character U+3164.
  route_real({"pelmax-desktop-cn://" + long_host + "/x", "pelmax-desktop-cn://run-flow/" + long_path,
              "pelmax-desktop-cn://install-template?template_id=ab%0A%5BDeepLink%5D+forged%E3%85%A4" +
                  std::string(100'000, 'z')});
  ASSERT_TRUE(wait_until([&] { return log.contains("[DeepLink:install-template] 执行失败"); })) << log.joined();
  ASSERT_TRUE(wait_until([&] { return log.contains("[DeepLink:run-flow] 执行成功"); })) << log.joined();
  // Each input is 100,000 characters long, so a single place that logs one uncut would exceed this
  // bound.
  for (auto const& line : log.lines()) EXPECT_LT(line.size(), 1500u) << line.substr(0, 200);
  auto const text = log.joined();
  // The log has to hold a backslash and an "n", not a line break, and the invisible character by
  // its code.
  EXPECT_NE(text.find("template_id 非法: ab\\n[DeepLink] forged\\u{3164}zzz"), std::string::npos) << text.substr(0, 3000);
  EXPECT_EQ(text.find("\n[DeepLink] forged"), std::string::npos);
  EXPECT_TRUE(log.contains("[DeepLink] 未注册的 action: hhhh"));
}

TEST_F(RouterTest, UniversalLinksBecomeInstallTemplateLinks) {
  // The fixture's table has no such action, and without it the rewritten links would be refused as
  // unknown.
  add("install-template", SecurityLevel::Open);
  struct Case {
    std::string link;
    std::string template_id;
  };
  // The id is taken from the path as written and has to survive the query decoding that follows
  // the rewrite: "a+b" must not turn into "a b", nor "a%20b" lose its escape. The link's own query
  // and fragment are dropped, the host matches in either case, and an empty id is passed on for
  // the action to judge.
  std::vector<Case> const cases = {
      {"https://links.test/e/abc?utm=1#top", "abc"},
      {"https://LINKS.TEST/e/", ""},
      {"https://links.test/e/a+b", "a+b"},
      {"https://links.test/e/a%20b", "a%20b"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    route({cases[i].link});
    ASSERT_TRUE(runs_reach(i + 1)) << cases[i].link << errors_text();
    auto const ctx = seen_->at(i);
    EXPECT_EQ(ctx.params, (Params{{"template_id", cases[i].template_id}})) << cases[i].link;
    EXPECT_TRUE(ctx.sub_path.empty());
    // The action is told the https link that came in, not the rewritten one.
    EXPECT_EQ(ctx.raw_url, cases[i].link);
  }
}

TEST_F(RouterTest, TheRealTableRunsOpenActionsAndChecksSignedOnes) {
  // run-flow is open, so a signature and an expiry that would fail a check do not matter.
  route_real({"pelmax-desktop-cn://run-flow/f1?__sig=x&__exp=1", "https://links.test/e/0a-F"});
  ASSERT_TRUE(wait_until([&] { return host_->events().size() >= 2; }));
  auto flow = host_->run_flow_slot->take();
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->flow_id, "f1");
  auto tmpl = host_->template_slot->take();
  ASSERT_TRUE(tmpl);
  EXPECT_EQ(tmpl->template_id, "0a-F");

  route_real({"pelmax-desktop-cn://oauth-callback/provA?code=c1"});
  auto errors = host_->events_named("deep-link://error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload["code"], "MISSING_PARAM");
  EXPECT_EQ(errors[0].payload["message"], "链接未签名，无法确认它来自平台");

  // The provider is the first path segment and "extra" is ignored. The page gets code and state
  // without the signature fields.
  route_real({"pelmax-desktop-cn://oauth-callback/provA/extra?" +
              signed_query("oauth-callback", {{"code", "c1"}, {"state", "s1"}})});
  ASSERT_TRUE(wait_until([&] { return !host_->events_named("deep-link://oauth-callback").empty(); }));
  EXPECT_EQ(host_->events_named("deep-link://oauth-callback")[0].payload.dump(),
            R"({"params":{"code":"c1","state":"s1"},"provider":"provA"})");
}

// The shared signing key tells nobody apart, so a signature changes nothing here: only the
// user's yes sends a prompt.
TEST_F(RouterTest, APromptIsSentAtOnceOnlyWhenTheUserSaysSo) {
  struct Case {
    char const* name;
    std::string link;
    std::optional<bool> answer;  // none: nothing is asked
    bool autosend;
  };
  // A current expiry and a signature of the right length but with the wrong digits.
  auto const forged = "&__exp=" + std::to_string(now_s + 60) + "&__sig=" + std::string(64, 'a');
  std::string const base = "pelmax-desktop-cn://run-flow/";
  // "aGk" is "hi" in base64 without padding. Only autosend=1 leads to a question; "true" counts as
  // not asked for. Declining still opens the flow with its prompt, just unsent.
  std::vector<Case> const cases = {
      {"unsigned, agreed", base + "f1?prompt=aGk&autosend=1", true, true},
      {"signed, declined", base + "f2?" + signed_query("run-flow", {{"autosend", "1"}, {"prompt", "aGk"}}), false, false},
      {"forged, agreed", base + "f3?prompt=aGk&autosend=1" + forged, true, true},
      {"signed without autosend", base + "f4?" + signed_query("run-flow", {{"prompt", "aGk"}}), std::nullopt, false},
      {"autosend other than 1", base + "f5?prompt=aGk&autosend=true", std::nullopt, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto const& c = cases[i];
    SCOPED_TRACE(c.name);
    auto const asked_before = host_->questions().size();
    // Answers are set only where a question is expected; in the other cases the count below shows
    // that none was asked.
    if (c.answer) host_->confirm_answers = {*c.answer};
    route_real({c.link});
    ASSERT_TRUE(wait_until([&] { return host_->events_named("run-flow").size() == i + 1; })) << errors_text();
    auto flow = host_->run_flow_slot->take();
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->prompt, "hi") << "the prompt is filled in either way";
    EXPECT_EQ(flow->autosend, c.autosend);
    auto const questions = host_->questions();
    ASSERT_EQ(questions.size(), asked_before + (c.answer ? 1 : 0));
    if (c.answer) {
      // The question has to name the flow and quote the decoded prompt, so the user sees what
      // would be sent and where.
      EXPECT_NE(questions.back().message.find("“f" + std::to_string(i + 1) + "”"), std::string::npos)
          << questions.back().message;
      EXPECT_NE(questions.back().message.find("\"hi\""), std::string::npos) << questions.back().message;
    }
  }
  EXPECT_TRUE(host_->events_named("deep-link://error").empty()) << errors_text();
}

}  // namespace
}  // namespace norvel::test
