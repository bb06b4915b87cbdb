// Table-driven reader tests: each case is an input, then either the exact error text or a check
// of the record read.
#pragma once

#include "common/result.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace norvel::test {

template <class T>
struct ReadCase {
  ReadCase(char const* case_name, std::string text, char const* expected_error,
           std::function<void(T const&)> check_record = nullptr)
      : name(case_name), input(std::move(text)), error(expected_error), check(std::move(check_record)) {}

  char const* name;
  std::string input;
  char const* error;  // nullptr when the input reads
  std::function<void(T const&)> check;
};

template <class T, class Reader>
void run_read_cases(std::vector<ReadCase<T>> const& cases, Reader read) {
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Result<T> r = read(c.input);
    if (c.error) {
      ASSERT_FALSE(r) << "read unexpectedly";
      EXPECT_EQ(r.error().message, c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      if (c.check) c.check(*r);
    }
  }
}

}  // namespace norvel::test
