// Owning references to GLib objects and allocations, released exactly once.
#pragma once

#include <glib-object.h>

#include <utility>

namespace norvel::shell::gtk {

// Holds one reference of a GObject; adopt() takes a reference the caller already owns.
template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  static GObjectPtr adopt(T* p) { return GObjectPtr(p); }
  static GObjectPtr share(T* p) {
    if (p) g_object_ref(p);
    return GObjectPtr(p);
  }
  GObjectPtr(GObjectPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  GObjectPtr(GObjectPtr const&) = delete;
  GObjectPtr& operator=(GObjectPtr const&) = delete;
  ~GObjectPtr() { reset(); }

  void reset() {
    if (p_) g_object_unref(std::exchange(p_, nullptr));
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit GObjectPtr(T* p) : p_(p) {}
  T* p_ = nullptr;
};

// A g_malloc'ed string or vector of strings.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
struct GStrvDeleter {
  void operator()(char** p) const { g_strfreev(p); }
};

}  // namespace norvel::shell::gtk
