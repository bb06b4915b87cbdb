// A test CA made at run time and trusted by this process's downloads, for HTTPS download servers
// on loopback.
#pragma once

#include "sim/downloads/download_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

#include <memory>

namespace norvel::test {

class TestTls {
 public:
  // Makes the CA and a certificate for 127.0.0.1 and localhost; sets SSL_CERT_FILE to the CA
  // while it lives.
  TestTls();
  ~TestTls();
  TestTls(TestTls const&) = delete;
  TestTls& operator=(TestTls const&) = delete;

  TlsFiles const& loopback() const { return loopback_; }
  std::unique_ptr<DownloadServer> https_server() const { return std::make_unique<DownloadServer>(loopback_); }

 private:
  TempFolder dir_;
  ScopedEnv env_;
  TlsFiles loopback_;
};

}  // namespace norvel::test
