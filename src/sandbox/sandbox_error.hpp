// The error of the sandbox's profile, grant and launch operations.
#pragma once

#include <boost/system/result.hpp>

#include <stdexcept>
#include <string>

namespace norvel::sandbox {

struct SandboxError {
  enum class Kind { ProfileCreation, AceSetup, ProcessCreation, ConPtyCreation };
  Kind kind;
  std::string text;

  // The kind's template around the text, as logs and pages show it.
  std::string display() const;

  static SandboxError profile(std::string text) { return {Kind::ProfileCreation, std::move(text)}; }
  static SandboxError ace(std::string text) { return {Kind::AceSetup, std::move(text)}; }
  static SandboxError process(std::string text) { return {Kind::ProcessCreation, std::move(text)}; }
  static SandboxError console(std::string text) { return {Kind::ConPtyCreation, std::move(text)}; }
};

template <class T = void>
using SandboxResult = boost::system::result<T, SandboxError>;

// Found by argument-dependent lookup when value() is called on an error.
[[noreturn]] inline void throw_exception_from_error(SandboxError const& e, boost::source_location const&) {
  throw std::runtime_error(e.display());
}

}  // namespace norvel::sandbox
