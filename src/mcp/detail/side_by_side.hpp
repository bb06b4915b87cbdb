// Running several pieces of work at once and waiting for all of them.
#pragma once

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace norvel::mcp::detail {

// Each piece runs as a task of its own on the current runtime (one after the other when there is
// none), so one that waits long delays none of the others; the results come back in the order
// given. A piece that failed with an exception gives nothing, and its failure is logged by the
// runtime.
template <class T>
boost::asio::awaitable<std::vector<std::optional<T>>> side_by_side(std::string name,
                                                                   std::vector<boost::asio::awaitable<T>> pieces) {
  std::vector<std::optional<T>> out;
  out.reserve(pieces.size());
  auto* rt = runtime::Runtime::current();
  if (rt == nullptr) {
    for (auto& piece : pieces) out.emplace_back(co_await std::move(piece));
    co_return out;
  }
  std::vector<runtime::TaskHandle<T>> tasks;
  tasks.reserve(pieces.size());
  for (auto& piece : pieces) tasks.push_back(runtime::spawn(*rt, name, std::move(piece)));
  for (auto& task : tasks) {
    auto joined = co_await task.join();
    if (joined)
      out.emplace_back(std::move(*joined));
    else
      out.emplace_back(std::nullopt);
  }
  co_return out;
}

}  // namespace norvel::mcp::detail
