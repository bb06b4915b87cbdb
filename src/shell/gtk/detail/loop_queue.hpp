// Work handed to the GTK main loop from any thread, run in order by one idle source.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace norvel::shell::gtk {

// Shared by everything that may outlive the backend (page replies held by command tasks), so a
// late post finds the loop ended instead of a destroyed backend.
class LoopQueue : public std::enable_shared_from_this<LoopQueue> {
 public:
  LoopQueue() : main_thread_(std::this_thread::get_id()) {}
  ~LoopQueue();

  // False once the loop has ended; the task is then destroyed without running.
  bool post(std::function<void()> task);
  // Main thread: refuses later posts and destroys what is still queued.
  void end();
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

 private:
  static gboolean drain(gpointer self);
  static void release(gpointer self);

  std::thread::id const main_thread_;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  guint source_ = 0;
  bool ended_ = false;
};

}  // namespace norvel::shell::gtk
