// The process's own session manager, as the built-in tool dispatch uses it.
#include "ht_integration/terminal_tools.hpp"
#include "runtime/block_on.hpp"
#include "unit/terminal/support/manager_fixture.hpp"

#include <gtest/gtest.h>

namespace norvel::terminal {
namespace {

TEST(GlobalManager, IsMadeOnceOnFirstUseAndServesTheToolBodies) {
  test::TempFolder dir;
  auto const scripts = dir.path() / "tmp";
  std::filesystem::create_directories(scripts);
  test::write_file(scripts / "ht_cmd_stale.sh", "old");
  // Backdated by 25 hours before the manager exists, so that the clean-up expected after first use
  // finds an old script.
  std::filesystem::last_write_time(scripts / "ht_cmd_stale.sh",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(25));

  runtime::Runtime::Options o;
  o.worker_threads = 2;
  runtime::Runtime rt(o);
  ManagerOptions options;
  // The options keep a bare pointer, so the runtime has to be alive while the manager works with
  // it.
  options.runtime = &rt;
  options.neighbours = test::test_neighbours(dir.path());
  // Must come before the first global() call; the same call is refused afterwards.
  ASSERT_TRUE(SessionManager::install_global_options(options));

  auto first = SessionManager::global();
  EXPECT_EQ(SessionManager::global(), first);
  EXPECT_FALSE(SessionManager::install_global_options(options)) << "too late once the manager exists";
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "ht_outputs"));
  // Polled, since the removal need not be finished when global() returns.
  EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(scripts / "ht_cmd_stale.sh"); }));

  // The tool body is handed no manager, so the command has to reach one by way of the process-wide
  // instance.
  auto reply = ht_execute_command_execute({{"command", "echo from-the-global-manager"}});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_TRUE(reply->find("\n退出码: 0\n") != std::string::npos) << *reply;
  EXPECT_TRUE(reply->find("from-the-global-manager") != std::string::npos);
  (void)wait_for_session_threads(std::chrono::seconds(20));
  // Comes last, after the session threads have been given up to 20 seconds to end.
  rt.shutdown();
}

}  // namespace
}  // namespace norvel::terminal
