#include "deep_link/link_questions.hpp"

#include "deep_link/host.hpp"

#include <spdlog/spdlog.h>

namespace norvel::deeplink {

boost::asio::awaitable<LinkQuestions::Answer> LinkQuestions::ask(DeepLinkHost& host, runtime::Clock& clock,
                                                                 QuestionLimits limits, std::string action,
                                                                 std::string request, std::string title,
                                                                 std::string message) {
  {
    std::lock_guard lock(mutex_);
    auto const now = clock.steady_now();
    for (auto it = answered_.begin(); it != answered_.end();) {
      if (now - it->second < limits.same_request) {
        ++it;
        continue;
      }
      if (!asking_.contains(it->first)) merge_logged_.erase(it->first);
      it = answered_.erase(it);
    }
    if (asking_.contains(request) || answered_.contains(request)) {
      if (merge_logged_.insert(request).second)
        spdlog::info("[DeepLink:{}] 相同的链接请求正在确认或刚确认过，合并为一个问题", action);
      co_return Answer::merged;
    }
    // The open question and those waiting behind it.
    if (queued_ >= limits.waiting + 1) {
      // One line for a whole burst: the flag clears once a waiting question gets its turn.
      if (!dropping_) {
        dropping_ = true;
        spdlog::warn("[DeepLink:{}] 已有 {} 个链接在等待确认，此后的链接被丢弃，不再询问", action, limits.waiting);
      }
      co_return Answer::dropped;
    }
    asking_.insert(request);
    ++queued_;
  }
  // However the question ends (answered, or the task cancelled while it waits), the request
  // counts as answered now.
  struct Settle {
    LinkQuestions& self;
    runtime::Clock& clock;
    std::string const& request;
    ~Settle() {
      std::lock_guard lock(self.mutex_);
      self.asking_.erase(request);
      self.answered_[request] = clock.steady_now();
    }
  } const settle{*this, clock, request};
  auto asking = ask_in_turn(host, std::move(title), std::move(message));
  bool const accepted = co_await std::move(asking);
  co_return accepted ? Answer::accepted : Answer::declined;
}

boost::asio::awaitable<bool> LinkQuestions::ask_again(DeepLinkHost& host, std::string title, std::string message) {
  {
    std::lock_guard lock(mutex_);
    ++queued_;
  }
  auto asking = ask_in_turn(host, std::move(title), std::move(message));
  co_return co_await std::move(asking);
}

boost::asio::awaitable<bool> LinkQuestions::ask_in_turn(DeepLinkHost& host, std::string title, std::string message) {
  // Released after the queue has been left (below), so the next question's turn starts after.
  runtime::AsyncMutex::Guard turn;
  // Entered in the queue by the caller; leaves it however the question ends.
  struct Leave {
    LinkQuestions& self;
    bool open = false;
    ~Leave() {
      std::lock_guard lock(self.mutex_);
      --self.queued_;
      if (open) self.open_ = false;
      self.dropping_ = false;
    }
  } leave{*this};
  turn = co_await turn_.lock();
  {
    std::lock_guard lock(mutex_);
    open_ = true;
    leave.open = true;
  }
  auto confirming = host.confirm(std::move(title), std::move(message));
  co_return co_await std::move(confirming);
}

std::size_t LinkQuestions::waiting() const {
  std::lock_guard lock(mutex_);
  return queued_ - (open_ ? 1 : 0);
}

}  // namespace norvel::deeplink
