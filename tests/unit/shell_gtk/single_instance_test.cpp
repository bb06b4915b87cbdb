/*
 * Checks how a running instance takes over later launches, and how deep links and file drags reach
 * the application. The claim tests use real Unix sockets: the first claim on a folder listens, and
 * later ones hand over their arguments and working folder. The guard tests build on this, with
 * launches held until serve() connects them to a router that records its calls. The remaining
 * tests drive the folder choice, link handling and drag events directly. Callbacks can come from
 * other threads, so Inbox and Routes lock their contents and the tests wait for results with a
 * time limit.
 */
#include "platform/single_instance.hpp"
#include "runtime/fake_clock.hpp"
#include "runtime/task.hpp"
#include "shell/deep_link_hook.hpp"
#include "shell/drag_drop.hpp"
#include "shell/single_instance.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "unit/shell/shell_fixture.hpp"

#include <gmock/gmock.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <random>

namespace norvel::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using nlohmann::json;

// Socket addresses are short (108 bytes), so these folders sit directly in the temporary folder.
class ShortFolder {
 public:
  ShortFolder() {
    std::random_device rd;
    // With /tmp as the temporary folder the path takes at most 18 characters (5 for "/tmp/", 3 for
    // "si-", up to 10 digits), which leaves 90 of the 108 bytes for the socket's name and its
    // terminator.
    path_ = fs::temp_directory_path() / ("si-" + std::to_string(rd()));
    fs::create_directory(path_);
    // Replacing the permissions gives exactly mode 0700, whatever the umask made of the new
    // folder.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace);
  }
  ~ShortFolder() {
    // The error_code overload reports a failed removal instead of throwing, and an exception
    // leaving a destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path const& path() const { return path_; }

 private:
  fs::path path_;
};

// Collects what the listener's callback receives, so that the test's own thread can wait for it.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<platform::InstanceMessage> messages;
  void put(platform::InstanceMessage m) {
    std::lock_guard lock(mu);
    messages.push_back(std::move(m));
    cv.notify_all();
  }
  // Returns false after ten seconds. The condition is tested before sleeping, so messages that
  // came earlier count too. The tests then read messages without the lock, which relies on no
  // further launch being under way.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return messages.size() >= n; });
  }
};

// Claims meet when they share the folder and the app id, so each test isolates itself by using a
// folder of its own.
platform::SingleInstanceOptions options_in(fs::path const& dir) {
  platform::SingleInstanceOptions o;
  o.app_id = "com.example.test";
  o.folder = dir;
  // Stays well under the one second that the slow-writer test allows for a whole launch.
  o.connect_timeout = std::chrono::milliseconds(300);
  return o;
}

TEST(SingleInstanceClaim, TheFirstListensAndLaterOnesHandOverArgumentsAndFolder) {
  ShortFolder dir;
  Inbox inbox;
  auto first = platform::claim_single_instance(options_in(dir.path()), {{"prog"}, "/"},
                                               [&](platform::InstanceMessage m) { inbox.put(std::move(m)); });
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::InstanceListener>>(*first));
  // Index 0 is the listener, as the assertion above has established; std::get would throw on a
  // claim that was handed over.
  auto socket = std::get<0>(*first)->socket_path();
  // symlink_status does not follow links, so the path itself has to be the socket and not a link
  // to one.
  auto socket_status = fs::symlink_status(socket);
  EXPECT_EQ(socket_status.type(), fs::file_type::socket);
  EXPECT_EQ(socket_status.permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  // The empty argument and the one with a space would be lost or split if the arguments were
  // joined with blanks on the way.
  std::vector<std::string> args = {"prog", "pelmax-desktop-cn://install-skill?hash=1", "", "with space"};
  // A launch that hands over never becomes the listener, so its own callback must stay silent.
  auto second = platform::claim_single_instance(options_in(dir.path()), {args, "/home/u/work"},
                                                [](platform::InstanceMessage) { ADD_FAILURE(); });
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(std::holds_alternative<platform::HandedOver>(*second));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.messages[0].args, args);
  EXPECT_EQ(inbox.messages[0].cwd, "/home/u/work");

  // Once the first is gone, the next launch takes over, its old socket file included.
  std::get<0>(*first).reset();
  // If the listener removed its socket, this creates a plain file there; if not, the open fails
  // and the dead socket stays. Either way the path is occupied when the third claim arrives.
  std::ofstream(socket) << "left behind";
  auto third = platform::claim_single_instance(options_in(dir.path()), {{"prog"}, "/"}, [](platform::InstanceMessage) {});
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<platform::InstanceListener>>(*third));
}

