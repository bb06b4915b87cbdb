// Result<T>: the value-or-error-text type every internal function returns.
#pragma once

#include <boost/system/result.hpp>
#include <fmt/format.h>

#include <stdexcept>
#include <system_error>
#include <string>
#include <utility>

namespace norvel {

// An error text, sometimes with the operating system's error code. Built only through fail() or
// the tagged constructor, so Result<std::string> stays unambiguous.
struct Error {
  std::string message;
  int code = 0;  // errno-style code when the failure came from the system, else 0

  Error() = default;
  Error(std::in_place_t, std::string text, int os_code = 0)
      : message(std::move(text)), code(os_code) {}
};

inline Error fail(std::string text) { return Error(std::in_place, std::move(text)); }

template <class... A>
Error fail(fmt::format_string<A...> f, A&&... a) {
  return Error(std::in_place, fmt::format(f, std::forward<A>(a)...));
}

inline Error fail_os(std::string text, int os_code) {
  return Error(std::in_place, std::move(text), os_code);
}

// The system's description of an error number followed by its code, the one form in which OS
// failures are shown everywhere: "No such file or directory (os error 2)".
Error os_error(int os_code);
Error os_error(std::error_code const& ec);

// boost::system::result with one repair: copying from a non-const lvalue. There the base's
// explicit converting constructor beats its copy constructor whenever T can be built from a
// result (bool through the explicit operator bool, for one), so `Result<bool> copy(r)` or
// `co_return member;` silently turned an error into a value. The exact-match constructor below wins.
template <class T = void>
class Result : public boost::system::result<T, Error> {
  using Base = boost::system::result<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(Result const&) = default;
  Result(Result&&) = default;
  Result(Result& other) : Base(static_cast<Base const&>(other)) {}
  Result(Base const& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
  Result& operator=(Result const&) = default;
  Result& operator=(Result&&) = default;
};

inline Result<void> ok() { return {}; }

// Found by argument-dependent lookup when value() is called on an error.
[[noreturn]] inline void throw_exception_from_error(Error const& e, boost::source_location const&) {
  throw std::runtime_error(e.message);
}

}  // namespace norvel
