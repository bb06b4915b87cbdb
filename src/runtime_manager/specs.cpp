/*
 * Turns the configured hosts into download rows for uv and Node.js and answers questions about a
 * row. runtime_specs fills the columns of every platform through uv_sources and node_sources, and
 * the order of their pushes is the order of the addresses in each list. The platform functions
 * then read the Linux x64 columns of a row. published_digest_url does not look at those lists: it
 * builds the checksum address from the publisher's own host. Nothing is kept here between calls.
 */
#include "runtime_manager/specs.hpp"

#include "common/debug_notation.hpp"

#include <fmt/format.h>

namespace norvel::runtimes {
namespace {

// Each path appended to the result starts with "/", so closing slashes must go first: "host//"
// becomes "host", and "host" stays as it is.
std::string trimmed_base(std::string const& host) {
  std::string base = host;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Appends base + path when the base is configured.
void add(std::vector<std::string>& out, std::string const& host, std::string const& path) {
  if (host.empty()) return;
  out.push_back(trimmed_base(host) + path);
}

// The release download and its copies through the given proxies, in order.
std::vector<std::string> uv_sources(SourceHosts const& h, std::string const& asset,
                                    std::vector<std::string const*> const& proxies,
                                    std::string const* maker_path) {
  std::vector<std::string> out;
  // Pushed before the release address, so the maker's copy heads the list when both a path and
  // that host are given.
  if (maker_path != nullptr) add(out, h.maker_storage, *maker_path);
  // The proxies only wrap the release address, so without a release host there is nothing for them
  // to fetch either.
  if (h.github_releases.empty()) return out;
  std::string const release = trimmed_base(h.github_releases) + "/astral-sh/uv/releases/latest/download/" + asset;
  out.push_back(release);
  // A proxy takes the complete release address as its path: proxy "P/" gives "P/" followed by the
  // whole address, scheme included.
  for (auto const* proxy : proxies) add(out, *proxy, "/" + release);
  return out;
}

// The same archive lies under a different path on each host, so a new mirror needs its own path
// here. Unset hosts are skipped by add, and with none set the list is empty.
std::vector<std::string> node_sources(SourceHosts const& h, std::string const& asset, std::string const* maker_path) {
  std::vector<std::string> out;
  if (maker_path != nullptr) add(out, h.maker_storage, *maker_path);
  std::string const v(node_version);
  add(out, h.nodejs_official, "/dist/" + v + "/" + asset);
  add(out, h.npm_mirror_cdn, "/binaries/node/" + v + "/" + asset);
  add(out, h.university_mirror, "/nodejs-release/" + v + "/" + asset);
  add(out, h.cloud_vendor_mirror, "/nodejs/" + v + "/" + asset);
  return out;
}

}  // namespace

std::vector<RuntimeSpec> runtime_specs(SourceHosts const& h) {
  std::string const mac_arm_uv = "/runtimes/mac/arm64/uv.tar.gz";
  std::string const mac_x64_uv = "/runtimes/mac/x64/uv.tar.gz";
  std::string const mac_arm_node = "/runtimes/mac/arm64/node.tar.gz";
  std::string const mac_x64_node = "/runtimes/mac/x64/node.tar.gz";
  std::string const v(node_version);

  RuntimeSpec uv;
  uv.name = "uv";
  uv.display_name = "uv";
  uv.executables = {"uv"};
  uv.install_subdir = "python-executor/uv";
  // Windows and Linux pass nullptr and so get no maker address; Windows alone tries a third proxy.
  uv.sources_windows_x64 = uv_sources(h, "uv-x86_64-pc-windows-msvc.zip",
                                      {&h.github_proxy_a, &h.github_proxy_b, &h.github_proxy_c}, nullptr);
  uv.sources_macos_arm64 = uv_sources(h, "uv-aarch64-apple-darwin.tar.gz", {&h.github_proxy_a, &h.github_proxy_b}, &mac_arm_uv);
  uv.sources_macos_x64 = uv_sources(h, "uv-x86_64-apple-darwin.tar.gz", {&h.github_proxy_a, &h.github_proxy_b}, &mac_x64_uv);
  uv.sources_linux_x64 = uv_sources(h, "uv-x86_64-unknown-linux-gnu.tar.gz", {&h.github_proxy_a, &h.github_proxy_b}, nullptr);
  // Must equal the asset name without ".tar.gz", plus "/". The Windows prefix is left empty for
  // uv, while Node.js sets one for every platform.
  uv.strip_prefix_macos_arm64 = "uv-aarch64-apple-darwin/";
  uv.strip_prefix_macos_x64 = "uv-x86_64-apple-darwin/";
  uv.strip_prefix_linux_x64 = "uv-x86_64-unknown-linux-gnu/";

  RuntimeSpec node;
  node.name = "node";
  node.display_name = "Node.js";
  node.executables = {"node", "npm"};
  node.install_subdir = "nodejs";
  node.sources_windows_x64 = node_sources(h, "node-" + v + "-win-x64.zip", nullptr);
  node.sources_macos_arm64 = node_sources(h, "node-" + v + "-darwin-arm64.tar.gz", &mac_arm_node);
  node.sources_macos_x64 = node_sources(h, "node-" + v + "-darwin-x64.tar.gz", &mac_x64_node);
  node.sources_linux_x64 = node_sources(h, "node-" + v + "-linux-x64.tar.gz", nullptr);
  // Built from the same version text as the asset names above, so a changed node_version moves
  // both together.
  node.strip_prefix_windows_x64 = "node-" + v + "-win-x64/";
  node.strip_prefix_macos_arm64 = "node-" + v + "-darwin-arm64/";
  node.strip_prefix_macos_x64 = "node-" + v + "-darwin-x64/";
  node.strip_prefix_linux_x64 = "node-" + v + "-linux-x64/";
  node.bin_subdir_linux_x64 = "bin";

  return {std::move(uv), std::move(node)};
}

std::vector<RuntimeSpec> runtime_specs() { return runtime_specs(runtime_settings().hosts); }

std::optional<std::string> published_digest_url(RuntimeSpec const& spec, SourceHosts const& h, std::string_view file) {
  // Stays empty for any other row name, and the https test below then gives nothing.
  std::string origin;
  if (spec.name == "uv") origin = h.github_releases;
  if (spec.name == "node") origin = h.nodejs_official;
  if (!origin.starts_with("https://")) return std::nullopt;
  if (spec.name == "uv") return trimmed_base(origin) + "/astral-sh/uv/releases/latest/download/" + std::string(file) + ".sha256";
  return trimmed_base(origin) + "/dist/" + std::string(node_version) + "/SHASUMS256.txt";
}

// Both functions return references into the row, so the row must outlive them.
std::vector<std::string> const& platform_sources(RuntimeSpec const& spec) { return spec.sources_linux_x64; }
std::string const& platform_strip_prefix(RuntimeSpec const& spec) { return spec.strip_prefix_linux_x64; }

// Node.js gives runtimes/nodejs/bin; uv has no bin folder set and gives
// runtimes/python-executor/uv. The path is only put together, not looked up on disk.
std::filesystem::path platform_bin_dir(RuntimeSpec const& spec, std::filesystem::path const& runtimes) {
  std::filesystem::path dir = runtimes / spec.install_subdir;
  if (!spec.bin_subdir_linux_x64.empty()) dir /= spec.bin_subdir_linux_x64;
  return dir;
}

std::string debug_form(RuntimeStatus const& status) {
  if (auto const* s = std::get_if<SystemPath>(&status)) return "SystemPath(" + common::debug_text(s->path.string()) + ")";
  if (auto const* l = std::get_if<Local>(&status)) return "Local(" + common::debug_text(l->path.string()) + ")";
  return "Missing";
}

}  // namespace norvel::runtimes
