/*
 * Checks how the application context is built from the embedded configuration, icon and pages. One
 * test pins the values of the generated context, and another damages the sources piece by piece
 * and expects build_context to refuse them. The rest cover the strict version parser used for such
 * configurations and the helper that builds a context on a thread of its own, handing back its
 * result or failure.
 */
#include "context/context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <pthread.h>

#include <thread>

namespace norvel::context {
namespace {

using ::testing::HasSubstr;

// Building a context takes ownership of the provider, so each build needs a fresh one.
std::unique_ptr<PageProvider> pages() { return std::make_unique<EmbeddedPages>(embedded_pages_table); }

TEST(GeneratedContext, CarriesTheBuildIdentityWindowAndPluginSettings) {
  auto ctx = generated_context(pages());
  ASSERT_TRUE(ctx) << ctx.error().message;
  EXPECT_EQ(ctx->config.identifier, "com.pelmax.desktop.cn");
  EXPECT_EQ(ctx->package_info.name, "Pelmax Desktop CN");
  EXPECT_EQ(ctx->package_info.package_name, "norvel-desktop");
  EXPECT_EQ(ctx->package_info.description, "Pelmax Desktop Application");
  EXPECT_EQ(ctx->package_info.version, (SemVer{1, 0, 5501, "", ""}));
  // The parsed version must print back as exactly the text in the configuration.
  EXPECT_EQ(ctx->package_info.version.to_string(), ctx->config.version);

  ASSERT_EQ(ctx->config.windows.size(), 1u);
  auto const& main = ctx->config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "/");
  EXPECT_EQ(main.title, "PelMax");
  EXPECT_EQ(main.width, 1400);
  EXPECT_EQ(main.height, 900);
  EXPECT_EQ(main.min_width, 800);
  EXPECT_EQ(main.min_height, 600);
  EXPECT_TRUE(main.center);
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.decorations);
  // Length and ending together pin the user agent without spelling it out.
  EXPECT_EQ(main.user_agent.size(), 129u);
  EXPECT_THAT(main.user_agent, ::testing::EndsWith(" NorvelDesktop/1.0"));

  EXPECT_EQ(ctx->config.deep_link.schemes, std::vector<std::string>{"pelmax-desktop-cn"});
  ASSERT_EQ(ctx->config.updater.endpoints.size(), 1u);
  EXPECT_THAT(ctx->config.updater.endpoints[0], ::testing::EndsWith("/updates/win-x86_64/latest.json"));
  EXPECT_EQ(ctx->config.updater.install_mode, "passive");

  // The updater key is base64 of a two-line minisign public key.
  auto const& key = ctx->config.updater.pubkey;
  // Base64 turns four characters into three bytes, so 152 characters give at most 114 and the
  // buffer of 152 is large enough.
  ASSERT_EQ(key.size(), 152u);
  std::string decoded(key.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<unsigned char const*>(key.data()), static_cast<int>(key.size()));
  ASSERT_GT(n, 0);
  // Only the start is compared, because the buffer is longer than the decoded text and ends in
  // zero bytes.
  EXPECT_THAT(decoded, ::testing::StartsWith("untrusted comment: minisign public key "));

  EXPECT_EQ(ctx->default_window_icon.width, 16u);
  // Four bytes a pixel and 16 pixels a row make 64 bytes a row, so 1024 bytes are 16 rows.
  EXPECT_EQ(ctx->default_window_icon.rgba.size(), 1024u);
  EXPECT_TRUE(ctx->assets->contains("/index.html"));
}

