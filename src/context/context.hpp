// The application context: everything the shell needs before it can build the application.
#pragma once

#include "common/result.hpp"
#include "context/app_config.hpp"
#include "context/capability.hpp"
#include "context/page_table.hpp"
#include "platform/shell_backend.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace norvel::context {

struct PackageInfo {
  std::string name;  // the product name
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  AppConfiguration config;
  PackageInfo package_info;
  platform::RgbaImage default_window_icon;
  Authority authority;
  std::unique_ptr<PageProvider> assets;
};

// The build-time inputs of the context, as the build embedded them from config/.
struct ContextSources {
  std::string_view app_config_json;
  std::string_view capabilities_json;
  std::string_view default_icon_rgba;  // 16 x 16, 8 bits per channel
  bool development_build = false;
};

ContextSources embedded_context_sources();

Result<AppContext> build_context(ContextSources const& sources, std::unique_ptr<PageProvider> assets);

// Builds the context from the embedded sources; `generated_context` in the start-up sequence.
Result<AppContext> generated_context(std::unique_ptr<PageProvider> assets);

inline constexpr std::size_t context_thread_stack_size = 8 * 1024 * 1024;

// Runs `build` on a new thread with an 8 MiB stack and waits for it. A thread that cannot be
// created answers "unable to create thread with 8MiB stack".
Result<AppContext> build_on_context_thread(std::function<Result<AppContext>()> build);

}  // namespace norvel::context
