#include "platform/kill_helpers.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/procs.h"
#include "support/test_support.h"

namespace hollin::procs {
namespace {

using std::chrono::milliseconds;

Child start(const std::vector<std::string>& argv) {
  auto c = spawn(argv, {Stdio::Pipe, Stdio::Null, Stdio::Null});
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
  return std::move(c.value());
}

bool alive(Child& c) { return !c.try_wait().value().has_value(); }

TEST(KillHelpers, PierMatchIsExactNotSubstring) {
  test::TempDir dir;
  FakeClock fake;
  ScopedClock use(fake);
  std::string zod = dir.sub("s/zod"), zod2 = dir.sub("s/zod2"), dotted = dir.sub("s/a.b+[c]");
  test::install_fake_urbit(dir.sub("bin/urbit"));
  test::install_fake_urbit(zod + "/.run");
  Child by_run = start({zod + "/.run", "-t"});
  Child by_arg = start({dir.sub("bin/urbit"), "-t", zod + "/"});
  Child other_pier = start({dir.sub("bin/urbit"), "-t", zod2});
  Child pattern_twin = start({dir.sub("bin/urbit"), "-t", dir.sub("s/aXb+[c]")});
  Child not_runtime = start({"/bin/sh", "-c", "sleep 30", "sh", zod});
  ASSERT_TRUE(test::wait_until([&] { return find_urbit_process_pids(zod).size() == 2; }));

  ASSERT_TRUE(kill_ships_by_pier_path(zod).ok());
  EXPECT_TRUE(test::wait_until([&] { return !alive(by_run) && !alive(by_arg); }));
  EXPECT_TRUE(alive(other_pier));
  EXPECT_TRUE(alive(not_runtime));

  ASSERT_TRUE(kill_ships_by_pier_path(dotted).ok());
  EXPECT_TRUE(alive(pattern_twin));
  EXPECT_EQ(fake.sleeps(), (std::vector<milliseconds>{milliseconds(800), milliseconds(800)}));
  for (Child* c : {&other_pier, &pattern_twin, &not_runtime}) {
    (void)c->kill();
    (void)c->wait();
  }
}

TEST(KillHelpers, KillByPid) {
  FakeClock fake;
  ScopedClock use(fake);
  Child c = start({"sleep", "30"});
  ASSERT_TRUE(kill_ship_by_pid(static_cast<uint64_t>(c.pid())).ok());
  EXPECT_EQ(c.wait()->signal, SIGKILL);
  // A process that is gone, and ids never to be signalled: success after the pause.
  for (uint64_t pid : {uint64_t(c.pid()), uint64_t(0), uint64_t(1), uint64_t(0xffffffff)})
    EXPECT_TRUE(kill_ship_by_pid(pid).ok());
  EXPECT_EQ(fake.sleeps().size(), 5u);
}

TEST(KillHelpers, ForceKillChild) {
  Child c = start({"sleep", "30"});
  ASSERT_TRUE(force_kill_child(c).ok());
  EXPECT_TRUE(c.reaped());
  auto again = force_kill_child(c);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Failed to kill child process: No such process (os error 3)");

  Child exited = start({"true"});
  ASSERT_TRUE(test::wait_until([&] { return procs::is_zombie(exited.pid()); }));
  EXPECT_TRUE(force_kill_child(exited).ok());  // exited but not reaped: succeeds and reaps
  EXPECT_TRUE(exited.reaped());
}

TEST(ProcessMatch, Cmdlines) {
  struct Case { std::vector<std::string> argv; bool want; };
  const std::vector<Case> cases = {
      {{"/s/zod/.run", "-t"}, true},
      {{"urbit", "-c", "/s/zod", "-t"}, true},
      {{"/opt/urbit-v3.1", "/s/zod/"}, true},
      {{"vere-v2", "/s/zod"}, true},
      {{"urbit", "/s/zod2"}, false},
      {{"urbit", "/s/zod/x"}, false},
      {{"sleep", "/s/zod"}, false},
      {{"/s/zod2/.run"}, false},
      {{"myurbit", "/s/zod"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(procs::is_runtime_cmdline(c.argv, "/s/zod"), c.want) << c.argv[0];
}

}  // namespace
}  // namespace hollin::procs
