// The roots the NATS connection trusts: the system's trusted roots plus a set of public web roots.
#pragma once

#include "nats/tls.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace norvel::cloud {

struct TrustSources {
  // The system store used when neither SSL_CERT_FILE nor SSL_CERT_DIR is set; empty means
  // OpenSSL's default certificate file.
  std::filesystem::path system_bundle;
  // The public web roots added to whatever the system gives: one PEM file per root. The
  // program ships no list of its own, so this is the distribution's copy of the public list.
  std::filesystem::path web_roots_dir = "/usr/share/ca-certificates/mozilla";
};

struct SystemRoots {
  nats::RootStore certificates;
  std::vector<std::string> errors;
};

// SSL_CERT_FILE (a file) and SSL_CERT_DIR (folders separated by ':') take the place of the
// system store when set; from the system store only certificates valid now are taken. A file
// or folder that cannot be read becomes an entry of `errors`.
SystemRoots load_system_roots(TrustSources const& sources);

// Every certificate of the files in the folder; an unreadable folder gives none.
nats::RootStore load_web_roots(std::filesystem::path const& folder);

// The system roots, then the web roots, each certificate once; logs what was loaded.
nats::RootStore build_trust_roots(TrustSources const& sources);

}  // namespace norvel::cloud
