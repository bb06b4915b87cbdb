// The questions links put to the user, one at a time: a burst of links never stacks dialogs,
// and the same request made again while it is being asked (or just after) is not asked twice.
#pragma once

#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace norvel::deeplink {

class DeepLinkHost;

struct QuestionLimits {
  // Questions that wait while one is open; a link that finds them all taken is dropped.
  std::size_t waiting = 4;
  // A request made again this soon after its question was answered is not asked again.
  std::chrono::seconds same_request{10};
};

class LinkQuestions {
 public:
  enum class Answer {
    accepted,
    declined,
    merged,   // the same request is being asked, or was a moment ago: not asked again
    dropped,  // too many questions wait already: not asked
  };

  // Asks once no other link question is open, in the order of arrival. `request` names what the
  // link asks for (its action, path and parameters without the signature), `action` is for the
  // log.
  boost::asio::awaitable<Answer> ask(DeepLinkHost& host, runtime::Clock& clock, QuestionLimits limits,
                                     std::string action, std::string request, std::string title,
                                     std::string message);
  // The next question about a request already accepted: queued like the others, but never merged
  // or dropped, since its link is half done.
  boost::asio::awaitable<bool> ask_again(DeepLinkHost& host, std::string title, std::string message);

  // Questions waiting behind the open one, for tests.
  std::size_t waiting() const;

 private:
  boost::asio::awaitable<bool> ask_in_turn(DeepLinkHost& host, std::string title, std::string message);

  mutable std::mutex mutex_;
  std::set<std::string> asking_;                         // requests asked and not yet answered
  std::map<std::string, runtime::Clock::SteadyTime> answered_;  // when each was last answered
  std::set<std::string> merge_logged_;  // requests whose first repeat has been logged
  std::size_t queued_ = 0;  // the open question and those waiting for their turn
  bool open_ = false;
  bool dropping_ = false;  // the queue overflowed and has not had room since
  runtime::AsyncMutex turn_;  // held by the open question
};

}  // namespace norvel::deeplink
