// AppError: the one error type the program's commands return to the web pages.
#pragma once

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace norvel {

class AppError {
 public:
  // Declared in the order the pages and logs know them.
  enum class Kind { Io, Json, Http, Nats, Config, NotLoggedIn, Window, Generic };

  // The three automatic conversions carry the underlying failure's own text.
  static AppError io(Error const& os_failure) { return {Kind::Io, os_failure.message}; }
  static AppError json(std::string reader_message) { return {Kind::Json, std::move(reader_message)}; }
  static AppError http(std::string client_message) { return {Kind::Http, std::move(client_message)}; }
  static AppError nats(std::string text) { return {Kind::Nats, std::move(text)}; }
  static AppError config(std::string text) { return {Kind::Config, std::move(text)}; }
  static AppError not_logged_in() { return {Kind::NotLoggedIn, {}}; }
  static AppError window(std::string text) { return {Kind::Window, std::move(text)}; }
  static AppError generic(std::string text) { return {Kind::Generic, std::move(text)}; }

  Kind kind() const { return kind_; }
  std::string const& detail() const { return detail_; }

  std::string message() const;
  std::string_view type_tag() const;
  // {"message": ..., "type": ...}; a free value, so its members come in name order.
  nlohmann::json payload() const;

 private:
  AppError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace norvel
