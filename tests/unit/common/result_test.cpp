// Copies of a Result keep what they hold, whatever the value type can be built from.
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace norvel {
namespace {

struct Holder {
  Result<bool> kept;
};

boost::asio::awaitable<Result<bool>> return_member(Holder& h) { co_return h.kept; }

TEST(Result, CopiesFromLvaluesKeepErrorsAndValues) {
  Result<bool> error = fail("refused");
  Result<bool> no = false;

  Result<bool> copied_error(error);
  Result<bool> copied_no(no);
  ASSERT_FALSE(copied_error);
  EXPECT_EQ(copied_error.error().message, "refused");
  ASSERT_TRUE(copied_no);
  EXPECT_FALSE(*copied_no);

  // A coroutine returning a member copies it the same way.
  boost::asio::io_context io;
  Holder holder{fail("held")};
  auto from_coroutine = boost::asio::co_spawn(io, return_member(holder), boost::asio::use_future);
  io.run();
  auto got = from_coroutine.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "held");

  Result<nlohmann::json> json_error = fail("no json");
  Result<nlohmann::json> copied_json(json_error);
  ASSERT_FALSE(copied_json);
}

}  // namespace
}  // namespace norvel
