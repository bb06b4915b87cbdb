/*
 * Runs work in the background for callers that do not wait: both publication entry points build
 * the same coroutine and hand it to the calling thread's runtime, logging a warning when there is
 * none.
 */
#include "mcp/publication.hpp"

#include "mcp/services.hpp"
#include "runtime/task.hpp"

#include <spdlog/spdlog.h>

namespace norvel::mcp {
namespace {

boost::asio::awaitable<void> publish(bool delayed) {
  // This copy lasts through the delay, so services replaced meanwhile do not affect this run.
  auto const services = mcp_services();
  if (delayed) co_await services.clock->sleep_for(services.timings.sync_delay);
  co_await services.sync_instances();
}

void start_publication(bool delayed) {
  if (!spawn_detached("mcp-sync-instances", publish(delayed)))
    spdlog::warn("[MCP] instance publication skipped: not on the asynchronous runtime");
}

}  // namespace

bool spawn_detached(std::string name, boost::asio::awaitable<void> work) {
  auto* rt = runtime::Runtime::current();
  if (rt == nullptr) return false;
  runtime::spawn(*rt, std::move(name), std::move(work));
  return true;
}

void publish_instances_now() { start_publication(false); }
void publish_instances_delayed() { start_publication(true); }

}  // namespace norvel::mcp
