// The gtk backend in this process on a virtual display: the web view's bridge, a dead page
// process (main's loaded again, whether WebKit ended it or it was killed), scripts the program
// runs in a window, the tray menu and the close hook of "main".
#include "shell/app.hpp"
#include "shell/dispatcher.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/setup.hpp"
#include "shell/window_utils.hpp"
#include "support/log_capture.hpp"
#include "support/proc_tree.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "unit/shell/shell_fixture.hpp"

#include <gio/gio.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace norvel::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using nlohmann::json;

// An application on the gtk backend whose loop runs on the test's main thread (the thread GTK was
// started on) while the test's steps run on a driver thread.
class GtkApp {
 public:
  GtkApp() {
    env_.set("HOME", home_.path().string())
        .set("XDG_CONFIG_HOME", (home_.path() / "config").string())
        .set("XDG_DATA_HOME", (home_.path() / "data").string());
    // Each application's tray gets a name of its own: an indicator lingers on the bus a while.
    static int serial = 0;
    GtkBackend::Options options;
    options.tray_id = "norvel-test-" + std::to_string(++serial);
    auto backend = GtkBackend::create(options);
    if (!backend) throw std::runtime_error(backend.error().message);
    gtk_ = backend->get();
    app_ = std::make_unique<App>(test::test_context(), std::move(*backend), rt_);
    app_->set_invoke_handler(invoke_handler(std::make_shared<Dispatcher>(command_table())));
  }
  ~GtkApp() {
    app_.reset();
    rt_.shutdown();
  }

  // Runs the set-up hook, then `steps` on a driver thread; the loop ends when they return.
  int run(std::function<void(AppHandle const&)> steps) {
    std::thread driver;
    app_->set_setup_hook([&](AppHandle const& app) -> Result<void> {
      auto services = default_setup_services();
      services.gate_runtime_setup = [](AppHandle const&) {};
      if (auto done = app_setup(app, services); !done) return done;
      driver = std::thread([steps, app] {
        steps(app);
        app.exit(0);
      });
      return ok();
    });
    auto code = app_->run();
    if (driver.joinable()) driver.join();
    return code ? *code : -1;
  }

  template <class F>
  auto on_loop(AppHandle const& app, F f) {
    return app.run_on_ui([&]() -> Result<decltype(f())> { return f(); });
  }

  // Evaluates the body of an async function in the page of `label` and answers its JSON result.
  // A script run while the window navigates may never answer, so polls give a short `limit`.
  Result<json> page(AppHandle const& app, std::string label, std::string body,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = done->get_future();
    app.post_to_ui([this, label, body, done] {
      gtk_->run_page_script(label, body, [done](Result<std::string> r) { done->set_value(std::move(r)); });
    });
    if (answer.wait_for(limit) != std::future_status::ready) return fail("the page did not answer");
    auto text = answer.get();
    if (!text) return text.error();
    return json::parse(*text);
  }

  bool loaded(AppHandle const& app, std::string const& label) {
    return test::eventually([&] { return *on_loop(app, [&] { return gtk_->page_loaded(label); }); },
                            std::chrono::seconds(30));
  }

  GtkBackend& gtk() { return *gtk_; }
  // Destroys the application on this thread, the loop's, while the runtime still runs.
  void end_application() { app_.reset(); }

 private:
  norvel::test::TempFolder home_;
  norvel::test::ScopedEnv env_;
  runtime::Runtime rt_;
  GtkBackend* gtk_ = nullptr;
  std::unique_ptr<App> app_;
};

// A loopback site that answers every request with a small page, for a top frame to be sent to.
class ForeignSite {
 public:
  ForeignSite() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::asio::ip::tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec || stopped_) return;
        boost::asio::streambuf request;
        boost::asio::read_until(socket, request, "\r\n\r\n", ec);
        std::string page = "<p>foreign</p>";
        auto response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(page.size()) + "\r\n\r\n" + page;
        boost::asio::write(socket, boost::asio::buffer(response), ec);
      }
    });
  }
  ~ForeignSite() {
    stopped_ = true;
    boost::asio::ip::tcp::socket poke(io_);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

// A desktop's tray host, as far as the program can see one: the StatusNotifier watcher's name on
// the session bus, owned from a connection of its own until the host goes.
class FakeTrayHost {
 public:
  FakeTrayHost() {
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    connection_ = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, nullptr);
    g_free(address);
    if (!connection_) return;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    if (!reply) return;
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    owned_ = answer == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
  }
  ~FakeTrayHost() { leave(); }
  bool owned() const { return owned_; }
  void leave() {
    if (!connection_) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(std::exchange(connection_, nullptr));
  }

 private:
  GDBusConnection* connection_ = nullptr;
  bool owned_ = false;
};

