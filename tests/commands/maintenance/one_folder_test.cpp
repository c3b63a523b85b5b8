// A runtime started by hand on another way to the pier's folder (a bind mount of it): maintenance
// and the runtime update see it by the pier's lock file and the folder it names, and nothing runs
// or restarts a runtime beside it.
#include <gtest/gtest.h>

#include "commands/maintenance/maintenance_fixtures.h"
#include "commands/maintenance/memory_offline.h"
#include "commands/maintenance/memory_op.h"
#include "commands/maintenance/runtime_update.h"
#include "commands/ships/download.h"
#include "http_server.h"
#include "platform/procs.h"

namespace hollin::commands {
namespace {

using namespace std::chrono_literals;
using test::MaintenanceSandbox;

const char* kNotRunning =
    "[hollin] Warning: ship does not appear to be running. If it was previously hard-killed, the pier state may be "
    "dirty and roll/chop may fail with 'shenanigans!'. To recover: boot the ship, wait for it to fully start (pier "
    "live message), then stop it cleanly and retry.";

// The sandbox's pier bound at "<sandbox>/bound"; `start()` runs a runtime by hand on the mount, as
// `urbit <bound>`, which takes the pier's lock.
struct BoundPier {
  MaintenanceSandbox& s;
  std::string bound = s.dir.sub("bound");
  std::string hand = s.dir.sub("by-hand/urbit");
  std::optional<test::TestMount> mount;
  pid_t pid = 0;

  explicit BoundPier(MaintenanceSandbox& sandbox) : s(sandbox) {
    test::install_fake_urbit(hand, "lock\nhang\n");
    (void)fs::create_dir_all(bound);
    mount.emplace(test::TestMount::Kind::Bind, bound, s.pier);
  }
  ~BoundPier() {
    if (pid) test::end_started_by_hand(pid, hand);
  }
  bool start() {
    ::unlink((s.pier + "/.urb/lock").c_str());
    test::start_by_hand({hand, bound});
    if (!test::wait_until([&] { return test::pier_holder(s.pier).has_value(); })) return false;
    pid = *test::pier_holder(s.pier);
    return true;
  }
  bool gone() const { return test::wait_until([&] { return !procs::is_live(static_cast<uint64_t>(pid)); }, 5s); }
  std::vector<pid_t> runtimes() const { return procs::runtime_pids_of_pier(s.pier).value(); }
};

// pack, meld and the update stop it first (by the stop before maintenance, which sees it running),
// run, and restart the ship once it is gone; roll and chop cannot end it with the stop button flow
// (click fails and no pid is recorded), so they refuse and leave it be. Never two runtimes.
TEST(OneFolder, MaintenanceSeesARuntimeStartedByHandOnABindMount) {
  test::record_channel_threads_only();
  test::HttpServer server{test::Tls::On};  // the update's download fails, which is no failure of it
  DownloadSource src;
  src.url = server.url("/install/linux-x86_64/latest");
  src.ca_file = server.ca_file();
  src.stall_timeout = 2s;
  set_download_source(src);
  struct Row { std::string op; bool runs; };
  for (const Row& row : std::vector<Row>{{"pack", true}, {"meld", true}, {"update", true}, {"roll", false},
                                         {"chop", false}}) {
    SCOPED_TRACE(row.op);
    MaintenanceSandbox s;
    BoundPier b(s);
    if (!b.mount->ok()) GTEST_SKIP() << "cannot bind-mount here: " << b.mount->error();
    ASSERT_TRUE(b.start());
    s.add_ship();

    if (row.op == "update") {
      ASSERT_TRUE(runtime_update(s.pier, s.app, *s.state).ok());
      ASSERT_TRUE(s.app->wait_for_event("runtime-update-done", 60s));
      EXPECT_TRUE(s.app->events_named("runtime-update-done").front().json().at("success").get<bool>());
    } else {
      MemoryOpStart start = run_memory_op(row.op, s.pier, s.app, *s.state);
      if (row.runs) {
        ASSERT_TRUE(start.started()) << start.error;
        ASSERT_TRUE(s.app->wait_for_event("memory-op-done", 60s));
        auto done = s.app->events_named("memory-op-done").front().json();
        EXPECT_TRUE(done.at("success").get<bool>()) << done.dump();
      } else {
        EXPECT_EQ(start.error, "Could not stop ship before " + row.op + " using stop button flow: Ship at " + s.pier +
                                   " is still running after every stop attempt");
      }
    }
    EXPECT_FALSE(s.logged(kNotRunning));
    if (row.runs) {
      EXPECT_TRUE(b.gone()) << "the operation ran beside the runtime started by hand";
      ASSERT_EQ(s.state->running.lock()->size(), 1u) << "restarted";
      EXPECT_EQ(b.runtimes(), std::vector<pid_t>{s.state->running.lock()->front().child.pid()});
    } else {
      EXPECT_EQ(b.runtimes(), std::vector<pid_t>{b.pid});
      EXPECT_TRUE(s.state->running.lock()->empty());
      EXPECT_TRUE(s.runs().empty());
    }
  }
  set_download_source(default_download_source());
}

// After two failed rolls the emergency restart ends the pier's runtimes and boots the ship; a
// runtime that has started on the folder meanwhile (here by hand, on the bind mount, during the
// restart's pause) makes it refuse instead of opening the pier a second time.
TEST(OneFolder, TheEmergencyRestartNeverStartsASecondRuntime) {
  test::record_channel_threads_only();
  MaintenanceSandbox s;
  BoundPier b(s);
  if (!b.mount->ok()) GTEST_SKIP() << "cannot bind-mount here: " << b.mount->error();
  s.add_ship();
  s.ops("roll exit 1\n");
  bool started = false;
  test::SleepHook during_restart(s.clock, [&] {
    if (!started && s.clock.sleeps().back() == 2000ms) started = b.start();
  });
  Status r = run_maintenance_op_with_retries({"roll", s.runtime, "zod", s.dir.path(), s.pier}, s.app);
  ASSERT_TRUE(started);
  EXPECT_EQ(test::error_text(r), "roll failed twice and emergency restart encountered error: zod is already running");
  EXPECT_TRUE(s.logged("[hollin] Emergency restart failed: zod is already running"));
  EXPECT_EQ(b.runtimes(), std::vector<pid_t>{b.pid});
  EXPECT_TRUE(s.state->running.lock()->empty());
}

}  // namespace
}  // namespace hollin::commands
