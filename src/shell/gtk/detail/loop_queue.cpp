#include "shell/gtk/detail/loop_queue.hpp"

namespace norvel::shell::gtk {

LoopQueue::~LoopQueue() = default;

bool LoopQueue::post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (ended_) return false;
  tasks_.push_back(std::move(task));
  if (source_ == 0) {
    // g_idle_add is safe from any thread and always defers, even on the main thread, which keeps
    // a post from running its task inside the caller. The main loop never waits for mu_ while it
    // holds its own context lock, so adding the source under mu_ cannot deadlock.
    auto* keep = new std::shared_ptr<LoopQueue>(shared_from_this());
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &LoopQueue::drain, keep, &LoopQueue::release);
  }
  return true;
}

gboolean LoopQueue::drain(gpointer self) {
  auto& me = **static_cast<std::shared_ptr<LoopQueue>*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(me.mu_);
    batch.swap(me.tasks_);
  }
  for (auto& task : batch) {
    task();
    task = nullptr;
  }
  std::lock_guard lock(me.mu_);
  if (!me.tasks_.empty() && !me.ended_) return G_SOURCE_CONTINUE;
  me.source_ = 0;
  return G_SOURCE_REMOVE;
}

void LoopQueue::release(gpointer self) { delete static_cast<std::shared_ptr<LoopQueue>*>(self); }

void LoopQueue::end() {
  std::deque<std::function<void()>> left;
  guint source = 0;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    left.swap(tasks_);
    source = source_;
    source_ = 0;
  }
  if (source) g_source_remove(source);
  left.clear();  // breaks the promises of callers still waiting on the loop
}

}  // namespace norvel::shell::gtk
