// The program's wiring of the updater from its build settings and application context.
#include "updater/updater.hpp"

#include "updater/build_settings.hpp"
#include "updater/minisign.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

namespace norvel::updater {
namespace {

class WiringTest : public test::UpdaterFixture {};

TEST_F(WiringTest, TheBuildSettingsAgreeWithTheApplicationContext) {
  auto parsed = context::parse_app_configuration(context::embedded_context_sources().app_config_json);
  ASSERT_TRUE(parsed) << parsed.error().message;
  context::AppContext ctx;
  ctx.config = *parsed;

  auto wired = make_updater_app(host_, ctx);
  EXPECT_EQ(wired.updater_endpoint, build::updater_endpoint);
  ASSERT_EQ(ctx.config.updater.endpoints.size(), 1u);
  EXPECT_EQ(manifest_url(wired.updater_endpoint), ctx.config.updater.endpoints[0])
      << "config/updater.json and config/app.json name different update servers";
  ASSERT_TRUE(wired.self_updater);
  EXPECT_EQ(wired.self_updater->current_version, ctx.config.version);
  EXPECT_EQ(wired.self_updater->platform, "linux-x86_64");
  EXPECT_EQ(wired.user_agent, ctx.config.windows.at(0).user_agent);
  EXPECT_EQ(wired.state, &updater_state());
  auto key = parse_public_key(wired.self_updater->pubkey);
  EXPECT_TRUE(key) << key.error().message;
  auto builder = updater_builder(wired);
  ASSERT_TRUE(builder);
  EXPECT_TRUE(builder->build());

  ASSERT_TRUE(wired.self_updater->after_install);
  wired.self_updater->after_install();
  EXPECT_EQ(host_->restarts(), 1);
}

}  // namespace
}  // namespace norvel::updater
