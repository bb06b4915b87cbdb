// The updater page's commands; their failures are plain texts.
#include "app/command_table.hpp"

#include "app/wiring.hpp"
#include "updater/commands.hpp"

namespace norvel::app {
namespace {

using shell::CallArgs;
using shell::Outcome;

// The updater's dismiss, close and download results carry no value, so a page gets either an empty
// success or the error's message.
Outcome answer(Result<void> const& r) { return r ? Outcome::success() : Outcome::text_error(r.error().message); }

// program_updater is asked on each call and returns a copy of the updater's handle object; nothing
// is cached between commands.
Outcome updater_get_status(CallArgs const& args) {
  return Outcome::success(updater::to_json(updater::updater_get_status(program_updater(args.app()))));
}

// Success means only that the check has ended. The answer says nothing of what it found.
boost::asio::awaitable<Outcome> updater_manual_check(CallArgs args) {
  auto app = program_updater(args.app());
  co_await updater::updater_manual_check(std::move(app));
  co_return Outcome::success();
}

// Progress goes through the page's channel, read from position 1, while the final result is the
// answer itself. The sink captures its own copy of the channel, so it stays valid however long the
// updater keeps it, and it returns what send() reports back to the updater.
boost::asio::awaitable<Outcome> updater_download(CallArgs args) {
  auto app = program_updater(args.app());
  auto channel = args.get<shell::Channel>(1);
  updater::DownloadEventSink sink = [channel](common::OrderedJson const& message) { return channel.send(message); };
  auto done = co_await updater::updater_download(std::move(app), std::move(sink));
  co_return answer(done);
}

// Runs to its end on the calling thread, so the answer already reflects the dismissal or its
// failure.
Outcome updater_dismiss_current(CallArgs const& args) {
  return answer(updater::updater_dismiss_current(program_updater(args.app())));
}

// The process restarts, so the page is never answered.
Outcome updater_install_and_restart(CallArgs const& args) {
  updater::updater_install_and_restart(program_updater(args.app()));
  return Outcome::no_answer();
}

Outcome updater_close(CallArgs const& args) { return answer(updater::updater_close(program_updater(args.app()))); }

}  // namespace

// Only the check and the download await something and need the async table; the others return
// their outcome directly.
void add_updater_bodies(Bodies& bodies) {
  bodies.sync.emplace("updater_get_status", updater_get_status);
  bodies.async.emplace("updater_manual_check", updater_manual_check);
  bodies.async.emplace("updater_download", updater_download);
  bodies.sync.emplace("updater_dismiss_current", updater_dismiss_current);
  bodies.sync.emplace("updater_install_and_restart", updater_install_and_restart);
  bodies.sync.emplace("updater_close", updater_close);
}

}  // namespace norvel::app
