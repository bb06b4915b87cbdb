// The bridge that lets synchronous code (tool bodies) wait for async work without owning a runtime.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <stdexcept>
#include <type_traits>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace norvel::runtime {

// Runs `work` on `rt` (on a strand of its own, so its concurrent parts never run in parallel)
// and blocks the calling thread until it ends; returns its value, or rethrows its exception
// unchanged. Adds no time limit, error or result type of its own.
//
// Refused with std::logic_error on a runtime worker thread: blocking one would take a thread
// from every other task. Synchronous callers run on the blocking pool (or a thread of their
// own) and call this from there.
template <class T>
T block_on(Runtime& rt, boost::asio::awaitable<T> work) {
  if (Runtime::on_worker_thread())
    throw std::logic_error("block_on called on a runtime worker thread");
  auto state = detail::start_task(rt, rt.make_strand(), "block_on", std::move(work), false);
  state->wait_finished();
  if (auto failure = state->failure()) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return state->take_value();
}

// As above, on the runtime whose blocking pool runs the calling thread. Throws
// std::logic_error when the calling thread belongs to no runtime.
template <class T>
T block_on(boost::asio::awaitable<T> work) {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) throw std::logic_error("block_on called outside a runtime's blocking pool");
  return block_on(*rt, std::move(work));
}

}  // namespace norvel::runtime
