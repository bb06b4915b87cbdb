/*
 * Draws 22 characters evenly from 62 digits and letters, using one process-wide generator, seeded
 * once, that a mutex guards because every draw changes its state.
 */
#include "nats/detail/nuid.hpp"

#include <mutex>
#include <random>

namespace norvel::nats::detail {

std::string new_nuid() {
  static constexpr char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  static std::mutex mutex;
  static std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 61);
  std::string out(22, '0');
  std::lock_guard lock(mutex);
  for (auto& c : out) c = digits[pick(gen)];
  return out;
}

}  // namespace norvel::nats::detail
