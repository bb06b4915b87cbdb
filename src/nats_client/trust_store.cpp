/*
 * Gathers root certificates from the environment's files and folders or a system bundle, then
 * merges them with the web roots into one store. build_trust_roots drives it: load_system_roots
 * yields certificates and error texts, load_web_roots parses the PEM texts, and both results pass
 * through one set of seen encodings. Read errors are collected and logged rather than returned, so
 * a store always comes back, possibly with web roots alone.
 */
#include "nats_client/trust_store.hpp"

#include "nats_client/web_roots.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <set>
#include <system_error>

namespace norvel::cloud {

namespace fs = std::filesystem;

namespace {

std::string env_text(char const* name) {
  char const* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// With a null buffer i2d_X509 allocates the output itself, so it is copied and then released with
// OPENSSL_free. A failed encoding gives an empty string.
std::string der_of(X509* cert) {
  unsigned char* buf = nullptr;
  int const n = i2d_X509(cert, &buf);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return der;
}

// X509_cmp_current_time gives 0 on error, so a date it cannot read fails the strict comparison and
// the certificate counts as not valid.
bool valid_now(X509* cert) {
  return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 &&
         X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
}

// Adds the certificates of every regular file in the folder; files without certificates count
// for nothing.
Result<void> add_folder(fs::path const& folder, nats::RootStore& into) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("cannot read certificate folder {}: {}", folder.string(), ec.message());
  for (auto const& entry : it) {
    std::error_code type_ec;
    // The type test follows symbolic links, so a link to a certificate file is read too.
    if (!entry.is_regular_file(type_ec)) continue;
    (void)into.add_pem_file(entry.path());
  }
  return ok();
}

}  // namespace

SystemRoots load_system_roots(TrustSources const& sources) {
  SystemRoots out;
  auto const file = env_text("SSL_CERT_FILE");
  auto const dirs = env_text("SSL_CERT_DIR");
  // Either variable alone shuts out the system bundle, even when it yields no certificate; these
  // certificates skip the validity filter.
  if (!file.empty() || !dirs.empty()) {
    if (!file.empty()) {
      if (auto r = out.certificates.add_pem_file(file); !r) out.errors.push_back(r.error().message);
    }
    std::size_t start = 0;
    // For "/a::/b" the parts are "/a", an empty one that is skipped, and "/b", where no further
    // colon ends the loop.
    while (start <= dirs.size() && !dirs.empty()) {
      auto const end = dirs.find(':', start);
      auto const part = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!part.empty()) {
        if (auto r = add_folder(part, out.certificates); !r) out.errors.push_back(r.error().message);
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }
  fs::path const bundle =
      sources.system_bundle.empty() ? fs::path(X509_get_default_cert_file()) : sources.system_bundle;
  // The bundle is parsed into a store of its own so that certificates can be filtered by date
  // before they reach the result.
  nats::RootStore all;
  if (auto r = all.add_pem_file(bundle); !r) {
    out.errors.push_back(r.error().message);
    return out;
  }
  for (auto const& cert : all.native()) {
    if (valid_now(cert.get())) out.certificates.add_der(der_of(cert.get()));
  }
  return out;
}

std::vector<std::string_view> TrustSources::default_web_roots() {
  auto const roots = embedded_web_roots();
  return {roots.begin(), roots.end()};
}

nats::RootStore load_web_roots(std::vector<std::string_view> const& pems) {
  nats::RootStore out;
  for (auto pem : pems) out.add_pem(pem);
  return out;
}

nats::RootStore build_trust_roots(TrustSources const& sources) {
  nats::RootStore store;
  std::set<std::string> seen;
  auto add_all = [&](nats::RootStore const& from) {
    for (auto const& cert : from.native()) {
      auto der = der_of(cert.get());
      // Identity is the whole DER encoding: insert reports false for a repeat, so a web root the
      // system already supplied is not added twice.
      if (der.empty() || !seen.insert(der).second) continue;
      store.add_der(der);
    }
  };

  auto system = load_system_roots(sources);
  if (system.certificates.size() > 0) {
    spdlog::info("[NATS_TLS] 加载系统证书: {} 张", system.certificates.size());
    add_all(system.certificates);
  } else {
    spdlog::warn("[NATS_TLS] 系统证书库未提供任何证书，将仅依赖内置 Web 根证书");
  }
  if (!system.errors.empty()) {
    spdlog::warn("[NATS_TLS] 加载系统证书时有错误: [{}]", fmt::join(system.errors, ", "));
  }
  auto const web = load_web_roots(sources.web_roots);
  add_all(web);
  // This counts the web roots parsed, including those add_all skipped as duplicates.
  spdlog::info("[NATS_TLS] 已添加内置 Web 根证书: {} 张", web.size());
  return store;
}

}  // namespace norvel::cloud
