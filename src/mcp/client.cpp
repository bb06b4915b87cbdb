#include "mcp/client.hpp"

#include "common/json_binding.hpp"
#include "common/records/jsonrpc.hpp"
#include "common/utf8.hpp"
#include "mcp/detail/line_reader.hpp"
#include "mcp/detail/reply_slot.hpp"
#include "mcp/detail/take_lock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <variant>

namespace norvel::mcp {
using nlohmann::json;
namespace asio = boost::asio;

namespace detail {

struct Reply {
  json value;
  std::optional<std::string> error;
  bool timed_out = false;
};

using PendingReply = ReplySlot<Reply>;

struct PendingEntry {
  std::shared_ptr<PendingReply> slot;
  // The caller's deadline for the reply, its write and any queueing before it included.
  runtime::Clock::SteadyTime deadline = runtime::Clock::SteadyTime::max();
  bool answered = false;
};

using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Requests waiting for their reply; shared by the client, its reader and its expiry task. The
// mutex is held only for an insertion, a removal or one hand-over, never across a wait.
struct PendingTable {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, PendingEntry> entries;
  bool output_ended = false;
  bool client_gone = false;
  // When the expiry task wakes next; a request whose deadline comes earlier wakes it at once.
  runtime::Clock::SteadyTime armed = runtime::Clock::SteadyTime::min();
  std::shared_ptr<WakeChannel> wake;
};

}  // namespace detail

namespace {

using detail::PendingTable;
using detail::Reply;
using detail::PendingReply;

// Takes the request's entry out of the table however the request ends, its caller giving up
// included, so the table only ever holds requests that are being waited for.
class PendingEntryGuard {
 public:
  PendingEntryGuard(std::shared_ptr<PendingTable> table, std::uint64_t id) : table_(std::move(table)), id_(id) {}
  ~PendingEntryGuard() {
    std::lock_guard lock(table_->mutex);
    table_->entries.erase(id_);
  }
  PendingEntryGuard(PendingEntryGuard const&) = delete;
  PendingEntryGuard& operator=(PendingEntryGuard const&) = delete;

