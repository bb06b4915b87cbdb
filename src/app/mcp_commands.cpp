// The MCP page's commands; their failures are bare texts.
#include "app/command_table.hpp"

#include "mcp/commands.hpp"
#include "mcp/pasted.hpp"

namespace norvel::app {
namespace {

using shell::CallArgs;
using shell::Outcome;
using nlohmann::json;

// A failure keeps only its message, while a success is converted to ordered JSON. The result is
// taken by value so that its content can be moved out; callers with larger answers move it in.
template <class T>
Outcome answer(Result<T> r) {
  if (!r) return Outcome::text_error(r.error().message);
  return Outcome::success(common::OrderedJson(std::move(*r)));
}

// Needed beside the template because a void result has no value to convert. Overload resolution
// prefers this non-template function, and success then carries no payload.
Outcome answer(Result<void> const& r) { return r ? Outcome::success() : Outcome::text_error(r.error().message); }

// The reference points into args. The coroutines below take args by value, so it stays valid
// across their suspensions until they finish; it must not be kept longer.
std::string const& text(CallArgs const& args, std::size_t i) { return args.get<std::string>(i); }

Outcome parse_mcp_json(CallArgs const& args) { return answer(mcp::parse_mcp_json(text(args, 0))); }

Outcome parse_mcp_json_batch(CallArgs const& args) { return answer(mcp::parse_mcp_json_batch(text(args, 0))); }

boost::asio::awaitable<Outcome> add_mcp(CallArgs args) {
  auto added = co_await mcp::add_mcp_cmd(text(args, 0), text(args, 1));
  co_return answer(added);
}

boost::asio::awaitable<Outcome> install_mcp(CallArgs args) {
  auto started = co_await mcp::install_mcp_cmd(text(args, 0));
  co_return answer(started);
}

boost::asio::awaitable<Outcome> install_market_mcp(CallArgs args) {
  // Local copies, so that the strings and the map can be moved into the call while args stays
  // whole.
  auto hash = text(args, 0);
  auto url = text(args, 1);
  auto env_vars = args.get<std::map<std::string, std::string>>(2);
  // The flag stays optional all the way: an absent value is passed on as absent, and no default is
  // chosen here.
  auto open_window = args.get<std::optional<bool>>(3);
  auto started = co_await mcp::install_market_mcp_cmd(std::move(hash), std::move(url), std::move(env_vars), open_window);
  co_return answer(started);
}

boost::asio::awaitable<Outcome> uninstall_mcp(CallArgs args) {
  auto removed = co_await mcp::uninstall_mcp_cmd(text(args, 0));
  co_return answer(removed);
}

boost::asio::awaitable<Outcome> start_mcp(CallArgs args) {
  auto started = co_await mcp::start_mcp_cmd(text(args, 0));
  co_return answer(started);
}

boost::asio::awaitable<Outcome> stop_mcp(CallArgs args) {
  auto stopped = co_await mcp::stop_mcp_cmd(text(args, 0));
  co_return answer(stopped);
}

// The command returns a plain list and not a Result, so there is no failure text to pass on.
boost::asio::awaitable<Outcome> list_mcps(CallArgs) {
  auto items = co_await mcp::list_mcps_cmd();
  co_return Outcome::success(common::OrderedJson(std::move(items)));
}

boost::asio::awaitable<Outcome> get_mcp_status(CallArgs) {
  auto statuses = co_await mcp::get_mcp_status_cmd();
  co_return Outcome::success(common::OrderedJson(std::move(statuses)));
}

boost::asio::awaitable<Outcome> list_mcp_tools(CallArgs args) {
  auto tools = co_await mcp::list_mcp_tools_cmd(text(args, 0));
  co_return answer(std::move(tools));
}

boost::asio::awaitable<Outcome> call_mcp_tool(CallArgs args) {
  auto called = co_await mcp::call_mcp_tool_cmd(text(args, 0), text(args, 1), args.get<json>(2));
  co_return answer(std::move(called));
}

// There is no error branch: whatever the routing gives back goes through to_json and reaches the
// page as a success, so a failure can show only inside that JSON.
boost::asio::awaitable<Outcome> forward_mcp_request(CallArgs args) {
  auto routed = co_await mcp::forward_mcp_request_cmd(text(args, 0), args.get<json>(1));
  co_return Outcome::success(common::OrderedJson(mcp::to_json(routed)));
}

}  // namespace

// The keys must match the shell's row names exactly, and the map must match the row's mode, or
// building the table throws. The names are not uniform: the two parse commands are sync and have
// no suffix, while the async ones end in _cmd, which their functions here leave out.
void add_mcp_bodies(Bodies& bodies) {
  bodies.sync.emplace("parse_mcp_json", parse_mcp_json);
  bodies.sync.emplace("parse_mcp_json_batch", parse_mcp_json_batch);
  bodies.async.emplace("add_mcp_cmd", add_mcp);
  bodies.async.emplace("install_mcp_cmd", install_mcp);
  bodies.async.emplace("install_market_mcp_cmd", install_market_mcp);
  bodies.async.emplace("uninstall_mcp_cmd", uninstall_mcp);
  bodies.async.emplace("start_mcp_cmd", start_mcp);
  bodies.async.emplace("stop_mcp_cmd", stop_mcp);
  bodies.async.emplace("list_mcps_cmd", list_mcps);
  bodies.async.emplace("get_mcp_status_cmd", get_mcp_status);
  bodies.async.emplace("list_mcp_tools_cmd", list_mcp_tools);
  bodies.async.emplace("call_mcp_tool_cmd", call_mcp_tool);
  bodies.async.emplace("forward_mcp_request_cmd", forward_mcp_request);
}

}  // namespace norvel::app
