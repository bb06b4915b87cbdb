/*
 * Turns an AppError into the forms a page can use: a readable message prefixed by kind, a fixed
 * tag, and a JSON object that joins the two.
 */
#include "common/app_error.hpp"

namespace norvel {

std::string AppError::message() const {
  switch (kind_) {
    case Kind::Io: return "IO 错误: " + detail_;
    case Kind::Json: return "JSON 解析错误: " + detail_;
    case Kind::Http: return "HTTP 请求错误: " + detail_;
    case Kind::Nats: return "NATS 连接错误: " + detail_;
    case Kind::Config: return "配置错误: " + detail_;
    // not_logged_in() stores an empty detail, so there is nothing to append.
    case Kind::NotLoggedIn: return "用户未登录";
    case Kind::Window: return "窗口操作错误: " + detail_;
    case Kind::Generic: return "操作失败: " + detail_;
  }
  // Reached only when kind_ holds no declared enumerator. Leaving out a default case lets
  // compilers warn when a new Kind is not handled.
  return detail_;
}

std::string_view AppError::type_tag() const {
  switch (kind_) {
    case Kind::Io: return "io";
    case Kind::Json: return "json";
    case Kind::Http: return "http";
    case Kind::Nats: return "nats";
    case Kind::Config: return "config";
    case Kind::NotLoggedIn: return "not_logged_in";
    case Kind::Window: return "window";
    case Kind::Generic: return "generic";
  }
  return "generic";
}

nlohmann::json AppError::payload() const {
  return nlohmann::json{{"type", type_tag()}, {"message", message()}};
}

}  // namespace norvel
