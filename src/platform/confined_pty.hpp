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
// libraries and settings read-only, the terminal and the standard devices. Everything else it
// sees is read-only; /run with the session sockets, and the users' home folders outside its
// granted folders, are not there at all. The network is not limited.
struct Confinement {
  std::vector<ConfinedFolder> folders;
  // Seen as /tmp in place of the system's; empty: an empty /tmp of its own.
  std::filesystem::path private_tmp;
  // Folders whose sockets it may connect to, seen read-only at their own paths.
  std::vector<std::filesystem::path> socket_folders;
  // Folders it never sees into, even where a granted folder holds them.
  std::vector<std::filesystem::path> hidden;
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

// Makes the launches use `program` as bubblewrap (nothing: the system's), so a system without it
// can be tried on this one.
void override_namespace_wrapper(std::optional<std::filesystem::path> program);

// Whether confined children can get a view of the system of their own (bubblewrap, user
// namespaces, the start helper); the error names what is missing.
Result<void> namespace_confinement_available();

// Like open_pty_child, with the confinement applied in the child before its program runs; the
// confinement also keeps the program from signalling or tracing processes outside it and from
// gaining privileges. Errors read "{call} failed: {os error}", or "bwrap failed: {its message}"
// when the sandbox could not be set up.
Result<std::unique_ptr<ConfinedPtyChild>> open_confined_pty_child(PtyOpenRequest const& request,
                                                                  Confinement const& confinement);

}  // namespace norvel::platform
