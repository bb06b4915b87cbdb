// The roots the connection trusts: the environment's override of the system store, the system
// store itself, and the public web roots added to either.
#include "nats_client/trust_store.hpp"

#include "support/log_capture.hpp"
#include "support/nats/pki.hpp"
#include "support/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace norvel::cloud {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string read_all(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(fs::path const& p, std::string const& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class TrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.clear("SSL_CERT_FILE").clear("SSL_CERT_DIR");
    fs::create_directories(tmp.path() / "a");
    fs::create_directories(tmp.path() / "b");
    a = std::make_unique<test::nats::TestPki>(tmp.path() / "a");
    b = std::make_unique<test::nats::TestPki>(tmp.path() / "b");
  }
  test::TempFolder tmp;
  test::ScopedEnv env;
  std::unique_ptr<test::nats::TestPki> a, b;
};

TEST_F(TrustStoreTest, EnvironmentReplacesTheSystemStore) {
  TrustSources sources;
  sources.system_bundle = tmp.path() / "never-read.pem";

  env.set("SSL_CERT_FILE", a->ca_file().string());
  auto from_file = load_system_roots(sources);
  EXPECT_EQ(from_file.certificates.size(), 1u);
  EXPECT_TRUE(from_file.errors.empty());

  // Folders: every file that holds certificates counts, other files count for nothing.
  env.clear("SSL_CERT_FILE");
  write(tmp.path() / "dir1" / "b.pem", read_all(b->ca_file()));
  write(tmp.path() / "dir1" / "README", "not a certificate");
  write(tmp.path() / "dir2" / "a.crt", read_all(a->ca_file()));
  env.set("SSL_CERT_DIR", (tmp.path() / "dir1").string() + ":" + (tmp.path() / "missing").string() + ":" +
                              (tmp.path() / "dir2").string());
  auto from_dirs = load_system_roots(sources);
  EXPECT_EQ(from_dirs.certificates.size(), 2u);
  ASSERT_EQ(from_dirs.errors.size(), 1u);
  EXPECT_THAT(from_dirs.errors[0], HasSubstr("missing"));
}

TEST_F(TrustStoreTest, SystemStoreWhenTheEnvironmentSaysNothing) {
  TrustSources sources;
  sources.system_bundle = tmp.path() / "bundle.pem";
  write(sources.system_bundle, read_all(a->ca_file()) + "garbage\n" + read_all(b->ca_file()));
  auto roots = load_system_roots(sources);
  EXPECT_EQ(roots.certificates.size(), 2u);
  EXPECT_TRUE(roots.errors.empty());

  sources.system_bundle = tmp.path() / "absent.pem";
  auto none = load_system_roots(sources);
  EXPECT_EQ(none.certificates.size(), 0u);
  EXPECT_EQ(none.errors.size(), 1u);
}

TEST_F(TrustStoreTest, WebRootsAreAddedOnceAndLogged) {
  TrustSources sources;
  auto const pem_a = read_all(a->ca_file());
  auto const pem_b = read_all(b->ca_file());
  sources.web_roots = {pem_a, "not a certificate", pem_b};
  env.set("SSL_CERT_FILE", a->ca_file().string());
  {
    test::LogCapture log;
    auto const store = build_trust_roots(sources);
    EXPECT_EQ(store.size(), 2u) << "the CA in both sets is kept once";
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[NATS_TLS] 加载系统证书: 1 张",
                                                     "[NATS_TLS] 已添加内置 Web 根证书: 2 张"}));
  }
  write(tmp.path() / "empty.pem", "");
  env.set("SSL_CERT_FILE", (tmp.path() / "empty.pem").string());
  test::LogCapture log;
  auto const store = build_trust_roots(sources);
  EXPECT_EQ(store.size(), 2u);
  EXPECT_TRUE(log.contains("[NATS_TLS] 系统证书库未提供任何证书，将仅依赖内置 Web 根证书")) << log.joined();
}

TEST_F(TrustStoreTest, TheBuiltInWebRootsAreThePublicSetCompiledIn) {
  // The distribution's public list, read when the program was built: it does not depend on any
  // file now, and every element parses.
  auto const roots = TrustSources{}.web_roots;
  EXPECT_GT(roots.size(), 100u);
  EXPECT_EQ(load_web_roots(roots).size(), roots.size());
  // The test build adds its own root, which the connection tests issue server certificates under.
  auto const test_root = read_all(test::binary_dir() / "test_web_root" / "root.pem");
  ASSERT_FALSE(test_root.empty());
  EXPECT_NE(std::find_if(roots.begin(), roots.end(), [&](std::string_view pem) {
              return test_root.find(pem.substr(0, pem.size() - 1)) != std::string::npos;
            }), roots.end());
}

}  // namespace
}  // namespace norvel::cloud
