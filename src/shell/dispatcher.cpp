/*
 * Looks a page command up in a fixed table and runs it in one of two ways. A synchronous body runs
 * inside dispatch and is answered before it returns; any other is moved with its request into a
 * spawned task that answers later. In both ways, arguments that cannot be read reject the call
 * before the body runs.
 */
#include "shell/dispatcher.hpp"

#include "runtime/task.hpp"

#include <spdlog/spdlog.h>

namespace norvel::shell {
namespace {

void answer(Responder const& responder, Outcome const& outcome) {
  // An outcome with `answer` unset sends nothing to the page from here.
  if (!outcome.answer) return;
  if (outcome.ok) responder.resolve(outcome.value);
  else responder.reject(outcome.value);
}

// The first parameter is copied into the task's frame and keeps `spec` alive until the task ends.
boost::asio::awaitable<void> run_async(std::shared_ptr<Dispatcher const>, CommandSpec const* spec,
                                       InvokeRequest request) {
  auto args = read_args(spec->name, spec->args, request);
  if (!args) {
    request.responder.reject(args.error().message);
    co_return;
  }
  Outcome outcome;
  try {
    outcome = co_await spec->async_body(std::move(*args));
  } catch (std::exception const& e) {
    spdlog::error("[Main] command {} failed: {}", spec->name, e.what());
    request.responder.reject(fmt::format("command {} failed: {}", spec->name, e.what()));
    co_return;
  }
  answer(request.responder, outcome);
}

}  // namespace

Dispatcher::Dispatcher(std::vector<CommandSpec> table) : table_(std::move(table)) {
  // The index holds views of names and positions in table_, so the table must not change
  // afterwards. Of two rows with the same name the first wins, as emplace does not overwrite.
  for (std::size_t i = 0; i < table_.size(); ++i) index_.emplace(table_[i].name, i);
}

CommandSpec const* Dispatcher::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &table_[it->second];
}

bool Dispatcher::dispatch(InvokeRequest& request) const {
  auto const* spec = find(request.command);
  if (!spec) return false;
  if (spec->mode == Mode::Sync) {
    auto args = read_args(spec->name, spec->args, request);
    if (!args) {
      request.responder.reject(args.error().message);
      return true;
    }
    answer(request.responder, spec->sync_body(*args));
    return true;
  }
  // Taken before the request is moved into the task below.
  auto& rt = request.app.runtime();
  runtime::spawn(rt, std::string(spec->name), run_async(shared_from_this(), spec, std::move(request)));
  return true;
}

InvokeHandler invoke_handler(std::shared_ptr<Dispatcher const> dispatcher) {
  return [dispatcher](InvokeRequest& request) { return dispatcher->dispatch(request); };
}

}  // namespace norvel::shell
