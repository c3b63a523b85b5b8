#include "bridge/restart.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <future>

#include "commands/channels/channel_threads.h"
#include "commands/maintenance/memory_helpers.h"
#include "platform/fs.h"
#include "platform/procs.h"
#include "support/bridge_harness.h"

namespace hollin::bridge {
namespace {

TEST(StopRunningShips, EveryRunningShipIsStoppedProperlyBeforeTheRestart) {
  test::record_channel_threads_only();
  test::Bridge b;
  std::string urbit = b.dir.sub("bin/urbit");
  // Each runtime leaves by itself once the shutdown request reaches its conn.sock.
  test::install_fake_urbit(urbit, "mkpier\nlock\nconn-stop exit\nwait-stdin\n");
  std::vector<std::string> piers;
  std::vector<pid_t> pids;
  for (const char* name : {"zod", "nec"}) {
    Answer a = b.call("boot_comet", {{"binaryPath", urbit}, {"pierDir", b.dir.sub("ships")}, {"cometName", name}});
    ASSERT_TRUE(a.ok) << a.body;
    piers.push_back(b.dir.sub(std::string("ships/") + name));
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(piers.back() + "/.urb/conn.sock"); }));
    pids.push_back(static_cast<pid_t>(*b.state->find_ship(piers.back())->pid));
  }

  std::promise<std::vector<std::string>> done;
  stop_running_ships(b.d, *b.state, [&](std::vector<std::string> failures) { done.set_value(std::move(failures)); });
  auto answered = done.get_future();
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(answered.get().empty());

  EXPECT_TRUE(b.state->running.lock()->empty());
  for (size_t i = 0; i < piers.size(); ++i) {
    EXPECT_EQ(b.state->find_ship(piers[i])->status, "stopped");
    // Asked to leave and reaped: neither killed by the new image nor left as a zombie.
    EXPECT_TRUE(fs::exists(piers[i] + "/.urb/last-request")) << "the shutdown request was sent";
    errno = 0;
    EXPECT_EQ(::kill(pids[i], 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
  EXPECT_TRUE(test::wait_for_count(*b.app, "ship-exited", 2));  // the readers saw the ends
  for (const auto& l : b.app->log_lines()) EXPECT_EQ(l.find("Force-killed"), std::string::npos) << l;

  // Nothing running: done at once.
  bool called = false;
  stop_running_ships(b.d, *b.state, [&](std::vector<std::string> failures) {
    called = failures.empty();
  });
  EXPECT_TRUE(called);
}

TEST(RestartDuringMaintenance, IsRefusedAndNothingIsReplaced) {
  // A maintenance run or a runtime update holds a pier: its child would be left to the new image
  // and its result lost. The restart says why and does not happen; once the job is over it does.
  test::TempDir dir;
  ShipState state(dir.sub("data"));
  size_t replaced = 0;
  auto replace = [&] {
    ++replaced;
    return std::string("restart failed: no such image");
  };
  for (const char* pier : {"/s/zod", "/s/nec"}) ASSERT_TRUE(commands::begin_active_memory_op(state, pier).ok());

  auto early = refuse_restart_while_maintenance(state);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), "Maintenance already running for /s/nec");
  auto last = replace_unless_maintenance(state, replace);
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error(), "Maintenance already running for /s/nec");
  EXPECT_EQ(replaced, 0u);

  commands::finish_active_memory_op(state, "/s/nec");
  EXPECT_EQ(refuse_restart_while_maintenance(state).error(), "Maintenance already running for /s/zod");
  commands::finish_active_memory_op(state, "/s/zod");
  EXPECT_TRUE(refuse_restart_while_maintenance(state).ok());
  auto done = replace_unless_maintenance(state, replace);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "restart failed: no such image");
  EXPECT_EQ(replaced, 1u);
}

}  // namespace
}  // namespace hollin::bridge
