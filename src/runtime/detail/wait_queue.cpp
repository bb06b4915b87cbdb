#include "runtime/detail/wait_queue.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace norvel::runtime::detail {

namespace asio = boost::asio;

struct WaitQueue::Node {
  Handler handler;
  asio::any_io_executor work;
  std::int64_t key = 0;
  std::list<std::shared_ptr<Node>>::iterator position;
  bool parked = false;
};

struct WaitQueue::Core {
  mutable std::mutex mutex;
  std::list<std::shared_ptr<Node>> nodes;

  Completion unpark(Node& node, boost::system::error_code ec) {
    std::shared_ptr<Node> keep = *node.position;  // the list may hold the last reference
    nodes.erase(node.position);
    node.parked = false;
    return Completion(std::move(node.handler), std::move(node.work), ec);
  }
};

// Lives in the waiter's cancellation slot. It holds only weak references: the node owns the
// handler that owns this object, and a strong reference would keep both alive forever.
class WaitQueue::CancelHandler {
 public:
  CancelHandler(std::weak_ptr<Core> core, std::weak_ptr<Node> node)
      : core_(std::move(core)), node_(std::move(node)) {}

  void operator()(asio::cancellation_type type) {
    constexpr auto handled = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                             asio::cancellation_type::total;
    if ((type & handled) == asio::cancellation_type::none) return;
    auto core = core_.lock();
    auto node = node_.lock();
    if (!core || !node) return;
    std::optional<Completion> done;
    {
      std::lock_guard lock(core->mutex);
      // Already released by the owner: the waiter goes on with what it was given.
      if (!node->parked) return;
      done.emplace(core->unpark(*node, asio::error::operation_aborted));
    }
    std::move(*done).run();
  }

 private:
  std::weak_ptr<Core> core_;
  std::weak_ptr<Node> node_;
};

void WaitQueue::Completion::run() && {
  auto ex = work_;
  asio::post(ex, [h = MovedHandler(std::move(handler_)), work = std::move(work_), ec = ec_]() mutable {
    std::move(h.handler)(ec);
  });
}

void WaitQueue::Completion::run_here() && {
  auto ex = boost::asio::prefer(work_, boost::asio::execution::blocking.possibly);
  ex.execute([h = MovedHandler(std::move(handler_)), work = std::move(work_), ec = ec_]() mutable {
    std::move(h.handler)(ec);
  });
}

WaitQueue::WaitQueue() : core_(std::make_shared<Core>()) {}

WaitQueue::~WaitQueue() {
  // Waiters still parked belong to coroutines that will never resume; destroying their handlers
  // destroys those frames. Done outside the lock, since a frame's destructors may run any code.
  std::list<std::shared_ptr<Node>> left;
  {
    std::lock_guard lock(core_->mutex);
    for (auto& n : core_->nodes) n->parked = false;
    left.swap(core_->nodes);
  }
  for (auto& n : left) {
    Handler gone(std::move(n->handler));
  }
}

std::mutex& WaitQueue::mutex() const { return core_->mutex; }

void WaitQueue::park(Handler handler, asio::any_io_executor work,
                     std::function<bool()> const& ready, std::int64_t key) {
  auto node = std::make_shared<Node>();
  // The slot is set up before the waiter becomes visible to the owner, so a release on another
  // thread can never race with installing the cancel handler.
  auto slot = handler.get_cancellation_slot();
  if (slot.is_connected()) slot.template emplace<CancelHandler>(core_, node);
  node->work = std::move(work);
  node->key = key;
  node->handler.swap(handler);  // assignment of any_completion_handler is broken in Boost 1.81
  std::optional<Completion> at_once;
  {
    std::lock_guard lock(core_->mutex);
    if (ready()) {
      at_once.emplace(std::move(node->handler), std::move(node->work), boost::system::error_code());
    } else {
      auto it = core_->nodes.end();
      while (it != core_->nodes.begin() && (*std::prev(it))->key > key) --it;
      node->position = core_->nodes.insert(it, node);
      node->parked = true;
    }
  }
  if (at_once) std::move(*at_once).run();
}

std::optional<WaitQueue::Completion> WaitQueue::take_front() {
  if (core_->nodes.empty()) return std::nullopt;
  return core_->unpark(*core_->nodes.front(), {});
}

WaitQueue::Completions WaitQueue::take_up_to_key(std::int64_t key) {
  Completions out;
  while (!core_->nodes.empty() && core_->nodes.front()->key <= key)
    out.push_back(core_->unpark(*core_->nodes.front(), {}));
  return out;
}

WaitQueue::Completions WaitQueue::take_all(boost::system::error_code ec) {
  Completions out;
  while (!core_->nodes.empty()) out.push_back(core_->unpark(*core_->nodes.front(), ec));
  return out;
}

std::size_t WaitQueue::size() const { return core_->nodes.size(); }

std::optional<std::int64_t> WaitQueue::front_key() const {
  if (core_->nodes.empty()) return std::nullopt;
  return core_->nodes.front()->key;
}

void WaitQueue::run_all(Completions&& completions) {
  for (auto& c : completions) std::move(c).run();
  completions.clear();
}

}  // namespace norvel::runtime::detail