TEST(SingleInstanceClaim, ASlowWriterHoldsUpNoOtherLaunch) {
  ShortFolder dir;
  Inbox inbox;
  auto first = platform::claim_single_instance(options_in(dir.path()), {{"prog"}, "/"},
                                               [&](platform::InstanceMessage m) { inbox.put(std::move(m)); });
  ASSERT_TRUE(first) << first.error().message;
  auto const socket = std::get<0>(*first)->socket_path();
  // Processes of the same user that connect and then send a part of a header, or nothing.
  std::vector<int> slow;
  for (int i = 0; i < 10; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and the last byte is left out of the copy, so the path stays terminated.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr const*>(&addr), sizeof addr), 0);
    // Even rounds send one byte, which gives five unfinished headers and five silent connections.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test program.
    if (i % 2 == 0) {
      ASSERT_EQ(::send(fd, "\x10", 1, MSG_NOSIGNAL), 1);
    }
    slow.push_back(fd);
  }
  // All ten connections are still open during these launches, so a listener that waited for each
  // of them in turn would hold the launches up.
  for (int n = 1; n <= 3; ++n) {
    auto const started = std::chrono::steady_clock::now();
    auto later = platform::claim_single_instance(options_in(dir.path()), {{"prog", std::to_string(n)}, "/"},
                                                 [](platform::InstanceMessage) { ADD_FAILURE(); });
    ASSERT_TRUE(later) << later.error().message;
    EXPECT_TRUE(std::holds_alternative<platform::HandedOver>(*later));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    // Messages accumulate over the rounds, so launch n is in once n of them have arrived.
    ASSERT_TRUE(inbox.wait_for(static_cast<std::size_t>(n)));
  }
  for (int fd : slow) ::close(fd);
}

