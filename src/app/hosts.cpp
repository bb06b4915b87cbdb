/*
 * Builds the adapters through which the cloud link, sandbox, skills, MCP manager and terminal
 * reach the shell or one another. Those that face the shell keep a weak handle and lock it anew
 * for each event or window request, so they may be built early and called after the application
 * has ended. The skills and MCP hosts share one window half and differ in their event tag and
 * payload type. The rest forward to the MCP manager or to the active cloud client, translating
 * types where the two sides differ.
 */
#include "app/hosts.hpp"

#include "mcp/commands.hpp"
#include "mcp/manager.hpp"
#include "mcp/store.hpp"
#include "nats_client/cloud_link.hpp"
#include "shell/window_utils.hpp"

#include <spdlog/spdlog.h>

namespace norvel::app {
namespace {

Error app_ended() { return Error(fail("the application has ended")); }

// The window operations both hosts share: a window opened or focused by label, and the wait for
// the page's ready event.
Result<bool> open_or_focus(shell::WeakAppHandle const& weak, std::string const& label, std::string const& page,
                           std::string const& title, double width, double height) {
  // Works on the calling thread and returns only when the shell's window call has returned.
  auto app = weak.lock();
  if (!app) return app_ended();
  auto opened = shell::open_or_focus_window(*app, shell::WindowRequest{label, page, title, width, height});
  if (!opened) return opened.error();
  return opened->created;
}

// Takes its arguments by value because they must survive suspension. The handle is locked when the
// coroutine first runs, which is when it is awaited, not when it is created.
boost::asio::awaitable<void> wait_ready(shell::WeakAppHandle weak, std::string event, std::uint64_t limit_seconds) {
  auto app = weak.lock();
  if (!app) co_return;
  co_await shell::wait_for_window_ready(std::move(*app), std::move(event), limit_seconds);
}

void emit_all(shell::WeakAppHandle const& weak, std::string_view tag, std::string const& event,
              common::OrderedJson const& payload) {
  auto app = weak.lock();
  if (!app) return;
  // The hosts' emit functions return void, so a failed delivery ends here as a debug line and the
  // sender goes on.
  if (auto sent = app->emit(event, payload); !sent) {
    spdlog::debug("{} event {} not delivered: {}", tag, event, sent.error().message);
  }
}

// The window half that the skills and the MCP manager ask of their hosts alike.
template <class Interface>
class ShellWindowHost : public Interface {
 public:
  explicit ShellWindowHost(shell::WeakAppHandle app) : app_(std::move(app)) {}

  Result<bool> open_or_focus_window(std::string const& label, std::string const& page, std::string const& title,
                                    double width, double height) override {
    return open_or_focus(app_, label, page, title, width, height);
  }

  boost::asio::awaitable<void> wait_for_window_ready(std::string event, std::uint64_t limit_seconds) override {
    // Not a coroutine itself: it hands back the one from wait_ready, which has its own copy of the
    // weak handle and so does not need this host to stay alive.
    return wait_ready(app_, std::move(event), limit_seconds);
  }

 protected:
  shell::WeakAppHandle app_;
};

class ShellSkillsHost final : public ShellWindowHost<skills::SkillsHost> {
 public:
  using ShellWindowHost::ShellWindowHost;

  void emit_to_all(std::string const& event, common::OrderedJson const& payload) override {
    emit_all(app_, "[Skills]", event, payload);
  }
};

class ShellMcpHost final : public ShellWindowHost<mcp::McpHost> {
 public:
  using ShellWindowHost::ShellWindowHost;

  void emit_to_all(std::string const& event, nlohmann::json const& payload) override {
    // The explicit conversion copies the payload into the JSON type that the shell's emit takes.
    emit_all(app_, "[MCP]", event, common::OrderedJson(payload));
  }
};

class NatsStreamPublisher final : public terminal::StreamPublisher {
 public:
  explicit NatsStreamPublisher(nats::Client client) : client_(std::move(client)) {}

  boost::asio::awaitable<Result<void>> publish(std::string subject, std::string payload) override {
    // Awaiting here, instead of returning the client's awaitable, keeps subject and payload alive
    // in this frame until the publish has finished.
    co_return co_await client_.publish(subject, payload);
  }

 private:
  nats::Client client_;
};

boost::asio::awaitable<std::map<std::string, std::string>> mcp_statuses() {
  // The manager stays held in this frame while the texts are built from it.
  auto manager = co_await mcp::lock_mcp_manager();
  co_return mcp::mcp_status_texts(*manager);
}

boost::asio::awaitable<Result<std::vector<cloud::ToolDefinition>>> mcp_tools(std::string server) {
  auto listed = co_await mcp::list_mcp_tools_cmd(std::move(server));
  // A failed listing goes back as it came, so an empty vector means that the server listed no
  // tools.
  if (!listed) co_return listed.error();
  std::vector<cloud::ToolDefinition> tools;
  tools.reserve(listed->size());
  // The list belongs to this frame, so its strings and schemas can be moved out instead of copied.
  for (auto& tool : *listed) {
    tools.push_back(cloud::ToolDefinition{std::move(tool.name), std::move(tool.description),
                                          std::move(tool.input_schema)});
  }
  co_return tools;
}

}  // namespace

cloud::PageEmitter page_emitter(shell::WeakAppHandle app) {
  return [app = std::move(app)](std::string_view event, nlohmann::json const& payload) -> Result<void> {
    auto handle = app.lock();
    // An ended application is reported to the caller as an error here, unlike in the skills and
    // MCP hosts, which drop the event.
    if (!handle) return app_ended();
    return handle->emit(event, common::OrderedJson(payload));
  };
}

sandbox::SandboxEventSink sandbox_event_sink(shell::WeakAppHandle app) {
  return [app = std::move(app)](std::string_view event, common::OrderedJson payload) -> Result<void> {
    auto handle = app.lock();
    if (!handle) return app_ended();
    return handle->emit(event, payload);
  };
}

std::shared_ptr<skills::SkillsHost> skills_host(shell::WeakAppHandle app) {
  return std::make_shared<ShellSkillsHost>(std::move(app));
}

std::shared_ptr<mcp::McpHost> mcp_host(shell::WeakAppHandle app) {
  return std::make_shared<ShellMcpHost>(std::move(app));
}

std::shared_ptr<terminal::StreamPublisher> active_stream_publisher() {
  auto client = cloud::active_nats_client();
  if (!client) return nullptr;
  // The publisher stays bound to the client found by this call and does not look it up again, so a
  // later session needs a new publisher.
  return std::make_shared<NatsStreamPublisher>(std::move(*client));
}

cloud::McpInstanceSource mcp_instance_source() {
  cloud::McpInstanceSource source;
  // None of the three lambdas captures anything: each call asks the MCP side afresh, and the
  // coroutines they return do not depend on the lambda's lifetime.
  source.load_mcp_store = [] { return mcp::load_mcp_store(); };
  source.get_mcp_statuses = [] { return mcp_statuses(); };
  source.list_tools = [](std::string server) { return mcp_tools(std::move(server)); };
  return source;
}

}  // namespace norvel::app
