/*
 * Makes short-lived P-256 certificates by running the openssl tool once per step and waiting for
 * it. Both constructors set dir_ and the CA first, because issue() needs them to sign the loopback
 * certificate that follows.
 */
#include "support/nats/pki.hpp"

#include "support/nats/process.hpp"

#include <fstream>
#include <stdexcept>
#include <vector>

namespace norvel::test::nats {
namespace {

// The log is truncated on each run, so after a failure it holds the errors of the command that
// failed.
void openssl(std::vector<std::string> const& args, std::filesystem::path const& log) {
  Child proc(find_program("openssl"), args, ChildStream::null(), ChildStream::null(), ChildStream::to_file(log));
  if (proc.wait() != 0) throw std::runtime_error("openssl " + args.front() + " failed; see " + log.string());
}

}  // namespace

TestPki::TestPki(std::filesystem::path dir) : dir_(std::move(dir)) {
  ca_ = {dir_ / "ca.pem", dir_ / "ca.key"};
  // -nodes leaves the key unencrypted, as nobody is there to type a passphrase.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
           ca_.key.string(), "-out", ca_.cert.string(), "-days", "2", "-subj", "/CN=Norvel Test CA"},
          dir_ / "openssl.log");
  loopback_ = issue("loopback", "DNS:localhost,IP:127.0.0.1");
}

TestPki::TestPki(std::filesystem::path dir, CertFiles ca) : dir_(std::move(dir)), ca_(std::move(ca)) {
  loopback_ = issue("loopback", "DNS:localhost,IP:127.0.0.1");
}

CertFiles TestPki::issue(std::string const& name, std::string const& san) const {
  CertFiles out{dir_ / (name + ".pem"), dir_ / (name + ".key")};
  auto const csr = dir_ / (name + ".csr");
  auto const ext = dir_ / (name + ".ext");
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it. The names go in at signing, since x509 -req does not copy extensions from
  // the request by default.
  std::ofstream(ext) << "subjectAltName=" << san << "\n";
  auto const log = dir_ / "openssl.log";
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", out.key.string(),
           "-out", csr.string(), "-subj", "/CN=" + name},
          log);
  openssl({"x509", "-req", "-in", csr.string(), "-CA", ca_.cert.string(), "-CAkey", ca_.key.string(),
           "-CAcreateserial", "-out", out.cert.string(), "-days", "2", "-extfile", ext.string()},
          log);
  return out;
}

}  // namespace norvel::test::nats
