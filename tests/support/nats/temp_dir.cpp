/*
 * Tries up to 100 random names under the system's temporary directory and keeps the first folder
 * it creates itself.
 */
#include "support/nats/temp_dir.hpp"

#include <random>
#include <stdexcept>
#include <system_error>

namespace norvel::test::nats {

TempDir::TempDir(std::string const& prefix) {
  std::random_device rd;
  auto const base = std::filesystem::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    auto candidate = base / (prefix + "-" + std::to_string(rd()));
    std::error_code ec;
    // Also false when the name already exists, so another run's folder is never adopted.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace norvel::test::nats
