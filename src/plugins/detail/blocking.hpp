// Running the plugin's blocking work (files, folder listings, HTTP) off the runtime's threads.
#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <type_traits>
#include <utility>

namespace norvel::plugins::detail {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_in_place(F job) {
  co_return job();
}

// On the blocking pool of `rt`, else of the runtime whose thread is calling; in place when the
// caller belongs to no runtime (a plain test thread driving the coroutine by hand).
//
// Jobs capture by reference only: the awaiting frame outlives the job, and g++ 12 has been seen
// to copy a job handed through these coroutines bit by bit, which leaves a captured std::string
// pointing into the caller's frame. References survive such a copy.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(runtime::Runtime* rt, F job) {
  runtime::Runtime* target = rt != nullptr ? rt : runtime::Runtime::current();
  if (target == nullptr) return run_in_place(std::move(job));
  return target->blocking().run(std::move(job));
}

}  // namespace norvel::plugins::detail