TEST(SingleInstanceFolder, UsesAPrivateRuntimeFolderElseAPrivateTemporaryOne) {
  norvel::test::TempFolder tmp;
  norvel::test::ScopedEnv env;
  auto runtime = tmp.path() / "run";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  env.set("XDG_RUNTIME_DIR", runtime.string()).set("TMPDIR", tmp.path().string());
  EXPECT_EQ(*platform::single_instance_folder("app.id"), runtime);

  // Mode 0750: read and search rights for the group are enough to disqualify the runtime folder,
  // although nobody else can write to it.
  fs::permissions(runtime, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  auto fallback = platform::single_instance_folder("app.id");
  ASSERT_TRUE(fallback) << fallback.error().message;
  EXPECT_EQ(fallback->parent_path(), tmp.path());
  EXPECT_EQ(fs::status(*fallback).permissions(), fs::perms::owner_all);

  // A fallback that someone else prepared is refused, not used.
  env.clear("XDG_RUNTIME_DIR");
  // Opens the folder returned by the previous call to everyone (0777). The same app id leads back
  // to it, and the call has to fail rather than tighten the mode or choose another place.
  fs::permissions(*fallback, fs::perms::all, fs::perm_options::replace);
  EXPECT_FALSE(platform::single_instance_folder("app.id"));
  EXPECT_FALSE(platform::single_instance_folder("../escape"));
}

// Routes recorded in call order.
struct Routes {
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  // The returned function keeps a pointer to this object, so a Routes must outlive whatever was
  // given its router.
  DeepLinkRouter router() {
    return [this](AppHandle const&, std::vector<std::string> const& links) {
      std::lock_guard lock(mu);
      calls.push_back(links);
    };
  }
  // Hands out a copy made under the lock, so a test can compare it while further calls come in.
  std::vector<std::vector<std::string>> seen() {
    std::lock_guard lock(mu);
    return calls;
  }
};

TEST(OnSecondInstance, RoutesItsLinksInOneCallOrBringsMainForward) {
  struct Case {
    char const* name;
    std::vector<std::string> args;
    std::vector<std::string> routed;  // empty: main brought forward
  };
  // The scheme is matched exactly, so the upper-case link counts as none, and a blank in the host
  // makes the text no URL. With two links the flag between them is dropped and both go out in a
  // single call, in argument order.
  std::vector<Case> cases = {
      {"no arguments", {"/usr/bin/norvel-desktop"}, {}},
      {"one link", {"exe", "pelmax-desktop-cn://install-skill/abc?x=1"}, {"pelmax-desktop-cn://install-skill/abc?x=1"}},
      {"another case", {"exe", "PELMAX-DESKTOP-CN://install-skill/abc"}, {}},
      {"not a URL", {"exe", "pelmax-desktop-cn://bad host"}, {}},
      {"two links", {"exe", "pelmax-desktop-cn://a", "--flag", "pelmax-desktop-cn://b"},
       {"pelmax-desktop-cn://a", "pelmax-desktop-cn://b"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestApp t;
    t.start();
    auto main = *t.handle().get_window("main");
    // Starting minimized makes both outcomes visible: bringing the window forward clears the
    // state, while routing has to leave it alone.
    ASSERT_TRUE(main.minimize());
    Routes routes;
    norvel::test::LogCapture log;
    // The handler runs on the UI thread and the lambda refers to this round's locals, so settle()
    // has to let it finish before they go out of scope.
    t.handle().post_to_ui([&] { on_second_instance(t.handle(), c.args, "/", routes.router()); });
    t.settle();
    auto w = t.backend().window("main");
    if (c.routed.empty()) {
      EXPECT_TRUE(routes.seen().empty());
      EXPECT_TRUE(w->visible && w->focused && !w->minimized);
    } else {
      EXPECT_THAT(routes.seen(), ElementsAre(c.routed));
      EXPECT_FALSE(w->visible);
      EXPECT_TRUE(w->minimized);
    }
    // Has to be an assertion that stops the test, since front() on an empty vector is undefined.
    ASSERT_FALSE(log.lines().empty());
    EXPECT_THAT(log.lines().front(), ::testing::StartsWith("[SingleInstance] 检测到已有实例，args: [\""));
    // Matters for the "one link" row, whose query is x=1: the arguments are logged, but without
    // their query.
    EXPECT_THAT(log.joined(), ::testing::Not(HasSubstr("x=1")));
  }
}

TEST(SingleInstanceGuard, DeliversLaunchesThatArriveBeforeTheApplicationIsServed) {
  ShortFolder dir;
  auto claim = SingleInstance::claim(options_in(dir.path()), {"exe"}, "/");
  ASSERT_TRUE(claim && claim->guard);
  // Nothing is served yet, so this launch must be answered at once and its link kept until serve()
  // is called. The absent guard tells the caller that another instance has taken over.
  auto later = SingleInstance::claim(options_in(dir.path()), {"exe", "pelmax-desktop-cn://run-flow?id=1"}, "/");
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->guard);

  test::TestApp t;
  t.start();
  Routes routes;
  claim->guard->serve(t.handle(), routes.router());
  ASSERT_TRUE(test::eventually([&] { return routes.seen().size() == 1; }));
  auto again = SingleInstance::claim(options_in(dir.path()), {"exe", "pelmax-desktop-cn://run-flow?id=2"}, "/");
  ASSERT_TRUE(again && !again->guard);
  ASSERT_TRUE(test::eventually([&] { return routes.seen().size() == 2; }));
  EXPECT_THAT(routes.seen(), ElementsAre(ElementsAre("pelmax-desktop-cn://run-flow?id=1"),
                                         ElementsAre("pelmax-desktop-cn://run-flow?id=2")));
  // stop() alone gives up the claim: the guard object still exists when the next claim succeeds.
  claim->guard->stop();
  auto after = SingleInstance::claim(options_in(dir.path()), {"exe"}, "/");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->guard) << "the stopped guard released the instance";
}

TEST(SingleInstanceGuard, LaunchesBeforeOrDuringTheSetupHookAreHandledOnlyAfterItReturns) {
  ShortFolder dir;
  auto claim = SingleInstance::claim(options_in(dir.path()), {"exe"}, "/");
  ASSERT_TRUE(claim && claim->guard);
  // True when the launch was handed to the running instance, false when the claim failed or became
  // an instance itself.
  auto launch = [&](std::string const& id) {
    auto later = SingleInstance::claim(options_in(dir.path()), {"exe", "pelmax-desktop-cn://run-flow?id=" + id}, "/");
    return later && !later->guard;
  };
  // The listener takes one launch at a time, so once the second is answered the first is in.
  ASSERT_TRUE(launch("1"));
  ASSERT_TRUE(launch("2"));

  test::TestApp t;
  Routes routes;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::optional<std::size_t> routed_during_hook;
  // As the program does, the guard serves from a step the hook leaves to the loop.
  t.app().set_setup_hook([&](AppHandle const& app) -> Result<void> {
    // Tells the test that the hook is running, then parks the loop's thread, so the third launch
    // is certain to arrive during the hook.
    entered.set_value();
    released.wait();
    // Taken while the hook still runs. Two launches have been waiting since before the start, yet
    // the count must be 0.
    routed_during_hook = routes.seen().size();
    // app is copied into the step because the hook's reference need not last until the loop runs
    // it. The rest is captured by reference and lives past the join below.
    EXPECT_TRUE(app.post_to_ui([&, app] { claim->guard->serve(app, routes.router()); }));
    return ok();
  });
  // run() blocks until the application quits, and the test's thread is needed to launch and to
  // release the hook.
  std::thread loop([&] { (void)t.app().run(); });
  entered.get_future().wait();
  bool third = launch("3");
  release.set_value();
  // Expected rather than asserted: an early return would destroy a thread that is still joinable,
  // which ends the program. The same holds for the result of the third launch, kept in a variable
  // until after the join.
  EXPECT_TRUE(test::eventually([&] { return routes.seen().size() == 3; }));
  t.backend().quit(0);
  loop.join();

  EXPECT_TRUE(third);
  // An empty optional does not equal 0 either, so a hook that never ran fails here too.
  EXPECT_EQ(routed_during_hook, 0u);
  EXPECT_THAT(routes.seen(), ElementsAre(ElementsAre("pelmax-desktop-cn://run-flow?id=1"),
                                         ElementsAre("pelmax-desktop-cn://run-flow?id=2"),
                                         ElementsAre("pelmax-desktop-cn://run-flow?id=3")));
  claim->guard->stop();
}

TEST(DeepLinks, LinksAreFoundDescribedWithoutSecretsAndRoutedLater) {
  // The full "://" is needed, so the form with a single slash is passed over, while the bare
  // scheme with nothing behind it still counts.
  EXPECT_THAT(deep_link_arguments({"exe", "pelmax-desktop-cn://x", "pelmax-desktop-cn:/x", "https://a", "pelmax-desktop-cn://"}),
              ElementsAre("pelmax-desktop-cn://x", "pelmax-desktop-cn://"));
  // Host and path stay readable for the log, while the query and fragment are replaced whole.
  // Fields that are absent are shown as empty or None, not as redacted.
  EXPECT_EQ(describe_links({"pelmax-desktop-cn://oauth-callback/p?code=SECRET#frag"}),
            "[Url { scheme: \"pelmax-desktop-cn\", cannot_be_a_base: false, username: \"\", password: None, "
            "host: Some(Domain(\"oauth-callback\")), port: None, path: \"/p\", query: Some(\"[redacted]\"), "
            "fragment: Some(\"[redacted]\") }]");
  EXPECT_THAT(describe_links({"pelmax-desktop-cn://u:pw@h:8/", "pelmax-desktop-cn://a"}),
              ::testing::AllOf(HasSubstr("username: \"[redacted]\", password: Some(\"[redacted]\")"),
                               HasSubstr("port: Some(8)"), HasSubstr("}, Url {")));

  test::TestApp t;
  t.start();
  runtime::FakeClock clock;
  Routes routes;
  norvel::test::LogCapture log;
  auto facility = make_deep_link_facility({"exe", "pelmax-desktop-cn://run-flow?id=9"}, routes.router(),
                                          [] { return ok(); }, []() -> Result<bool> { return true; }, {}, clock);
  auto links = facility.startup_links();
  ASSERT_TRUE(links);
  EXPECT_THAT(*links, ElementsAre("pelmax-desktop-cn://run-flow?id=9"));
  auto task = runtime::spawn(t.handle().runtime(), "later", facility.route_deep_link_later(t.handle(), *links));
  // The task has to be asleep on the fake clock first. If the clock moved earlier, the sleep would
  // begin after the step and the later advances would fall short.
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(10)));
  // 1999 ms must route nothing and one more must, which pins the delay at 2000 ms. settle() in
  // between gives a route that came too early the chance to show.
  clock.advance(std::chrono::milliseconds(1999));
  t.settle();
  EXPECT_TRUE(routes.seen().empty());
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(test::eventually([&] { return routes.seen().size() == 1; }));

  // The number 5 is dropped as no string, and "no url" appears in the log but is not routed, so
  // one link remains. The second event cannot be parsed and must add nothing.
  facility.on_deep_link_event(t.handle(), {"deep-link://new-url", R"(["pelmax-desktop-cn://a?sig=1", 5, "no url"])"});
  facility.on_deep_link_event(t.handle(), {"deep-link://new-url", "not json"});
  EXPECT_THAT(routes.seen().back(), ElementsAre("pelmax-desktop-cn://a?sig=1"));
  // One call for the startup link and one for the first event. Nothing waits here, so the event
  // has to be routed before on_deep_link_event returns.
  EXPECT_EQ(routes.seen().size(), 2u);
  EXPECT_THAT(log.joined(), HasSubstr("[DeepLink] 收到 deep-link 事件: \"[\\\"pelmax-desktop-cn://a\\\",\\\"no url\\\"]\""));
  EXPECT_THAT(log.joined(), ::testing::Not(HasSubstr("sig=1")));
}

TEST(DragDrop, FileDragsReachTheWindowsPagesAsTheShellsEvents) {
  test::TestApp t;
  t.start();
  // The page subscribes to both events before any drag is forwarded.
  for (auto event : {"window://drag-drop", "window://drag-leave"}) {
    t.send("main", {{"type", "listen"}, {"id", 1}, {"secret", t.secret()}, {"event", event}, {"handler", 1}});
  }
  auto main = *t.handle().get_window("main");
  t.handle().post_to_ui([&] {
    platform::WindowEvent drop{platform::WindowEventKind::DragDrop};
    drop.paths = {"/a b.txt"};
    drop.x = 12.5;
    drop.y = 3;
    forward_drag_drop(main, drop);
    platform::WindowEvent leave{platform::WindowEventKind::DragLeave};
    forward_drag_drop(main, leave);
    // A focus change is no drag, so it must push nothing; the exact two-element match below would
    // fail on a third entry.
    platform::WindowEvent focus{platform::WindowEventKind::Focused};
    forward_drag_drop(main, focus);
  });
  t.settle();
  t.settle();
  // The position stays floating point on its way to the page, so y = 3 is written as 3.0. A leave
  // carries no paths or position and has a null payload.
  EXPECT_THAT(t.backend().window("main")->pushes,
              ElementsAre(R"({"type":"event","event":"window://drag-drop","payload":{"paths":["/a b.txt"],"position":{"x":12.5,"y":3.0}}})",
                          R"({"type":"event","event":"window://drag-leave","payload":null})"));
}

}  // namespace
}  // namespace norvel::shell
