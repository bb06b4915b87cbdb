// The error of the session manager's operations, shown to agents through its display text.
#pragma once

#include <boost/system/result.hpp>

#include <stdexcept>
#include <string>
#include <utility>

namespace norvel::terminal {

struct SessionError {
  enum class Kind { NotFound, Internal, Serialization, Io };
  Kind kind = Kind::Internal;
  std::string text;

  static SessionError not_found(std::string t) { return {Kind::NotFound, std::move(t)}; }
  static SessionError internal(std::string t) { return {Kind::Internal, std::move(t)}; }

  // "会话未找到: {}", "内部错误: {}", "序列化错误: {}", "IO错误: {}".
  std::string display() const {
    switch (kind) {
      case Kind::NotFound: return "会话未找到: " + text;
      case Kind::Internal: return "内部错误: " + text;
      case Kind::Serialization: return "序列化错误: " + text;
      case Kind::Io: return "IO错误: " + text;
    }
    return text;
  }
};

template <class T>
using SessionResult = boost::system::result<T, SessionError>;

// Found by argument-dependent lookup when value() is called on an error.
[[noreturn]] inline void throw_exception_from_error(SessionError const& e,
                                                    boost::source_location const&) {
  throw std::runtime_error(e.display());
}

}  // namespace norvel::terminal
