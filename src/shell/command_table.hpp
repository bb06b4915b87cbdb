// The page commands: each name with its arguments, mode, error form and body.
#pragma once

#include "common/app_error.hpp"
#include "shell/command_args.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace norvel::shell {

enum class Mode { Sync, Async };
// How a failing body answers: not at all (it cannot fail), with a JSON string, or with the
// AppError object.
enum class ErrorForm { None, Text, AppError };

// What a body gives back: a success value, or the error value the page receives.
struct Outcome {
  bool ok = true;
  common::OrderedJson value;  // records keep their declared member order
  bool answer = true;  // false for a body that never answers (the process restarts)

  static Outcome success(common::OrderedJson v = nullptr) { return {true, std::move(v), true}; }
  static Outcome text_error(std::string message) { return {false, std::move(message), true}; }
  static Outcome app_error(AppError const& e) { return {false, e.payload(), true}; }
  static Outcome no_answer() { return {true, nullptr, false}; }
};

using SyncBody = std::function<Outcome(CallArgs const&)>;
using AsyncBody = std::function<boost::asio::awaitable<Outcome>(CallArgs)>;

struct CommandSpec {
  std::string_view name;
  Mode mode;
  ErrorForm error_form;
  std::optional<AppError::Kind> error_kind;  // fixed AppError kind of the row, if any
  bool frame;  // also run by the main page for the framed web application
  std::vector<ArgSpec> args;
  SyncBody sync_body;    // set for Mode::Sync
  AsyncBody async_body;  // set for Mode::Async
};

// Every command of the pages. A command whose subsystem is not built yet keeps its real
// arguments and answers its row's error form with "功能尚未实现: {command}".
std::vector<CommandSpec> command_table();

// The honest answer of a command whose body is not built yet, in the row's error form.
Outcome not_implemented(CommandSpec const& spec);

}  // namespace norvel::shell
