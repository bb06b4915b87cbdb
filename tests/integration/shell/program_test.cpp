// The program itself, started headless with the loopback test bridge, driven as a page would.
#include "integration/shell/program_fixture.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include "support/paths.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using norvel::test::Program;
using norvel::test::fresh_dir;
using norvel::test::read_text;
using nlohmann::json;
using ::testing::HasSubstr;
using tcp = asio::ip::tcp;

// Each call opens a connection of its own and blocks until the whole answer is read; a transport
// error throws and so fails the test. `host` changes only the Host header, while the connection
// itself always goes to 127.0.0.1.
http::response<http::string_body> http_get(unsigned short port, std::string target, std::string host = {}) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return res;
}

// A page's side of the bridge over the WebSocket, with a deadline on every read.
class PageClient {
 public:
  // The connect throws on failure, but the handshake stores its error, so a test can expect a
  // refused origin. Check handshake_error() before the first send.
  PageClient(unsigned short port, std::string origin) : ws_(io_) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Must be set before the handshake, because the decorator edits the upgrade request that the
    // handshake sends.
    ws_.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/__bridge?label=main", error_);
  }
  beast::error_code const& handshake_error() const { return error_; }

  void send(json const& message) { ws_.write(asio::buffer(message.dump())); }

  json receive() {
    beast::flat_buffer buffer;
    // Three outcomes: empty means the ten seconds ran out, a set error means the read failed, and
    // a clear error code means a message arrived.
    std::optional<beast::error_code> done;
    ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) { done = ec; });
    // The context stops once it runs out of work, so without the restart a second receive() would
    // return at once with nothing read.
    io_.restart();
    // Returns as soon as the read completes, since no other work is queued; the ten seconds are
    // only the upper bound.
    io_.run_for(std::chrono::seconds(10));
    if (!done || *done) {
      ADD_FAILURE() << "no message from the host";
      // The caller gets a JSON null, and looking up a key in it gives null again, so a comparison
      // with an expected value fails normally instead of throwing.
      return nullptr;
    }
    return json::parse(beast::buffers_to_string(buffer.data()));
  }

 private:
  // Declared before ws_, which is built on it and has to be destroyed first.
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::error_code error_;
};

