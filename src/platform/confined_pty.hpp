// Programs started on a pseudo terminal inside a confinement that limits them to given folders.
#pragma once

#include "common/result.hpp"
#include "platform/pty.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvel::platform {

// One folder tree the confined program may use, and how.
struct ConfinedFolder {
  std::filesystem::path path;
  bool read = false;
  bool write = false;
  bool execute = false;
};

// Besides these folders the program reaches only what any shell needs: the system's programs,
// libraries and settings read-only, the terminal and the standard devices. The network is not
// limited.
struct Confinement {
  std::vector<ConfinedFolder> folders;
};

class ConfinedPtyChild : public PtyChild {
 public:
  // The child's process id; it leads its own session, so its descendants share it as their
  // session id.
  virtual int pid() const = 0;
};

// The version of the kernel's confinement interface, 0 when the kernel offers none; nothing
// can then be started confined.
int confinement_abi();

// The version confined children need: 3 for truncation rules, 6 for keeping them from
// signalling processes and reaching abstract sockets outside their own confinement.
inline constexpr int kRequiredConfinementAbi = 6;

// Makes confinement_abi() answer `abi` instead of asking the kernel (nothing: ask again), so
// the refusal on an older kernel can be tried on this one.
void override_confinement_abi(std::optional<int> abi);

// Like open_pty_child, with the confinement applied in the child before its program runs; the
// confinement also keeps the program from signalling processes outside it and from gaining
// privileges. Errors read "{call} failed: {os error}".
Result<std::unique_ptr<ConfinedPtyChild>> open_confined_pty_child(PtyOpenRequest const& request,
                                                                  Confinement const& confinement);

}  // namespace norvel::platform
