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
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <future>
#include <memory>
#include <optional>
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
  // `concurrency_hint` goes to the io_context as it is (asio's default unless given); the
  // benchmarks use it to compare scheduling policies of one pool.
  explicit IoThreads(int threads = 2, int concurrency_hint = BOOST_ASIO_CONCURRENCY_HINT_DEFAULT)
      : io_(concurrency_hint), work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] {
        io_.run();
        std::lock_guard lock(mutex_);
        ++finished_;
        done_.notify_all();
      });
  }
  // Lets the work still running end by itself; whatever has not ended after a few seconds (a
  // connection that fails to close, say) is stopped, and said so, so a test cannot hang here.
  ~IoThreads() {
    work_.reset();
    {
      std::unique_lock lock(mutex_);
      if (!done_.wait_for(lock, std::chrono::seconds(10), [&] { return finished_ == threads_.size(); })) {
        std::fprintf(stderr, "IoThreads: work still pending after 10 s; stopping it\n");
        io_.stop();
      }
    }
    for (auto& t : threads_) t.join();
  }
  IoThreads(IoThreads const&) = delete;
  IoThreads& operator=(IoThreads const&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  using Strand = asio::strand<asio::io_context::executor_type>;
  Strand make_strand() { return asio::make_strand(io_.get_executor()); }

  template <class T>
  Task<T> spawn(asio::awaitable<T> aw) {
    return spawn(make_strand(), std::move(aw));
  }

  // On a strand of the caller's, shared with the work it must be serialised with (a client
  // connected on the same strand, say).
  template <class T>
  Task<T> spawn(Strand strand, asio::awaitable<T> aw) {
    using Slot = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto result = std::make_shared<Slot>();
    // The promise is kept only once the spawned task has completed, so the signal (held by
    // the handler) outlives every use the task makes of its slot.
    asio::co_spawn(
        strand,
        [aw = std::move(aw), result]() mutable -> asio::awaitable<void> {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(aw);
          } else {
            result->emplace(co_await std::move(aw));
          }
        },
        asio::bind_cancellation_slot(signal->slot(), [promise, signal, result](std::exception_ptr e) {
          if (e) {
            promise->set_exception(e);
          } else if constexpr (std::is_void_v<T>) {
            promise->set_value();
          } else {
            promise->set_value(std::move(**result));
          }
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
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t finished_ = 0;
};

}  // namespace norvel::test::nats
