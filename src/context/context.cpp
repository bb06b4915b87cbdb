/*
 * Assembles the AppContext from the texts and bytes embedded in the program, and can run that work
 * on a thread with a chosen stack size. embedded_context_sources supplies views, build_context
 * parses and checks them, and generated_context joins the two. The inputs are checked before the
 * context is filled, so a failure returns an error and no partial context.
 */
#include "context/context.hpp"

#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>

#include "platform/process_info.hpp"

namespace norvel::context {

Result<AppContext> build_context(ContextSources const& sources, std::unique_ptr<PageProvider> assets) {
  auto config = parse_app_configuration(sources.app_config_json);
  if (!config) return config.error();
  auto version = parse_semver(config->version);
  if (!version) return version.error();
  auto authority = Authority::from_capabilities(sources.capabilities_json, sources.development_build);
  if (!authority) return authority.error();
  if (sources.default_icon_rgba.size() != 16 * 16 * 4) {
    return fail("default window icon: expected 1024 bytes, found {}", sources.default_icon_rgba.size());
  }
  if (!assets) return fail("no page provider");

  AppContext ctx;
  // Copies the product name, so it must run before config is moved from below.
  ctx.package_info = PackageInfo{config->product_name, *version, "you", "Pelmax Desktop Application",
                                 "norvel-desktop"};
  ctx.config = std::move(*config);
  ctx.default_window_icon.width = 16;
  ctx.default_window_icon.height = 16;
  // The sources are only views; the context gets its own copy of the pixels.
  ctx.default_window_icon.rgba.assign(sources.default_icon_rgba.begin(), sources.default_icon_rgba.end());
  ctx.authority = std::move(*authority);
  ctx.assets = std::move(assets);
  return ctx;
}

Result<AppContext> generated_context(std::unique_ptr<PageProvider> assets) {
  return build_context(embedded_context_sources(), std::move(assets));
}

Result<AppContext> build_on_context_thread(std::function<Result<AppContext>()> build) {
  std::optional<Result<AppContext>> result;
  auto started = platform::run_on_thread_with_stack("context-build", context_thread_stack_size, [&] {
    try {
      // Writes into the caller's frame, which relies on the thread being done before
      // run_on_thread_with_stack returns.
      result.emplace(build());
    } catch (std::bad_alloc const&) {
      // bad_alloc derives from std::exception, so its handler has to stand first.
      result.emplace(fail("out of memory while building the application context"));
    } catch (std::exception const& e) {
      // Reached, for instance, when value() in from_capabilities finds "local" present but not
      // boolean.
      result.emplace(fail("{}", e.what()));
    }
  });
  if (!started) return fail("unable to create thread with 8MiB stack");
  return std::move(*result);
}

}  // namespace norvel::context

namespace norvel::context {
namespace detail {
// A const object at namespace scope has internal linkage unless declared extern.
extern char const embedded_app_config[];
extern char const embedded_capabilities[];
extern unsigned char const embedded_default_icon[];
extern std::size_t const embedded_default_icon_size;
extern bool const embedded_development_build;
}  // namespace detail

ContextSources embedded_context_sources() {
  // The two texts are measured up to their terminating 0; the icon may contain zero bytes and
  // therefore carries its size.
  ContextSources sources{
      detail::embedded_app_config,
      detail::embedded_capabilities,
      std::string_view(reinterpret_cast<char const*>(detail::embedded_default_icon),
                       detail::embedded_default_icon_size),
      detail::embedded_development_build,
  };
#ifdef NORVEL_TEST_HOOKS
  // Test builds may swap the configuration document, so a test can start the real program with
  // a broken or mismatched configuration.
  if (char const* path = std::getenv("NORVEL_TEST_APP_CONFIG"); path && *path) {
    // Static because the returned view points into it; a later call overwrites it. A file that
    // cannot be opened leaves it empty, which then fails as invalid JSON.
    static std::string replacement;
    std::ifstream in(path, std::ios::binary);
    replacement.assign(std::istreambuf_iterator<char>(in), {});
    sources.app_config_json = replacement;
  }
#endif
  return sources;
}

}  // namespace norvel::context