constexpr char invoke_visible[] = R"(
  return await window.webkit.messageHandlers.host.postMessage(
      {type: 'invoke', id: 7, secret: SECRET, cmd: 'window|isVisible', args: {label: null}});)";

std::string with_secret(std::string body, std::string const& secret) {
  return body.replace(body.find("SECRET"), 6, json(secret).dump());
}

TEST(GtkBackend, PagesReachTheHostOnlyWithTheSecretAndReceiveEvents) {
  GtkApp t;
  norvel::test::LogCapture log;
  int code = t.run([&](AppHandle const& app) {
    ASSERT_TRUE(t.loaded(app, "main"));
    auto secret = t.page(app, "main", "return window.__NORVEL_HOST__.secret;");
    ASSERT_TRUE(secret) << secret.error().message;
    auto reply = t.page(app, "main", with_secret(invoke_visible, secret->get<std::string>()));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, (json{{"id", 7}, {"ok", true}, {"value", false}}));
    auto refused = t.page(app, "main", with_secret(invoke_visible, "0000"));
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["ok"], false);

    auto listened = t.page(app, "main", with_secret(R"(
      window.__NORVEL_HOST_RECEIVE__ = (p) => { window.__pushed = p; };
      return await window.webkit.messageHandlers.host.postMessage(
          {type: 'listen', id: 8, secret: SECRET, event: 'reload-iframe', handler: 1});)",
                                                       secret->get<std::string>()));
    ASSERT_TRUE(listened);
    EXPECT_EQ((*listened)["ok"], true);
    ASSERT_TRUE(app.emit("reload-iframe", json{{"n", 1}}));
    EXPECT_TRUE(test::eventually([&] {
      auto pushed = t.page(app, "main", "return window.__pushed ?? null;");
      return pushed && *pushed == json{{"type", "event"}, {"event", "reload-iframe"}, {"payload", {{"n", 1}}}};
    }));

    // The top frame stays on the program's own pages: a foreign address is refused before it
    // replaces the page, and a page without a response is replaced by the program's again.
    ForeignSite site;
    ASSERT_TRUE(t.page(app, "main", "window.__marker = 1; location.href = '" + site.url() + "'; return 0;"));
    EXPECT_TRUE(test::eventually([&] { return log.contains("[Shell] window `main` refused to show " + site.url()); },
                                 std::chrono::seconds(20)));
    EXPECT_EQ(*t.page(app, "main", "return window.__marker ?? null;"), 1);
    ASSERT_TRUE(t.page(app, "main", "location.href = 'about:blank'; return 0;"));
    EXPECT_TRUE(test::eventually([&] { return log.contains("[Shell] window `main` refused to show about:blank"); },
                                 std::chrono::seconds(20)));
    EXPECT_TRUE(t.loaded(app, "main"));
    EXPECT_EQ(*t.page(app, "main", "return location.href;"), "norvel://localhost/");
  });
  EXPECT_EQ(code, 0);
  EXPECT_THAT(log.joined(), ::testing::Not(HasSubstr("__NORVEL_HOST__")));
}

TEST(GtkBackend, AWindowWhosePageProcessEndedIsReplaced) {
  GtkApp t;
  norvel::test::LogCapture log;
  int code = t.run([&](AppHandle const& app) {
    WindowRequest mcp{"mcp", "/mcp.html", "MCP 管理", 800, 600};
    auto first = open_or_focus_window(app, mcp);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(first->created);
    ASSERT_TRUE(t.loaded(app, "mcp"));
    EXPECT_EQ(*app.get_window("mcp")->is_decorated(), false);
    EXPECT_FALSE(open_or_focus_window(app, mcp)->created);

    app.post_to_ui([&] { t.gtk().terminate_web_process("mcp"); });
    ASSERT_TRUE(test::eventually([&] { return !app.get_window("mcp")->is_minimized(); }, std::chrono::seconds(20)));
    auto refused = app.get_window("mcp")->eval_script("document.title = 'x'");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the web content of window `mcp` is no longer running");
    auto replaced = open_or_focus_window(app, mcp);
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_TRUE(replaced->created);
    EXPECT_TRUE(log.contains("[WindowUtils] 窗口 'mcp' 已死亡（底层句柄失效），尝试销毁并新建替代窗口"));
    EXPECT_TRUE(t.loaded(app, replaced->label));
    EXPECT_TRUE(app.get_window(replaced->label)->is_minimized());
  });
  EXPECT_EQ(code, 0);
}

