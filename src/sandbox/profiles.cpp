/*
 * Gives each work folder and each flow a stable profile name, and opens, creates or deletes the
 * profile behind it. A name is a prefix and a hash, so the same folder or flow finds its profile
 * again without a table of names. Profile calls go through one store, kept in a mutex-guarded slot
 * and built on first use unless another was set before.
 */
#include "sandbox/profiles.hpp"

#include "common/utf8.hpp"
#include "platform/known_folders.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <system_error>

namespace norvel::sandbox {
namespace fs = std::filesystem;
namespace {

struct ProfilesSlot {
  std::mutex mutex;
  std::shared_ptr<platform::ContainerProfiles> profiles;
};

ProfilesSlot& slot() {
  // Never destroyed: detached grant threads may still use it while the process exits.
  static ProfilesSlot& s = *new ProfilesSlot();
  return s;
}

// Pads with zeros so that names keep one length: 0x1f gives 000000000000001f.
std::string hex16(std::uint64_t v) { return fmt::format("{:016x}", v); }

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Bytes are read as unsigned; a sign-extended byte of 0x80 or above would change the hash and so
  // the profile's name.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string workdir_profile_name(fs::path const& workdir) {
  std::error_code ec;
  fs::path const canonical = fs::canonical(workdir, ec);
  std::string const text = ec ? workdir.string() : canonical.string();
  return "NorvelSandbox-" + hex16(fnv1a64(text));
}

std::string flow_profile_name(std::string_view flow_id) {
  // "Flow-A" and "flow-a" share one profile.
  return "NorvelFlow-" + hex16(fnv1a64(common::unicode_lower(flow_id)));
}

std::shared_ptr<platform::ContainerProfiles> container_profiles() {
  std::lock_guard lock(slot().mutex);
  if (!slot().profiles) {
    // Without a local data folder the records go below the current directory.
    fs::path const base = platform::local_app_data_dir().value_or(fs::path("."));
    slot().profiles = platform::file_container_profiles(base / "norvel_desktop_cn" / "sandbox_profiles");
  }
  return slot().profiles;
}

// Setting null makes the next container_profiles() build the default store again.
void set_container_profiles(std::shared_ptr<platform::ContainerProfiles> profiles) {
  std::lock_guard lock(slot().mutex);
  slot().profiles = std::move(profiles);
}

SandboxResult<SidBytes> ensure_profile(std::string const& name) {
  auto opened = container_profiles()->create_or_open(name, "Norvel Sandbox: " + name, "Pelmax Desktop AI sandbox");
  if (!opened) return SandboxError::profile("create profile failed: " + opened.error().message);
  // Success without a SID counts as a failure, so callers never receive an empty one.
  if (opened->sid.empty()) return SandboxError::profile("create profile returned null SID");
  if (opened->created)
    spdlog::info("[APPCONTAINER] Created new profile: {}", name);
  else
    spdlog::info("[APPCONTAINER] Profile already exists: {}", name);
  return std::move(opened->sid);
}

void delete_profile(std::string const& name) {
  if (auto r = container_profiles()->remove(name); !r)
    spdlog::debug("[APPCONTAINER] DeleteAppContainerProfile for '{}': {}", name, r.error().message);
}

void delete_workdir_profile(fs::path const& workdir) {
  std::string const name = workdir_profile_name(workdir);
  delete_profile(name);
  spdlog::info("[APPCONTAINER] Deleted profile: {}", name);
}

void delete_flow_profile(std::string const& flow_id) {
  std::string const name = flow_profile_name(flow_id);
  delete_profile(name);
  spdlog::info("[APPCONTAINER] Deleted flow profile: {} (flow={})", name, flow_id);
}

}  // namespace norvel::sandbox
