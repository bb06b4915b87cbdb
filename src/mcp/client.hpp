// The JSON-RPC client of one MCP server process: requests over its standard input, replies read
// from its standard output and matched by id, each wait bounded.
#pragma once

#include "common/records/mcp_runtime.hpp"
#include "common/result.hpp"
#include "platform/child_process.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvel::mcp {

namespace detail {
struct PendingTable;
}

struct ClientOptions {
  runtime::Clock* clock = nullptr;  // the system clock when null
  // A request's limit when its caller gives no deadline of its own: the write of its line and
  // the wait for its reply together.
  std::chrono::milliseconds request_limit{30'000};
  // Runs once, on the writing task, when a write ran out of time: the server has stopped
  // reading, and a line may stand half-written in its input, so whoever owns the process ends it.
  std::function<void()> on_unusable;
  // The longest line read from the server; a longer one is dropped with one log line, so that the
  // reader's memory stays bounded whatever comes. A reply it carried fails its request when its id
  // comes before the cut.
  std::size_t max_line = std::size_t{16} << 20;
  // The most JSON values one line may hold. A value read into memory costs far more than the
  // byte or two it takes on the wire (a line of "0,0,0,..." grows some seventy times), so the
  // line cap alone does not bound the reader; a line over this is dropped like an overlong one.
  std::size_t max_values = std::size_t{512} << 10;
};

struct SharedClient;
using ClientHandle = std::shared_ptr<SharedClient>;

// Request ids count from 1 per client. Safe to use from several tasks at once; lines of
// concurrent requests never interleave.
class McpClient {
 public:
  McpClient(std::unique_ptr<platform::AsyncPipeWriter> input, std::shared_ptr<detail::PendingTable> pending,
            ClientOptions options);
  ~McpClient();
  McpClient(McpClient const&) = delete;
  McpClient& operator=(McpClient const&) = delete;

  using Deadline = std::optional<runtime::Clock::SteadyTime>;

  // The reply's result (null when it has none) or error message, by `deadline` (the request
  // limit from now when none is given): a caller that counts its limit from its own start, queueing
  // included, hands it over. Fails with "Request timeout" when no reply has come by then (at once,
  // without writing, when the deadline has already passed), and with "Response channel closed" once
  // the server's output has ended, so a crashed server fails its callers at once. A write that does
  // not finish by the deadline fails with "Failed to write to stdin: …" and leaves the client
  // unusable: every later request and notification fails the same way without writing.
  boost::asio::awaitable<Result<nlohmann::json>> request(std::string method, std::optional<nlohmann::json> params,
                                                         Deadline deadline = std::nullopt);
  // Writes one notification; waits for nothing but the write.
  boost::asio::awaitable<Result<void>> notify(std::string method, std::optional<nlohmann::json> params,
                                              Deadline deadline = std::nullopt);

  // The MCP handshake request; its answer is given back unexamined.
  boost::asio::awaitable<Result<nlohmann::json>> initialize(Deadline deadline = std::nullopt);
  // The tools of the first "tools/list" answer, in the server's order.
  boost::asio::awaitable<Result<std::vector<common::McpToolDefinition>>> list_tools(Deadline deadline = std::nullopt);
  // The answer's result, whatever its isError says.
  boost::asio::awaitable<Result<nlohmann::json>> call_tool(std::string name, nlohmann::json arguments,
                                                           Deadline deadline = std::nullopt);

  // True once a write ran out of time.
  bool unusable() const { return unusable_.load(); }
  // True once the server's output has ended: nothing more can be answered.
  bool output_ended() const;

 private:
  boost::asio::awaitable<Result<void>> write_line(std::string const& line, runtime::Clock::SteadyTime deadline);
  runtime::Clock::SteadyTime deadline_of(Deadline deadline) const;

  std::unique_ptr<platform::AsyncPipeWriter> input_;
  runtime::AsyncMutex output_lock_;
  std::shared_ptr<detail::PendingTable> pending_;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<bool> unusable_{false};
  ClientOptions options_;
  runtime::TaskHandle<> expiry_;  // ends the waits that ran out of time; aborted with the client

  friend ClientHandle mcp_client_spawn(runtime::Runtime&, std::unique_ptr<platform::AsyncPipeWriter>,
                                       std::unique_ptr<platform::AsyncPipeReader>, std::string, ClientOptions);
};

// A client and the lock whoever uses it holds for the length of one operation. Shared by the
// server's entry and the operations running on it; the last holder closes the server's input.
struct SharedClient {
  explicit SharedClient(std::unique_ptr<McpClient> c) : client(std::move(c)) {}
  runtime::AsyncMutex lock;
  std::unique_ptr<McpClient> client;
};

// Builds the client over a child's standard input and output and starts its reader on `rt`. The
// reader runs until the output ends; `name` marks its log lines.
ClientHandle mcp_client_spawn(runtime::Runtime& rt, std::unique_ptr<platform::AsyncPipeWriter> input,
                              std::unique_ptr<platform::AsyncPipeReader> output, std::string name,
                              ClientOptions options);

}  // namespace norvel::mcp