// The web content processes started for this process's views: its descendants running WebKit's
// web process program (directly or under a sandbox launcher).
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  for (int pid : norvel::test::descendants(getpid())) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    if (std::filesystem::path(argv0).filename() == "WebKitWebProcess") found.push_back(pid);
  }
  return found;
}

TEST(GtkBackend, MainLoadsItsPageAgainWhenItsPageProcessEndsOrIsKilled) {
  GtkApp t;
  norvel::test::LogCapture log;
  int code = t.run([&](AppHandle const& app) {
    // The page answers from a fresh document in a new process, bridge included.
    auto expect_fresh_page = [&](char const* how) {
      SCOPED_TRACE(how);
      EXPECT_TRUE(t.loaded(app, "main"));
      // A process WebKit keeps ready for the next load may have been killed with main's, and a
      // load begun in it starts over once more; the page has to come back all the same.
      std::optional<json> secret;
      EXPECT_TRUE(test::eventually([&] {
        auto fresh = t.page(app, "main", "return window.__before_crash ?? null;", std::chrono::seconds(2));
        if (!fresh || *fresh != nullptr) return false;
        auto held = t.page(app, "main", "return window.__NORVEL_HOST__.secret;", std::chrono::seconds(2));
        if (held) secret = *held;
        return held.has_value();
      }, std::chrono::seconds(60)));
      ASSERT_TRUE(secret);
      auto visible = t.page(app, "main", with_secret(invoke_visible, secret->get<std::string>()));
      ASSERT_TRUE(visible) << visible.error().message;
      EXPECT_EQ((*visible)["ok"], true);
      EXPECT_TRUE(app.get_window("main")->eval_script("document.title = 'alive'"));
      ASSERT_TRUE(t.page(app, "main", "window.__before_crash = 1; return 1;"));
    };
    auto reloads = [&] {
      auto lines = log.lines();
      return std::count_if(lines.begin(), lines.end(), [](auto const& l) {
        return l == "[Shell] window `main` loads its page again in a new web content process";
      });
    };

    ASSERT_TRUE(t.loaded(app, "main"));
    ASSERT_TRUE(t.page(app, "main", "window.__before_crash = 1; return 1;"));
    app.post_to_ui([&] { t.gtk().terminate_web_process("main"); });
    ASSERT_TRUE(test::eventually([&] { return reloads() == 1; }, std::chrono::seconds(20)));
    EXPECT_TRUE(log.contains("[Shell] the web content process of window `main` was ended"));
    expect_fresh_page("ended through WebKit");

    // A crash or an out-of-memory kill: the process dies under the view without a word.
    auto pids = web_processes();
    ASSERT_FALSE(pids.empty()) << "no web content process found";
    auto killed_at = std::chrono::steady_clock::now();
    for (auto pid : pids) ASSERT_EQ(::kill(pid, SIGKILL), 0) << pid;
    // A load begun in a ready process that was killed too crashes once more and loads again.
    ASSERT_TRUE(test::eventually([&] { return reloads() >= 2; }, std::chrono::seconds(20)))
        << reloads() << " reloads; " << pids.size() << " web processes were killed";
    // What the program adds between the death and the new load is a turn of its loop; the rest
    // of the recovery is WebKit starting a process, bounded loosely above.
    EXPECT_LT(std::chrono::steady_clock::now() - killed_at, std::chrono::seconds(5));
    EXPECT_TRUE(log.contains("[Shell] the web content process of window `main` crashed"));
    expect_fresh_page("killed by pid");
  });
  EXPECT_EQ(code, 0);
}

TEST(GtkBackend, AScriptRunInAWindowChangesItsDocument) {
  GtkApp t;
  norvel::test::LogCapture log;
  int code = t.run([&](AppHandle const& app) {
    context::WindowConfig config;
    config.label = "updater";
    config.url = "/updater.html?mode=error";
    config.title = "updater";
    auto window = app.create_window(config);
    ASSERT_TRUE(window) << window.error().message;
    ASSERT_TRUE(t.loaded(app, "updater"));

    ASSERT_TRUE(window->eval_script("document.title = 're-aimed'; window.__left_behind = 1;"));
    EXPECT_TRUE(test::eventually([&] {
      auto title = t.page(app, "updater", "return document.title;");
      return title && *title == "re-aimed";
    }, std::chrono::seconds(20)));

    // The address the script gives is resolved against the page, and the new document replaces it.
    ASSERT_TRUE(window->eval_script("window.location.href = '/updater.html?mode=update'"));
    EXPECT_TRUE(test::eventually([&] {
      auto href = t.page(app, "updater", "return location.href;", std::chrono::seconds(2));
      return href && *href == "norvel://localhost/updater.html?mode=update";
    }, std::chrono::seconds(40)));
    EXPECT_TRUE(t.loaded(app, "updater"));
    EXPECT_EQ(*t.page(app, "updater", "return window.__left_behind ?? null;"), nullptr);

    // A script that throws is reported in the log; the window stays.
    ASSERT_TRUE(window->eval_script("throw new Error('no such thing')"));
    EXPECT_TRUE(test::eventually([&] { return log.contains("[Shell] a script in window `updater` failed:"); },
                                 std::chrono::seconds(20)));
    EXPECT_TRUE(app.get_window("updater"));

    auto unknown = app.run_on_ui([&] { return t.gtk().eval_script("nobody", "1"); });
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "window `nobody` not found");
    ASSERT_TRUE(window->destroy());
    auto gone = window->eval_script("1");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "window `updater` not found");
  });
  EXPECT_EQ(code, 0);
}