TEST(GeneratedContext, RefusesConfigurationsThatCannotBeTrusted) {
  auto base = nlohmann::json::parse(embedded_context_sources().app_config_json);
  // The shipped configuration is valid, so a refusal below comes from the one edit made to it.
  struct Case {
    char const* what;
    std::function<void(nlohmann::json&)> edit;
    char const* message;
  };
  std::vector<Case> cases = {
      {"two-part version", [](auto& j) { j["version"] = "1.0"; }, "expected major.minor.patch"},
      {"leading zero", [](auto& j) { j["version"] = "1.00.5501"; }, "leading zeros"},
      {"empty pre-release", [](auto& j) { j["version"] = "1.0.5501-"; }, "bad pre-release"},
      {"dev server not a URL", [](auto& j) { j["build"]["devUrl"] = "localhost 4173"; }, "is not a URL"},
      {"no identifier", [](auto& j) { j.erase("identifier"); }, "missing `identifier`"},
      {"label twice",
       [](auto& j) { j["app"]["windows"].push_back(j["app"]["windows"][0]); }, "appears twice"},
      {"wrong type", [](auto& j) { j["app"]["windows"][0]["visible"] = "no"; }, "must be a boolean"},
  };
  for (auto const& c : cases) {
    // Edit a copy, or the defects would pile up from case to case.
    auto doc = base;
    c.edit(doc);
    auto text = doc.dump();
    auto sources = embedded_context_sources();
    sources.app_config_json = text;
    auto ctx = build_context(sources, pages());
    ASSERT_FALSE(ctx) << c.what;
    // Only a fragment of the message is fixed, so the rest of its wording may change.
    EXPECT_THAT(ctx.error().message, HasSubstr(c.message)) << c.what;
  }
  auto sources = embedded_context_sources();
  // One byte short, the pixel data no longer matches the icon's size.
  sources.default_icon_rgba = sources.default_icon_rgba.substr(1);
  EXPECT_FALSE(build_context(sources, pages()));
}

TEST(SemVer, AcceptsOnlyStrictVersions) {
  struct Case {
    char const* text;
    bool valid;
  };
  // Hyphens may appear inside a pre-release, as in alpha-x, but a numeric part with a leading
  // zero, as in 01, is refused, and so is a plus sign with nothing after it.
  for (auto const& c : std::vector<Case>{{"1.0.5501", true},
                                         {"0.0.0", true},
                                         {"1.2.3-rc.1+build.7", true},
                                         {"1.2.3-alpha-x", true},
                                         {"1.2.3-01", false},
                                         {"1.2", false},
                                         {"1.2.3.4", false},
                                         {"1..3", false},
                                         {"v1.2.3", false},
                                         {"1.2.3+", false},
                                         {"1.2.x", false}}) {
    EXPECT_EQ(static_cast<bool>(parse_semver(c.text)), c.valid) << c.text;
  }
  auto v = parse_semver("1.2.3-rc.1+build.7");
  ASSERT_TRUE(v);
  // The leading - and + are separators and belong to neither part.
  EXPECT_EQ(*v, (SemVer{1, 2, 3, "rc.1", "build.7"}));
}

TEST(ContextThread, BuildsOnItsOwnNamedThreadWithAnEightMebibyteStack) {
  std::thread::id builder;
  std::size_t stack = 0;
  // Linux limits thread names to 16 bytes with the terminator; "context-build" needs 14.
  char name[16] = {};
  auto ctx = build_on_context_thread([&]() -> Result<AppContext> {
    // These facts can only be gathered from inside the callback, since it runs on the building
    // thread. The test looks at them after the helper has returned.
    builder = std::this_thread::get_id();
    pthread_attr_t attr;
    // Reads the attributes of the running thread, so the stack size is the real one. The call
    // fills attr with resources that the destroy below releases.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
    return generated_context(pages());
  });
  ASSERT_TRUE(ctx) << ctx.error().message;
  EXPECT_NE(builder, std::this_thread::get_id());
  EXPECT_GE(stack, context_thread_stack_size);
  EXPECT_STREQ(name, "context-build");
}

TEST(ContextThread, HandsBackAFailureOrAnEscapedException) {
  auto failed = build_on_context_thread([]() -> Result<AppContext> { return fail("broken pattern"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "broken pattern");
  // An exception must not escape the thread, which would end the process. It comes back as an
  // error whose message is the text of what().
  auto thrown = build_on_context_thread([]() -> Result<AppContext> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message, "boom");
}

}  // namespace
}  // namespace norvel::context
