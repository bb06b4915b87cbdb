#include "common/app_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace norvel {
namespace {

struct Case {
  AppError error;
  char const* page_text;
};

TEST(AppError, EveryKindReachesThePageAsMessageThenType) {
  Case const cases[] = {
      {AppError::io(os_error(ENOENT)), R"x({"message":"IO 错误: No such file or directory (os error 2)","type":"io"})x"},
      {AppError::json("missing field `mcps` at line 1 column 2"),
       R"x({"message":"JSON 解析错误: missing field `mcps` at line 1 column 2","type":"json"})x"},
      {AppError::http("connection refused"), R"x({"message":"HTTP 请求错误: connection refused","type":"http"})x"},
      {AppError::nats("timeout"), R"x({"message":"NATS 连接错误: timeout","type":"nats"})x"},
      {AppError::config("无法确定配置目录"), R"x({"message":"配置错误: 无法确定配置目录","type":"config"})x"},
      {AppError::not_logged_in(), R"x({"message":"用户未登录","type":"not_logged_in"})x"},
      {AppError::window("main 不存在"), R"x({"message":"窗口操作错误: main 不存在","type":"window"})x"},
      {AppError::generic(""), R"x({"message":"操作失败: ","type":"generic"})x"},
  };
  for (auto const& c : cases) EXPECT_EQ(c.error.payload().dump(), c.page_text);
}

}  // namespace
}  // namespace norvel