TEST(Program, StartsHeadlessAndAnswersAPageOverTheTestBridge) {
  Program program;
  auto port = program.bridge_port();
  ASSERT_NE(port, 0) << program.err_text();
  auto origin = "http://127.0.0.1:" + std::to_string(port);

  // The page gets the host's description injected, the secret among it.
  auto page = http_get(port, "/");
  ASSERT_EQ(page.result_int(), 200);
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  auto const& body = page.body();
  std::string const marker = "window, \"__NORVEL_HOST__\", {value: Object.freeze(";
  auto start = body.find(marker);
  ASSERT_NE(start, std::string::npos);
  start += marker.size();
  // The host object is the text between the marker and "), writable". `start` already stands past
  // the marker, so the length is the end's position minus `start`.
  auto host = json::parse(body.substr(start, body.find("), writable", start) - start));
  EXPECT_EQ(host["transport"], "ws");
  EXPECT_EQ(host["label"], "main");
  EXPECT_EQ(host["version"], "1.0.5501");
  EXPECT_EQ(host["wsUrl"], "ws://127.0.0.1:" + std::to_string(port) + "/__bridge?label=main");
  std::string secret = host["secret"];
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_THAT(http_get(port, "/updater.html?mode=update").body(), HasSubstr("更新 - Pelmax Desktop"));
  EXPECT_EQ(http_get(port, "/", "evil.example:80").result_int(), 403);
  EXPECT_TRUE(PageClient(port, "http://evil.example").handshake_error());

  PageClient client(port, origin);
  ASSERT_FALSE(client.handshake_error()) << client.handshake_error().message();
  // Takes the next message as the answer, which holds only while no other request is outstanding.
  // Requests sent together have to be matched by id, as 8 and 9 are below.
  auto call = [&](int id, std::string cmd, json args = json::object()) {
    client.send({{"type", "invoke"}, {"id", id}, {"secret", secret}, {"cmd", cmd}, {"args", args}});
    return client.receive();
  };
  EXPECT_EQ(call(1, "no_such_cmd"), (json{{"id", 1}, {"ok", false}, {"error", "Command no_such_cmd not found"}}));
  EXPECT_EQ(call(2, "save_file_cmd", {{"folderPath", "/tmp"}, {"data", ""}})["error"],
            "invalid args `filename` for command `save_file_cmd`: command save_file_cmd missing required key filename");
  // A row whose error form is the application error answers the object, not a text.
  EXPECT_EQ(call(11, "save_file_cmd", {{"folderPath", "/tmp"}, {"filename", "x.bin"}, {"data", "%%%%"}})["error"],
            (json{{"type", "generic"}, {"message", "操作失败: base64 解码失败: Invalid symbol 37, offset 0."}}));
  EXPECT_EQ(call(3, "show_mcp_window"), (json{{"id", 3}, {"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(call(4, "parse_mcp_json", {{"json", "{}"}})["error"], "Cannot find MCP entry in JSON");
  EXPECT_EQ(call(5, "get_region_code")["value"], "cn");
  // The runtime gate decides off the main loop, so pages are answered before it shows main.
  bool shown = false;
  auto const gate_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!shown && std::chrono::steady_clock::now() < gate_deadline) {
    // Reusing id 6 is harmless because each answer is read before the next request goes out. An
    // answer without a value compares as null, not true, so the polling goes on.
    shown = call(6, "window|isVisible", {{"label", nullptr}})["value"] == true;
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(shown);

  // Sent by hand because call() would add the secret. The refusal still carries the request's id,
  // and the same connection serves the requests that follow.
  client.send({{"type", "invoke"}, {"id", 7}, {"cmd", "get_region_code"}, {"args", json::object()}});
  auto refused = client.receive();
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["id"], 7);

  for (int id : {8, 9}) {
    client.send({{"type", "invoke"}, {"id", id}, {"secret", secret}, {"cmd", id == 8 ? "list_mcps_cmd" : "get_config_cmd"},
                 {"args", json::object()}});
  }
  // Both requests are out before either answer is read, so the answers are keyed by id and may
  // come in either order.
  std::map<int, json> replies;
  for (int i = 0; i < 2; ++i) {
    auto r = client.receive();
    replies[r["id"].get<int>()] = r;
  }
  EXPECT_EQ(replies[8]["value"][0]["name"], "__builtin__") << replies[8].dump();
  // The expected addresses are read from the source tree's settings, so a changed default needs no
  // change here.
  auto defaults = json::parse(read_text(norvel::test::source_dir() / "config" / "settings.json"));
  EXPECT_EQ(replies[9]["value"],
            (json{{"api_base_url", defaults["default_api_base_url"]}, {"nats_url", defaults["default_nats_url"]}}));

  EXPECT_EQ(call(10, "exit_app")["value"], nullptr);
  // wait_exit() also waits for the output readers to finish, so the log and the collected lines
  // below are complete when they are checked.
  EXPECT_EQ(program.wait_exit(), 0);

  // Start-up lines come first, in order, before any line of the set-up hook; the banner goes to
  // standard output only.
  fs::path log;
  for (auto const& e : fs::directory_iterator(program.home() / "NorvelDesktop" / "logs")) log = e.path();
  ASSERT_THAT(log.filename().string(), ::testing::StartsWith("norvel-desktop.log."));
  auto text = read_text(log);
  auto pid_line = text.find("===== Pelmax Desktop 启动 PID: ");
  auto dir_line = text.find("日志目录: \"");
  auto build_line = text.find("开始构建");
  auto setup_line = text.find("[DeepLink]");
  // A line that is missing gives npos, the largest value, so the chain fails if any of the first
  // three is absent. A missing last line would pass it, which is why setup_line is also compared
  // with npos.
  EXPECT_LT(pid_line, dir_line);
  EXPECT_LT(dir_line, build_line);
  EXPECT_LT(build_line, setup_line);
  EXPECT_NE(setup_line, std::string::npos);
  EXPECT_THAT(text, HasSubstr("[RuntimeInstaller]"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("[Config] ===")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(secret)));
  auto out = program.out_lines();
  // Contains with a plain string needs a whole line equal to it, not just a part of one.
  EXPECT_THAT(out, ::testing::Contains("[Config] === 配置检查 ==="));
}

TEST(Program, EverythingItKeepsForItselfIsTheUsersAlone) {
  Program program;
  auto port = program.bridge_port();
  ASSERT_NE(port, 0) << program.err_text();
  auto page = http_get(port, "/").body();
  std::string const marker = "\"secret\":\"";
  auto at = page.find(marker) + marker.size();
  std::string secret = page.substr(at, 64);
  PageClient client(port, "http://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(client.handshake_error());
  int id = 0;
  auto call = [&](std::string cmd, json args) {
    client.send({{"type", "invoke"}, {"id", ++id}, {"secret", secret}, {"cmd", cmd}, {"args", args}});
    return client.receive();
  };
  // The configuration, the locale and a clipboard image, besides the log.
  EXPECT_EQ(call("set_api_base_url_cmd", {{"url", "https://app.pelmax.cn/"}})["ok"], true);
  EXPECT_EQ(call("set_locale_cmd", {{"locale", "en-US"}})["ok"], true);
  EXPECT_EQ(call("save_clipboard_image", {{"base64Data", "iVBORw0KGgo="}, {"ext", "png"}})["ok"], true);
  EXPECT_EQ(call("exit_app", json::object())["ok"], true);
  // The tree is walked only after the program has ended, so nothing is still being written, and
  // before `program` goes out of scope and removes its home.
  EXPECT_EQ(program.wait_exit(), 0);

  std::size_t seen = 0;
  for (auto const& top : {"config", "data", "NorvelDesktop"}) {
    auto root = program.home() / top;
    if (!fs::exists(root)) continue;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      // A link's own mode bits do not guard what it points to, so links are neither checked nor
      // counted.
      if (it->is_symlink()) continue;
      ++seen;
      // Any group or other bit fails: 0700 and 0600 leave nothing under the mask 0077, while 0644
      // leaves 0044.
      EXPECT_EQ(it->symlink_status().permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
          << it->path();
    }
  }
  // Roots that do not exist are skipped above, so this count keeps a nearly empty walk from
  // passing.
  EXPECT_GE(seen, 6u) << "the configuration, log and clipboard folders and their files";
  // The data folder is there from the start, so whatever comes into it later is under a private folder.
  EXPECT_EQ(fs::status(program.home() / "data" / "norvel_desktop_cn").permissions(), fs::perms::owner_all);
}

// Applies `edit` to a copy of the real configuration, so a test differs from it only in the field
// it changes. The source file is left alone, and the caller owns `dir`.
fs::path config_with(fs::path const& dir, std::function<void(json&)> edit) {
  auto doc = json::parse(read_text(norvel::test::source_dir() / "config" / "app.json"));
  edit(doc);
  auto path = dir / "app.json";
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // program is started on it.
  std::ofstream(path) << doc.dump();
  return path;
}

TEST(Program, AFailingContextEndsTheProcessWithCode101) {
  auto dir = fresh_dir();
  auto config = config_with(dir, [](json& d) { d["version"] = "1.0"; });
  Program program({{"NORVEL_TEST_APP_CONFIG", config.string()}});
  EXPECT_EQ(program.wait_exit(), 101);
  EXPECT_THAT(program.err_text(), HasSubstr("the generated application context failed during creation"));
  // No bridge line was printed, so the program stopped before its bridge was announced. The check
  // is final because wait_exit() has already seen the output end.
  EXPECT_THAT(program.out_lines(), ::testing::Not(::testing::Contains(HasSubstr("[TestBridge]"))));
  fs::remove_all(dir);
}

TEST(Program, AForeignIdentifierStopsBeforeAnySetUpStep) {
  auto dir = fresh_dir();
  auto config = config_with(dir, [](json& d) { d["identifier"] = "com.pelmax.desktop.global"; });
  Program program({{"NORVEL_TEST_APP_CONFIG", config.string()}});
  EXPECT_EQ(program.wait_exit(), 101);
  // One string across three lines, so the rows must also stand next to each other and in this
  // order.
  EXPECT_THAT(program.err_text(), HasSubstr("  actual (binary 烧入)     : com.pelmax.desktop.global\n"
                                            "  expected (region+profile): com.pelmax.desktop.cn\n"
                                            "  region=Cn profile=Release\n"));
  // A normal start prints its [Config] banner to standard output, so its absence shows that the
  // stop came before that step.
  EXPECT_THAT(program.out_lines(), ::testing::Not(::testing::Contains(HasSubstr("[Config]"))));
  fs::remove_all(dir);
}

}  // namespace
