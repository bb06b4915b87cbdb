// Entry names as UTF-8 whatever the process locale says.
#pragma once

namespace norvel::zip::detail {

// libarchive converts entry names to and from the calling thread's locale charset, and in the
// plain C locale it gives up on every non-ASCII name. While one of these lives, the calling
// thread uses a UTF-8 character type, so names reach us (and the archives we write) as UTF-8.
// Only the thread's own locale changes; other threads are untouched.
class ScopedUtf8Names {
 public:
  ScopedUtf8Names();
  ~ScopedUtf8Names();
  ScopedUtf8Names(ScopedUtf8Names const&) = delete;
  ScopedUtf8Names& operator=(ScopedUtf8Names const&) = delete;

 private:
  void* previous_ = nullptr;  // the thread's locale_t before
};

}  // namespace norvel::zip::detail
