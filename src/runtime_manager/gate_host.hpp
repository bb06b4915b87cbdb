// What the runtime set-up needs of the desktop shell, so the shell can wire it and tests fake it.
#pragma once

#include "common/json_writer.hpp"
#include "common/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime_manager/setup_state.hpp"

#include <string>
#include <string_view>

namespace norvel::runtimes {

struct SetupWindowOptions {
  std::string label;
  std::string url;  // a local page of the shell's page table, with its query
  std::string title;
  double width = 0;  // logical pixels
  double height = 0;
  bool resizable = true;
  bool decorations = true;
  bool center = false;
};

// Shared by the gate and its background task; every call may come from any thread.
class GateHost {
 public:
  virtual ~GateHost() = default;

  // The asynchronous runtime that runs the installation; its blocking pool does the unpacking.
  virtual runtime::Runtime& runtime() = 0;
  // To every page of the application.
  virtual Result<void> emit(std::string_view event, common::OrderedJson const& payload) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual Result<void> show_window(std::string_view label) = 0;
  virtual Result<void> focus_window(std::string_view label) = 0;
  virtual Result<void> close_window(std::string_view label) = 0;
  virtual Result<void> create_window(SetupWindowOptions const& options) = 0;
  // The set-up's rows and run, one for the application, shared by every run and page.
  virtual SetupState& setup_state() = 0;
  // "zh-CN" or "en-US": the language of the set-up page and of the texts its rows show.
  virtual std::string locale() = 0;
};

}  // namespace norvel::runtimes
