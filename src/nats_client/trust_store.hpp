// The roots the NATS connection trusts: the system's trusted roots plus a set of public web roots.
#pragma once

#include "nats/tls.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::cloud {

struct TrustSources {
  // The system store used when neither SSL_CERT_FILE nor SSL_CERT_DIR is set; empty means
  // OpenSSL's default certificate file.
  std::filesystem::path system_bundle;
  // The public web roots added to whatever the system gives, one PEM text each: by default the
  // set compiled into the program, which holds when the system store is missing or emptied.
  std::vector<std::string_view> web_roots = default_web_roots();

  static std::vector<std::string_view> default_web_roots();
};

struct SystemRoots {
  nats::RootStore certificates;
  std::vector<std::string> errors;
};

// SSL_CERT_FILE (a file) and SSL_CERT_DIR (folders separated by ':') take the place of the
// system store when set; from the system store only certificates valid now are taken. A file
// or folder that cannot be read becomes an entry of `errors`.
SystemRoots load_system_roots(TrustSources const& sources);

// Every certificate of the texts; blocks that do not parse are skipped.
nats::RootStore load_web_roots(std::vector<std::string_view> const& pems);

// The system roots, then the web roots, each certificate once; logs what was loaded.
nats::RootStore build_trust_roots(TrustSources const& sources);

}  // namespace norvel::cloud