// A command's task may hold the application's last handle; the runtime ends it on a thread of its
// own once the application is gone. WebKit aborts the process when its objects go off the loop's
// thread, so the windows must already be gone by then, and the pages with them: an event sent
// later reaches no page that was.
TEST(GtkBackend, AHandleThatOutlivesTheApplicationFindsItEndedOnAnyThread) {
  GtkApp t;
  std::optional<AppHandle> kept;
  int code = t.run([&](AppHandle const& app) {
    ASSERT_TRUE(t.loaded(app, "main"));
    auto secret = t.page(app, "main", "return window.__NORVEL_HOST__.secret;");
    ASSERT_TRUE(secret) << secret.error().message;
    auto listened = t.page(app, "main", with_secret(R"(
      return await window.webkit.messageHandlers.host.postMessage(
          {type: 'listen', id: 8, secret: SECRET, event: 'late-event', handler: 1});)",
                                                       secret->get<std::string>()));
    ASSERT_TRUE(listened);
    EXPECT_EQ((*listened)["ok"], true);
    kept = app;
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(kept);
  t.end_application();
  // This is still the loop's thread, where an event is delivered at once.
  EXPECT_TRUE(kept->emit("late-event", json{{"n", 1}}));
  std::thread([&] {
    EXPECT_FALSE(kept->post_to_ui([] {}));
    context::WindowConfig config;
    config.label = "late";
    config.url = "/updater.html";
    auto late = kept->create_window(config);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "the event loop is not running");
    kept.reset();
  }).join();
  EXPECT_FALSE(kept);
}

TEST(GtkBackend, TheTrayMenuFollowsTheLocaleAndClosingMainHidesIt) {
  GtkApp t;
  int code = t.run([&](AppHandle const& app) {
    auto labels = [&] { return *t.on_loop(app, [&] { return t.gtk().tray_menu_labels(); }); };
    EXPECT_THAT(labels(), ElementsAre("打开主窗口", "退出"));
    ASSERT_TRUE(app.emit("locale-changed", "en-US"));
    EXPECT_TRUE(test::eventually([&] { return labels() == std::vector<std::string>{"Open Main Window", "Quit"}; }));
    ASSERT_TRUE(app.emit("locale-changed", "fr-FR"));
    ASSERT_TRUE(app.emit("locale-changed", "zh-CN"));
    EXPECT_TRUE(test::eventually([&] { return labels() == std::vector<std::string>{"打开主窗口", "退出"}; }));

    FakeTrayHost host;
    ASSERT_TRUE(host.owned());
    ASSERT_TRUE(test::eventually([&] { return app.tray_host_present(); }));
    auto main = *app.get_window("main");
    ASSERT_TRUE(main.show());
    EXPECT_TRUE(*main.is_visible());
    ASSERT_TRUE(main.close());
    EXPECT_FALSE(*main.is_visible());
    EXPECT_TRUE(app.get_window("main"));
  });
  EXPECT_EQ(code, 0);
}

TEST(GtkBackend, WithoutATrayHostOnTheBusClosingMainLeavesItOnScreen) {
  GtkApp t;
  norvel::test::LogCapture log;
  int code = t.run([&](AppHandle const& app) {
    // The test's private session bus has no tray host until one comes and goes.
    {
      FakeTrayHost host;
      ASSERT_TRUE(host.owned());
      ASSERT_TRUE(test::eventually([&] { return app.tray_host_present(); }));
    }
    ASSERT_TRUE(test::eventually([&] { return !app.tray_host_present(); }));
    auto main = *app.get_window("main");
    ASSERT_TRUE(main.show());
    ASSERT_TRUE(main.close());
    EXPECT_TRUE(log.contains("[Main] 桌面没有托盘宿主，关闭主窗口改为最小化"));
    EXPECT_TRUE(*main.is_visible());
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace norvel::shell
