/*
 * Builds the display text of a sandbox error by putting a fixed prefix for its kind before the
 * stored text.
 */
#include "sandbox/sandbox_error.hpp"

namespace norvel::sandbox {

std::string SandboxError::display() const {
  switch (kind) {
    case Kind::ProfileCreation:
      return "AppContainer profile 创建失败: " + text;
    case Kind::AceSetup:
      return "ACE 设置失败: " + text;
    case Kind::ProcessCreation:
      return "进程创建失败: " + text;
    case Kind::ConPtyCreation:
      return "ConPTY 创建失败: " + text;
  }
  // Reached only by a value outside the named kinds.
  return text;
}

}  // namespace norvel::sandbox