 private:
  std::shared_ptr<PendingTable> table_;
  std::uint64_t id_;
};

// A limit past the clock's range means none, rather than an overflow that expires at once.
runtime::Clock::SteadyTime deadline_after(runtime::Clock::SteadyTime now, std::chrono::milliseconds limit) {
  using Time = runtime::Clock::SteadyTime;
  if (limit >= std::chrono::duration_cast<std::chrono::milliseconds>(Time::max() - now)) return Time::max();
  return now + limit;
}

// Room for one reply: a second one for the same id is dropped. The caller is resumed once the
// table is let go, as its end takes its entry out.
void answer(PendingTable& table, std::uint64_t id, Reply reply, PendingReply::Resume how) {
  std::shared_ptr<PendingReply> slot;
  {
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(id);
    if (it == table.entries.end() || it->second.answered) return;
    it->second.answered = true;
    slot = it->second.slot;
  }
  slot->fill(std::move(reply), how);
}

void deliver(PendingTable& table, common::JsonRpcResponse response, PendingReply::Resume how) {
  Reply reply;
  if (response.error)
    reply.error = std::move(response.error->message);
  else if (response.result)
    reply.value = std::move(*response.result);
  answer(table, response.id, std::move(reply), how);
}

void deliver_error(PendingTable& table, std::uint64_t id, std::string text, PendingReply::Resume how) {
  Reply reply;
  reply.error = std::move(text);
  answer(table, id, std::move(reply), how);
}

// A caller resumed at once sends its next request before the reader goes on: lines read already
// were written before that request, and must not be taken for its answer. So only the last line
// of what was read resumes its caller at once; the callers of lines before it are queued.
PendingReply::Resume resume_for(detail::LineReader const& lines) {
  return lines.buffered() ? PendingReply::Resume::queued : PendingReply::Resume::here;
}

// Where the string whose text starts at `from` ends: its closing quote, the first not escaped by
// an odd run of backslashes before it, found in one search per quote rather than a byte at a
// time; npos when the text is cut before it.
std::size_t closing_quote(std::string_view text, std::size_t from) {
  for (std::size_t at = from;;) {
    auto const* quote = static_cast<char const*>(std::memchr(text.data() + at, '"', text.size() - at));
    if (quote == nullptr) return std::string_view::npos;
    std::size_t const q = static_cast<std::size_t>(quote - text.data());
    std::size_t backslashes = 0;
    for (std::size_t b = q; b > at && text[b - 1] == '\\'; --b) ++backslashes;
    if (backslashes % 2 == 0) return q;
    at = q + 1;
  }
}

// The numeric "id" member of the outermost object of a JSON text that may be cut short, when the
// object is a reply (a "result" or "error" member) and both come before the cut: what a reply too
// large to be read still tells of whom it answers. A server's own request numbers its ids as it
// likes, so a line with a "method" member names none of ours.
std::optional<std::uint64_t> top_level_id(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto skip_blanks = [&](std::size_t j) {
    while (j < text.size() && blank(text[j])) ++j;
    return j;
  };
  std::optional<std::uint64_t> id;
  bool reply = false;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char const c = text[i];
    if (c == '"') {
      std::size_t const end = closing_quote(text, i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      std::string_view const name = text.substr(i + 1, end - i - 1);
      i = end;
      if (depth != 1) continue;
      std::size_t j = skip_blanks(end + 1);
      if (j >= text.size() || text[j] != ':') continue;  // a value, not a member's name
      if (name == "method") return std::nullopt;
      if (name == "result" || name == "error") {
        reply = true;
      } else if (name == "id") {
        j = skip_blanks(j + 1);
        std::uint64_t value = 0;
        std::size_t digits = 0;
        for (; j < text.size() && text[j] >= '0' && text[j] <= '9' && digits < 19; ++j, ++digits)
          value = value * 10 + static_cast<std::uint64_t>(text[j] - '0');
        j = skip_blanks(j);
        if (digits == 0 || (j < text.size() && text[j] != ',' && text[j] != '}')) return std::nullopt;
        id = value;
      }
      if (reply && id) return id;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return std::nullopt;
}

// Wakes every request still waiting once nothing more can come from the server, rather than
// letting each run into its time limit while its callers hold their locks.
void end_output(PendingTable& table) {
  std::lock_guard lock(table.mutex);
  table.output_ended = true;
  for (auto& [id, entry] : table.entries)
    if (!entry.answered) entry.slot->close();
}

// An upper bound on the values of a JSON text: each one but the outermost is an array item or a
// member's value, the first of them after an opening bracket or brace and the others after a
// comma. Characters inside strings do not count. Stops counting past `most`.
std::size_t json_values_at_most(std::string_view text, std::size_t most) {
  std::size_t n = 1;
  char const* p = text.data();
  char const* const end = p + text.size();
  while (p < end && n <= most) {
    char const c = *p++;
    if (c == ',' || c == '[' || c == '{') {
      ++n;
    } else if (c == '"') {
      std::size_t const q = closing_quote(text, static_cast<std::size_t>(p - text.data()));
      if (q == std::string_view::npos) return n;
      p = text.data() + q + 1;
    }
  }
  return n;
}

// A line of more values or bytes than these is read into values on the blocking pool: a listing
// of a hundred thousand tools, whose parse would hold a runtime thread, and with it every handler
// queued behind it there (the cloud link's among them), for a second or more. The values decide
// the parse's work; a long text in a few values (a 1 MiB echo) is read at once, as the hop to the
// pool and back cost such a call a sixth of its client CPU.
constexpr std::size_t kParseAsideValues = 16384;
constexpr std::size_t kParseAsideBytes = std::size_t{4} << 20;

// What a line holds of values, counted once and only as far as needed: up to `most` (past it when
// it holds more), 0 for a line too short to hold more than `most`.
std::size_t values_past(std::string_view line, std::size_t most) {
  return line.size() > most ? json_values_at_most(line, most) : 0;
}

// The values of a line that stays on the runtime thread, as far as the line's own limit needs
// them, or nothing when the line goes to the pool. A line counted up to kParseAsideValues, and
// found within it, has its count whole.
std::optional<std::size_t> values_here(std::string_view line, std::size_t max_values) {
  if (line.size() >= kParseAsideBytes) return std::nullopt;
  if (line.size() <= kParseAsideValues) return values_past(line, max_values);
  std::size_t const n = json_values_at_most(line, kParseAsideValues);
  if (n > kParseAsideValues) return std::nullopt;
  return n;
}

struct ParsedLine {
  bool too_many_values = false;
  // Of a line with too many values: whom it answers, so that the request fails now.
  std::optional<std::uint64_t> id;
  std::optional<Result<common::JsonRpcIncoming>> message;
};

// `values`: the line's count when it was taken already; otherwise it is counted here, and only a
// line long enough to hold that many values needs it.
ParsedLine parse_line(std::string& line, std::size_t max_values, std::optional<std::size_t> values) {
  ParsedLine out;
  if (!values) values = values_past(line, max_values);
  if (*values > max_values) {
    out.too_many_values = true;
    out.id = top_level_id(line);
    return out;
  }
  out.message = common::read_jsonrpc_line(line);
  // One bad byte must not end the reading: the server would die of a broken pipe at its next
  // write. The reader refuses ill-formed UTF-8, so only a refused line needs the check; it is
  // then read with its ill-formed sequences replaced.
  if (!*out.message && !common::is_valid_utf8(line)) {
    line = common::lossy_utf8(line);
    out.message = common::read_jsonrpc_line(line);
  }
  return out;
}

asio::awaitable<void> read_loop(std::string name, std::unique_ptr<platform::AsyncPipeReader> output,
                                std::shared_ptr<PendingTable> pending, std::size_t max_line,
                                std::size_t max_values, runtime::BlockingPool& pool) {
  // A pipe holds 64 KiB; reading less at a time made a large reply cost the server a wait for
  // room, and us a wake-up, per piece.
  detail::LineReader lines(*output, 65536, max_line);
  while (true) {
    auto line = co_await lines.next_line();
    if (!line || !*line) break;
    if (lines.last_cut()) {
      spdlog::warn("[MCP] '{}' wrote a stdout line longer than {} bytes; the line is dropped", name, max_line);
      // A reply whose id comes before the cut fails its request now rather than at its limit.
      // The search may walk the whole cut line, which is long enough to go to the pool.
      auto& cut = **line;
      auto search = [&cut] { return top_level_id(cut); };
      auto const id = cut.size() >= kParseAsideBytes ? co_await pool.run(std::move(search)) : search();
      if (id)
        deliver_error(*pending, *id, fmt::format("Response too large: the reply line is over {} bytes", max_line),
                      resume_for(lines));
      continue;
    }
    auto& text = **line;
    ParsedLine parsed;
    if (auto const values = values_here(text, max_values)) {
      parsed = parse_line(text, max_values, values);
    } else {
      auto job = [&text, max_values] { return parse_line(text, max_values, std::nullopt); };
      parsed = co_await pool.run(std::move(job));
    }
    if (parsed.too_many_values) {
      spdlog::warn("[MCP] '{}' wrote a stdout line of more than {} JSON values; the line is dropped", name,
                   max_values);
      if (parsed.id)
        deliver_error(*pending, *parsed.id,
                      fmt::format("Response too large: the reply holds more than {} JSON values", max_values),
                      resume_for(lines));
      continue;
    }
    auto& message = *parsed.message;
    if (!message) {
      spdlog::debug("[MCP:{}:stdout] {}", name, **line);
      continue;
    }
    // Requests and notifications of the server answer nothing of ours.
    auto* response = std::get_if<common::JsonRpcResponse>(&*message);
    if (!response) continue;
    // The caller of the last line read goes first, up to its next wait: the read that follows most
    // likely finds the pipe empty and arms a wait for it, which then overlaps the server's work on
    // whatever the caller sent.
    deliver(*pending, std::move(*response), resume_for(lines));
  }
  end_output(*pending);
}

// One wait for every request of a client, instead of a timer and two child tasks per request,
// whose cancellation at each reply woke another thread of the pool. The task sleeps until the
// oldest deadline, or a whole limit when none is set. A request's deadline is at most a limit from
// now, so it is seldom earlier than that; one that is (its caller queued first) wakes the task.
asio::awaitable<void> expire_requests(std::shared_ptr<PendingTable> table, runtime::Clock* clock,
                                      std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  while (true) {
    runtime::Clock::SteadyTime next;
    {
      std::lock_guard lock(table->mutex);
      if (table->output_ended || table->client_gone) co_return;
      auto const now = clock->steady_now();
      next = deadline_after(now, limit);
      for (auto& [id, entry] : table->entries) {
        if (entry.answered) continue;
        if (entry.deadline <= now) {
          Reply expired;
          expired.timed_out = true;
          if (entry.slot->fill(std::move(expired), PendingReply::Resume::queued)) entry.answered = true;
        } else {
          next = std::min(next, entry.deadline);
        }
      }
      table->armed = next;
    }
    (void)co_await (clock->sleep_until(next) || table->wake->async_receive(asio::as_tuple(asio::use_awaitable)));
  }
}

}  // namespace

McpClient::McpClient(std::unique_ptr<platform::AsyncPipeWriter> input, std::shared_ptr<PendingTable> pending,
                     ClientOptions options)
    : input_(std::move(input)), pending_(std::move(pending)), options_(options) {
  if (options_.clock == nullptr) options_.clock = &runtime::system_clock();
}

McpClient::~McpClient() {
  {
    std::lock_guard lock(pending_->mutex);
    pending_->client_gone = true;
  }
  expiry_.abort();
}

namespace {
constexpr std::size_t kPlainPipe = 65536;
}

bool McpClient::output_ended() const {
  std::lock_guard lock(pending_->mutex);
  return pending_->output_ended;
}

runtime::Clock::SteadyTime McpClient::deadline_of(Deadline deadline) const {
  if (deadline) return *deadline;
  return deadline_after(options_.clock->steady_now(), options_.request_limit);
}

asio::awaitable<Result<void>> McpClient::write_line(std::string const& line, runtime::Clock::SteadyTime deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto guard = co_await detail::take_lock(output_lock_);
  if (unusable_) co_return fail("Failed to write to stdin: {}", "an earlier write to this server timed out");
  // Most lines fit in the pipe at once; only what the server is slow to take needs a timer. A
  // large line gets a pipe that holds it, so that it is not handed over a pipeful per wake-up.
  if (line.size() > kPlainPipe) input_->hold_at_once(line.size());
  auto now = input_->write_now(line);
  if (!now) co_return fail("Failed to write to stdin: {}", now.error().message);
  std::string_view const rest = std::string_view(line).substr(*now);
  if (rest.empty()) {
    if (auto flushed = input_->flush(); !flushed) co_return fail("Failed to flush stdin: {}", flushed.error().message);
    co_return ok();
  }
  auto outcome = co_await (input_->write_all(rest) || options_.clock->sleep_until(deadline));
  if (outcome.index() == 1) {
    // Part of the line may already be in the pipe; whatever is written next would be read as its
    // continuation, so nothing more goes to this server.
    unusable_ = true;
    if (options_.on_unusable) options_.on_unusable();
    co_return fail("Failed to write to stdin: timed out after {} ms", options_.request_limit.count());
  }
  auto written = std::get<0>(std::move(outcome));
  if (!written) co_return fail("Failed to write to stdin: {}", written.error().message);
  if (auto flushed = input_->flush(); !flushed) co_return fail("Failed to flush stdin: {}", flushed.error().message);
  co_return ok();
}

asio::awaitable<Result<json>> McpClient::request(std::string method, std::optional<json> params, Deadline deadline) {
  auto const until = deadline_of(deadline);
  std::uint64_t const id = next_id_.fetch_add(1);
  common::JsonRpcRequest message;
  message.id = id;
  message.method = std::move(method);
  message.params = std::move(params);
  std::string line;
  try {
    line = common::jsonrpc_request_line(message);
  } catch (std::exception const& e) {
    co_return fail("Failed to serialize request: {}", e.what());
  }

  // A caller whose time ran out while it queued writes nothing: a line it cannot wait for would
  // only occupy the server.
  if (options_.clock->steady_now() >= until) co_return fail(std::string("Request timeout"));

  auto slot = std::make_shared<PendingReply>();
  bool wake = false;
  {
    std::lock_guard lock(pending_->mutex);
    if (pending_->output_ended) slot->close();
    pending_->entries.insert_or_assign(id, detail::PendingEntry{slot, until});
    wake = until < pending_->armed;
  }
  if (wake) (void)pending_->wake->try_send(boost::system::error_code{});
  PendingEntryGuard entry(pending_, id);

  if (auto written = co_await write_line(line, until); !written) co_return written.error();

  auto [ec, reply] = co_await slot->receive();
  if (ec) co_return fail(std::string("Response channel closed"));
  if (reply.timed_out) co_return fail(std::string("Request timeout"));
  if (reply.error) co_return fail(std::move(*reply.error));
  co_return std::move(reply.value);
}

asio::awaitable<Result<void>> McpClient::notify(std::string method, std::optional<json> params, Deadline deadline) {
  common::OrderedJson message = common::OrderedJson::object();
  message["jsonrpc"] = "2.0";
  message["method"] = std::move(method);
  if (params) message["params"] = common::OrderedJson(*params);
  std::string line;
  try {
    line = common::to_compact_text(message) + "\n";
  } catch (std::exception const& e) {
    co_return fail("Failed to serialize request: {}", e.what());
  }
  co_return co_await write_line(line, deadline_of(deadline));
}

asio::awaitable<Result<json>> McpClient::initialize(Deadline deadline) {
  json params = {{"protocolVersion", "2024-11-05"},
                 {"capabilities", json::object()},
                 {"clientInfo", {{"name", "norvel-desktop"}, {"version", "1.0.0"}}}};
  co_return co_await request("initialize", std::move(params), deadline);
}

namespace {

// Takes the answer by value, so that whoever runs it also frees it.
Result<std::vector<common::McpToolDefinition>> read_tool_listing(json answer) {
  if (answer.is_object() && answer.contains("tools")) {
    auto tools = common::read_json_value<std::vector<common::McpToolDefinition>>(answer["tools"]);
    if (!tools) return fail("Failed to parse tools: {}", tools.error().message);
    return std::move(*tools);
  }
  auto tools = common::read_json_value<std::vector<common::McpToolDefinition>>(answer);
  if (!tools) return fail("Failed to parse tools response: {}", tools.error().message);
  return std::move(*tools);
}

// Listings longer than this are read into records, and their values freed, on the blocking pool.
constexpr std::size_t kReadAsideFrom = 1024;

}  // namespace

asio::awaitable<Result<std::vector<common::McpToolDefinition>>> McpClient::list_tools(Deadline deadline) {
  auto answer = co_await request("tools/list", std::nullopt, deadline);
  if (!answer) co_return answer.error();
  auto const* listing = answer->is_object() && answer->contains("tools") ? &(*answer)["tools"] : &*answer;
  auto* rt = runtime::Runtime::current();
  if (rt == nullptr || !listing->is_array() || listing->size() < kReadAsideFrom)
    co_return read_tool_listing(std::move(*answer));
  auto job = [value = std::move(*answer)]() mutable { return read_tool_listing(std::move(value)); };
  co_return co_await rt->blocking().run(std::move(job));
}

asio::awaitable<Result<json>> McpClient::call_tool(std::string name, json arguments, Deadline deadline) {
  json params = json::object();
  params["name"] = std::move(name);
  params["arguments"] = std::move(arguments);
  co_return co_await request("tools/call", std::move(params), deadline);
}

ClientHandle mcp_client_spawn(runtime::Runtime& rt, std::unique_ptr<platform::AsyncPipeWriter> input,
                              std::unique_ptr<platform::AsyncPipeReader> output, std::string name,
                              ClientOptions options) {
  auto pending = std::make_shared<PendingTable>();
  pending->wake = std::make_shared<detail::WakeChannel>(rt.executor(), 1);
  auto const max_line = options.max_line;
  auto const max_values = options.max_values;
  auto client = std::make_unique<McpClient>(std::move(input), pending, options);
  runtime::spawn(rt, "mcp-reader-" + name,
                 read_loop(name, std::move(output), pending, max_line, max_values, rt.blocking()));
  client->expiry_ = runtime::spawn(rt, "mcp-expiry-" + name,
                                   expire_requests(pending, client->options_.clock, client->options_.request_limit));
  return std::make_shared<SharedClient>(std::move(client));
}

}  // namespace norvel::mcp
