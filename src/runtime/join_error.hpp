// How a task that did not give a value ended: aborted through its handle, or failed with an exception.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <string>

namespace norvel::runtime {

struct JoinError {
  enum class Kind { aborted, failed };
  Kind kind = Kind::failed;
  std::string message;

  bool aborted() const { return kind == Kind::aborted; }
};

// Found by argument-dependent lookup when value() is called on a JoinResult holding an error.
[[noreturn]] void throw_exception_from_error(JoinError const& e, boost::source_location const&);

template <class T>
using JoinResult = boost::system::result<T, JoinError>;

}  // namespace norvel::runtime
