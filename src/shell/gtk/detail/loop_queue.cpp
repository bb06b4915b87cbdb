#include "shell/gtk/detail/loop_queue.hpp"

namespace norvel::shell::gtk {

LoopQueue::~LoopQueue() = default;

bool LoopQueue::post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (ended_) return false;
  tasks_.push_back(std::move(task));
  if (source_ == 0) {
    // An idle source always defers, even when posted from the main thread, so a post never runs
    // its task inside the caller. It may recurse: a task that runs a modal dialog spins a nested
    // loop, in which later tasks must still run. The main loop never waits for mu_ while it
    // holds its context lock, so attaching under mu_ cannot deadlock.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_can_recurse(source, TRUE);
    g_source_set_callback(source, &LoopQueue::drain, new std::shared_ptr<LoopQueue>(shared_from_this()),
                          &LoopQueue::release);
    source_ = g_source_attach(source, nullptr);
    g_source_unref(source);
  }
  return true;
}

gboolean LoopQueue::drain(gpointer self) {
  auto& me = **static_cast<std::shared_ptr<LoopQueue>*>(self);
  std::size_t budget = 0;
  {
    std::lock_guard lock(me.mu_);
    budget = me.tasks_.size();
  }
  // One task at a time from the shared queue, so tasks run in the order they were posted even
  // when one of them spins a nested loop; the budget lets toolkit events in between batches.
  for (; budget > 0; --budget) {
    std::function<void()> task;
    {
      std::lock_guard lock(me.mu_);
      if (me.tasks_.empty()) break;
      task = std::move(me.tasks_.front());
      me.tasks_.pop_front();
    }
    task();
  }
  std::lock_guard lock(me.mu_);
  if (!me.tasks_.empty() && !me.ended_) return G_SOURCE_CONTINUE;
  // A nested run may have ended this source and a later post made a new one; only our own id
  // is cleared.
  if (auto* current = g_main_current_source(); current && g_source_get_id(current) == me.source_) me.source_ = 0;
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
