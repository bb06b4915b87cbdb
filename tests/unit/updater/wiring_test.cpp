// The program's wiring of the updater from its build settings and application context.
#include "updater/updater.hpp"

#include "updater/build_settings.hpp"
#include "updater/minisign.hpp"
#include "updater/start_watch.hpp"
#include "updater/trigger.hpp"

#include "support/scoped_env.hpp"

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

// The first start of a new version is watched by the old one, which rolls it back unless told it
// is healthy; the report waits until the main window's page has run for ten seconds on end.
TEST_F(WiringTest, AWatchedStartIsReportedHealthyOnlyOnceItsMainPageHasRunTenSeconds) {
  using namespace std::chrono_literals;
  auto const file = temp_.path() / "healthy";
  test::ScopedEnv env;
  env.set(health_file_env, file.string());

  init_updater(app());
  EXPECT_FALSE(std::filesystem::exists(file)) << "getting through the set-up hook is no healthy start";
  auto const tasks = rt_.unfinished_tasks();
  EXPECT_NE(std::find(tasks.begin(), tasks.end(), "healthy start report"), tasks.end());
  rt_.shutdown();
  env.set(health_file_env, file.string());

  runtime::Runtime rt;
  std::atomic<bool> loaded{false};
  auto report = runtime::spawn(rt, "report",
                               report_healthy_when_settled(clock_, [&] { return loaded.load(); }, {10s, 500ms}));
  // Each poll lets half a second pass and waits until the report has looked again.
  auto polls = [&](int n) {
    for (int i = 0; i < n; ++i) {
      clock_.advance(500ms);
      ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s)) << i;
    }
  };
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
  polls(40);
  loaded = true;
  polls(20);
  EXPECT_FALSE(std::filesystem::exists(file)) << "9.5 s with the page up";
  loaded = false;  // the page went away: the count starts again
  polls(1);
  loaded = true;
  polls(20);
  EXPECT_FALSE(std::filesystem::exists(file));
  clock_.advance(500ms);
  ASSERT_TRUE(report.wait());
  EXPECT_EQ(test::read_text_file(file), "ok\n");
  EXPECT_FALSE(start_is_watched()) << "programs it starts are no watched start";
}

}  // namespace
}  // namespace norvel::updater
