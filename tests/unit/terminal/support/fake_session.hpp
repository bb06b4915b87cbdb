// A session table entry served by a scripted actor instead of a shell, and a recording kill handle.
#pragma once

#include "ht_integration/session_manager.hpp"
#include "runtime/task.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace norvel::test {

class RecordingKillHandle final : public terminal::KillHandle {
 public:
  explicit RecordingKillHandle(bool succeed = true) : succeed_(succeed) {}
  Result<void> terminate() override {
    ++terminated;
    if (!succeed_) return fail("Operation not permitted (os error 1)");
    return ok();
  }
  std::atomic<int> terminated{0};

 private:
  bool succeed_;
};

// Answers snapshots and statuses from a state the test sets; records what else it receives.
class ScriptedActor {
 public:
  void set(terminal::StatusSnapshot snapshot) {
    std::lock_guard lock(mutex_);
    snapshot_ = std::move(snapshot);
  }
  // Stops answering snapshots (as a busy actor would); other messages are still recorded.
  void go_silent() { silent_ = true; }
  int shutdowns() const { return shutdowns_; }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  int snapshots_served() const { return served_; }

  // Starts the actor on `rt`; gives the sender to put into the table.
  static terminal::CommandSender start(runtime::Runtime& rt, std::shared_ptr<ScriptedActor> self) {
    auto [tx, rx] = terminal::make_command_channel(rt.executor());
    (void)runtime::spawn(rt, "scripted-actor", serve(std::move(rx), std::move(self)));
    return std::move(tx);
  }

 private:
  static boost::asio::awaitable<void> serve(terminal::CommandReceiver rx, std::shared_ptr<ScriptedActor> self) {
    using namespace std::chrono_literals;
    for (;;) {
      auto msg = rx.try_receive();
      if (!msg) {
        if (rx.senders_gone()) co_return;
        (void)co_await rx.wait_until(runtime::system_clock(), runtime::system_clock().steady_now() + 20ms);
        continue;
      }
      if (std::holds_alternative<terminal::ShutdownCommand>(*msg)) {
        ++self->shutdowns_;
        co_return;
      }
      std::lock_guard lock(self->mutex_);
      if (auto* s = std::get_if<terminal::GetSnapshotCommand>(&*msg)) {
        if (!self->silent_) {
          s->reply.send(self->snapshot_);
          ++self->served_;
        } else {
          self->held_.push_back(std::move(*s));
        }
      } else if (auto* st = std::get_if<terminal::GetStatusCommand>(&*msg)) {
        st->reply.send(self->snapshot_.status);
      } else if (auto* w = std::get_if<terminal::WriteCommand>(&*msg)) {
        self->writes_.push_back(w->data);
        w->reply.send({});
      }
    }
  }

  mutable std::mutex mutex_;
  terminal::StatusSnapshot snapshot_;
  std::vector<std::string> writes_;
  std::vector<terminal::GetSnapshotCommand> held_;
  std::atomic<int> shutdowns_{0};
  std::atomic<int> served_{0};
  std::atomic<bool> silent_{false};
};

inline std::shared_ptr<ScriptedActor> make_scripted_actor() { return std::make_shared<ScriptedActor>(); }

}  // namespace norvel::test
