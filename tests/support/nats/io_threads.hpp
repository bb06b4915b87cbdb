// An io_context on a few threads for tests, with blocking waits (bounded by a deadline) on
// coroutines and tasks that can be aborted the way the runtime aborts them.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace norvel::test::nats {

namespace asio = boost::asio;

// The result of a spawned coroutine; abort() cancels it at its current wait.
template <class T>
class Task {
 public:
  Task(std::future<T> future, std::shared_ptr<asio::cancellation_signal> signal,
       asio::strand<asio::io_context::executor_type> strand)
      : future_(std::move(future)), signal_(std::move(signal)), strand_(std::move(strand)) {}

  void abort() {
    asio::post(strand_, [s = signal_] { s->emit(asio::cancellation_type::terminal); });
  }
  bool finished_within(std::chrono::milliseconds timeout) {
    return future_.wait_for(timeout) == std::future_status::ready;
  }
  // Throws when the coroutine threw, or when it has not finished within `timeout`.
  T get(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (!finished_within(timeout)) throw std::runtime_error("the coroutine did not finish in time");
    return future_.get();
  }

 private:
  std::future<T> future_;
  std::shared_ptr<asio::cancellation_signal> signal_;
  asio::strand<asio::io_context::executor_type> strand_;
};

class IoThreads {
 public:
  explicit IoThreads(int threads = 2) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  IoThreads(IoThreads const&) = delete;
  IoThreads& operator=(IoThreads const&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }

  template <class T>
  Task<T> spawn(asio::awaitable<T> aw) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto strand = asio::make_strand(io_.get_executor());
    asio::co_spawn(
        strand,
        [aw = std::move(aw), promise]() mutable -> asio::awaitable<void> {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(aw);
            promise->set_value();
          } else {
            promise->set_value(co_await std::move(aw));
          }
        },
        asio::bind_cancellation_slot(signal->slot(), [promise](std::exception_ptr e) {
          if (e) promise->set_exception(e);
        }));
    return Task<T>(std::move(future), std::move(signal), std::move(strand));
  }

  // Runs a coroutine to its end; throws when it throws or takes longer than `timeout`.
  template <class T>
  T run(asio::awaitable<T> aw, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return spawn(std::move(aw)).get(timeout);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace norvel::test::nats
