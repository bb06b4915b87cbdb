// Programs started on a pseudo terminal inside a confinement that limits them to given folders.
#pragma once

#include "common/result.hpp"
#include "platform/name_walk.hpp"
#include "platform/opened_folder.hpp"
#include "platform/pty.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::platform {

// One folder tree the confined program may use, and how.
struct ConfinedFolder {
  std::filesystem::path path;
  bool read = false;
  bool write = false;
  bool execute = false;
};

// Besides these folders the program sees only what any shell needs: the system's programs,
// libraries and settings read-only, the terminal and the standard devices, an empty /run and a
// /tmp of its own. Nothing else of the file system is there at all, so no socket file outside
// its folders can be reached. It has a network of its own: the outside is reached through a
// user-mode network, the host's loopback and its abstract sockets are not there, and the host's
// socket table (/proc/net) is not its own.
// A folder of the program's own, bound read-write from the opened folder itself: what its names
// mean by the time of the start makes no difference.
struct OwnFolder {
  std::shared_ptr<OpenedFolder const> folder;
  std::filesystem::path at;  // where it is seen; "/tmp" stands in for the system's
};

struct Confinement {
  std::vector<ConfinedFolder> folders;
  // Without one at /tmp, the program gets an empty /tmp of its own.
  std::vector<OwnFolder> own_folders;
  // Socket files it may connect to, seen at their own paths.
  std::vector<std::filesystem::path> sockets;
  // Folders it never sees into, even where a granted folder holds them.
  std::vector<std::filesystem::path> hidden;
  // Folders (and files) it may at most read and run, even where a writable grant holds them (a
  // granted folder inside one is read-only too).
  std::vector<std::filesystem::path> read_only;
  // Folders and links on the way to what is hidden or read-only (each at a path that holds no
  // link), which must keep meaning what they mean.
  std::vector<NameOnTheWay> fixed_names;
  // Neither a hidden or read-only folder or file, nor any folder between it and the granted
  // folder that holds it, nor any folder or link of `fixed_names` in a folder it may write can be
  // renamed, removed or replaced from inside: each of them is a mount point of the sandbox's own
  // view (a link bound onto itself), which rename(2), unlink(2) and rmdir(2) refuse.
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

// Makes the launches use `program` as slirp4netns, the user-mode network's helper (nothing: the
// system's), so a system without it, or with one that fails, can be tried on this one.
void override_network_helper(std::optional<std::filesystem::path> program);

// Makes the launches read the host's resolver settings from `file` instead of /etc/resolv.conf
// (nothing: from there again).
void override_host_resolver_config(std::optional<std::filesystem::path> file);

// The resolver settings a confined program gets for the host's: nameservers it cannot reach from
// its own network (the host's loopback, IPv6, addresses inside the user-mode network) give way
// to the user-mode network's forwarder, which asks the host's resolver; everything else stays.
std::string confined_resolver_config(std::string_view host);

// Whether confined children can get a view of the system of their own (bubblewrap, user
// namespaces, the start helper, the user-mode network's helper); the error names what is missing.
Result<void> namespace_confinement_available();

// Like open_pty_child, with the confinement applied in the child before its program runs; the
// confinement also keeps the program from signalling or tracing processes outside it and from
// gaining privileges. Each folder bound into the view is checked inside it to be the one found
// here, and each link pinned there to be the one walked, so a link swapped in while the view is
// set up stops the start. The program runs only once
// its network is up. Errors read "{call} failed: {os error}", "bwrap failed: {its message}" when
// the sandbox could not be set up, or "slirp4netns failed: {its message}" when its network could
// not.
Result<std::unique_ptr<ConfinedPtyChild>> open_confined_pty_child(PtyOpenRequest const& request,
                                                                  Confinement const& confinement);

}  // namespace norvel::platform
