// Container profiles as record files; a SID is derived from the profile's name, so it needs no
// lookup and stays the same for the profile's whole life.
#include "platform/sandbox_identity.hpp"

#include "common/fs_utils.hpp"
#include "common/json_writer.hpp"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvel::platform {
namespace {

constexpr std::uint8_t kAppPackageAuthority = 15;
constexpr std::uint32_t kAppPackageBaseRid = 2;

// The low byte goes first: 0x01020304 is appended as 04 03 02 01. sid_string puts the values
// together in the same order, so the two have to change together.
void push_u32(SidBytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

SidBytes app_package_sid(std::vector<std::uint32_t> const& sub_authorities) {
  // The second byte counts the values that follow, and the six authority bytes are big-endian
  // while those values are little-endian. {2, 1} gives 1, 2, 0, 0, 0, 0, 0, 15 and then 2, 0, 0,
  // 0, 1, 0, 0, 0.
  SidBytes sid{1, static_cast<std::uint8_t>(sub_authorities.size()), 0, 0, 0, 0, 0, kAppPackageAuthority};
  for (auto v : sub_authorities) push_u32(sid, v);
  return sid;
}

Error call_failed(std::string_view call, std::filesystem::path const& path, int err) {
  return fail_os(fmt::format("{} failed for '{}': {}", call, path.string(), os_error(err).message), err);
}

// Names become file names: anything that could step out of the folder is refused.
bool usable_name(std::string const& name) {
  // A NUL byte would end the path early once c_str() hands it to the system, losing the ".profile"
  // suffix.
  return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The record file marks a profile as existing. Its content is not read back here: the SID is
// computed again from the name.
class FileProfiles final : public ContainerProfiles {
 public:
  explicit FileProfiles(std::filesystem::path root) : root_(std::move(root)) {}

  Result<ProfileOpened> create_or_open(std::string const& name, std::string const& display_name,
                                       std::string const& description) override {
    if (!usable_name(name)) return fail("invalid profile name '{}'", name);
    // Private, as the data folder it may have to make on the way: others may not list profiles.
    if (auto made = common::create_private_dirs(root_); !made)
      return fail_os(fmt::format("mkdir failed for '{}': {}", root_.string(), made.error().message), made.error().code);
    auto const file = record_path(name);
    // O_EXCL makes the existence check and the creation one step, so of two callers with the same
    // name one gets the descriptor, and an existing record is not rewritten.
    int const fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    SidBytes sid = container_sid_for_name(name);
    if (fd < 0) {
      if (errno == EEXIST) return ProfileOpened{false, std::move(sid)};
      return call_failed("open", file, errno);
    }
    common::OrderedJson record = common::OrderedJson::object();
    record["name"] = name;
    record["display_name"] = display_name;
    record["description"] = description;
    record["sid"] = sid_string(sid);
    std::string const text = common::to_pretty_text(record);
    std::string_view rest = text;
    // A write may take just part of the text, so the loop goes on with what is left.
    while (!rest.empty()) {
      ssize_t const n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The error is kept before close and unlink can change errno, and a write of zero bytes,
        // which sets none, counts as EIO. The half-written file has to go, or its name would stay
        // taken by a broken record.
        int const err = n < 0 ? errno : EIO;
        ::close(fd);
        ::unlink(file.c_str());
        return call_failed("write", file, err);
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ProfileOpened{true, std::move(sid)};
  }

  Result<void> remove(std::string const& name) override {
    if (!usable_name(name)) return fail("invalid profile name '{}'", name);
    auto const file = record_path(name);
    // Removing a profile that has no record is an error (ENOENT), not a silent success.
    if (::unlink(file.c_str()) < 0) return call_failed("unlink", file, errno);
    return ok();
  }

 private:
  std::filesystem::path record_path(std::string const& name) const { return root_ / (name + ".profile"); }

  std::filesystem::path root_;
};

}  // namespace

SidBytes all_containers_sid() { return app_package_sid({kAppPackageBaseRid, 1}); }

SidBytes container_sid_for_name(std::string const& name) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  (void)EVP_Digest(name.data(), name.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::vector<std::uint32_t> subs{kAppPackageBaseRid};
  // Seven little-endian values use 28 of the 32 digest bytes. With the leading base value that
  // makes eight, so the SID is 8 + 4 * 8 = 40 bytes long.
  for (int i = 0; i < 7; ++i) {
    std::uint32_t v = 0;
    for (int b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>(digest[static_cast<std::size_t>(4 * i + b)]) << (8 * b);
    subs.push_back(v);
  }
  return app_package_sid(subs);
}

std::string sid_string(SidBytes const& sid) {
  // The length is tested first so that the two header bytes can be read. A SID with a count of 2
  // must be exactly 16 bytes; anything malformed gives an empty string.
  if (sid.size() < 8 || sid[0] != 1 || sid.size() != 8u + 4u * sid[1]) return {};
  std::uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | sid[static_cast<std::size_t>(i)];
  std::string out = fmt::format("S-1-{}", authority);
  // all_containers_sid() comes out as "S-1-15-2-1".
  for (std::size_t i = 8; i < sid.size(); i += 4) {
    std::uint32_t v = 0;
    for (std::size_t b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>(sid[i + b]) << (8 * b);
    out += fmt::format("-{}", v);
  }
  return out;
}

std::shared_ptr<ContainerProfiles> file_container_profiles(std::filesystem::path root) {
  return std::make_shared<FileProfiles>(std::move(root));
}

}  // namespace norvel::platform
