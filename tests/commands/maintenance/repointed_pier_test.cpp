// A ship runs in the folder its runtime was started in. When its pier path leads to another pier
// later (a link re-pointed while it runs), nothing that goes through the folder acts for it: the
// stop ends only its own child, and every other way to the ship refuses.
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/channels/click_scry.h"
#include "commands/channels/click_stop.h"
#include "commands/channels/ship_code.h"
#include "commands/channels/ship_version.h"
#include "commands/maintenance/maintenance_fixtures.h"
#include "commands/maintenance/memory_op.h"
#include "commands/maintenance/runtime_update.h"
#include "commands/maintenance/scheduler.h"
#include "commands/ships/boot.h"
#include "commands/ships/ship_stop.h"
#include "platform/procs.h"

namespace hollin::commands {
namespace {

HOLLIN_RECORD_CHANNEL_THREADS_ONLY();

using test::MaintenanceSandbox;

// Two ships of the sandbox's runtime, each serving conn.sock: `cur`, a link to v/c, and N at v/n.
// click, when it runs, ends the runtime that holds the pier's lock.
struct RePointed {
  MaintenanceSandbox s{test::kClickStopsTheRuntime};
  std::string cur = s.dir.sub("cur");
  std::string own = s.dir.sub("v/c");
  std::string n = s.dir.sub("v/n");
  pid_t ours = 0;
  pid_t theirs = 0;

  bool start() {
    test::write_text(s.runtime + ".script", "lock\nconn-stop exit\nwait-stdin\n");
    s.piers = {own, n};
    if (!fs::create_dir_all(own).ok() || !fs::create_dir_all(n).ok()) return false;
    if (::symlink("v/c", cur.c_str()) != 0) return false;
    if (!boot_comet_internal(s.app, *s.state, s.runtime, s.dir.path(), "cur", std::nullopt).ok()) return false;
    if (!boot_comet_internal(s.app, *s.state, s.runtime, s.dir.sub("v"), "n", std::nullopt).ok()) return false;
    for (const auto& p : {own, n})
      if (!test::wait_until([&] { return fs::exists(p + "/.urb/conn.sock") && test::pier_holder(p); })) return false;
    ours = child_of(cur);
    theirs = child_of(n);
    // `ln -sfn v/n cur`
    const std::string next = s.dir.sub("cur.next");
    return ::symlink("v/n", next.c_str()) == 0 && ::rename(next.c_str(), cur.c_str()) == 0;
  }
  pid_t child_of(const std::string& pier) {
    auto running = s.state->running.lock();
    for (const auto& p : *running)
      if (p.pierPath == pier) return p.child.pid();
    return 0;
  }
};

TEST(RePointedPier, NothingGoesThroughTheFolderForTheShip) {
  const std::string kElsewhere = "The folder at ";  // + cur + " is no longer the one the ship runs in"
  enum class Act { Stop, Jam, Click, Restart, Pack, Meld, Roll, Chop, Update, Code, Recode, Version, Scry };
  struct Row { const char* name; Act act; };
  for (const Row& row : {Row{"stop", Act::Stop}, Row{"conn.c exit", Act::Jam}, Row{"click", Act::Click},
                         Row{"restart of a record without a pid", Act::Restart}, Row{"pack", Act::Pack},
                         Row{"meld", Act::Meld}, Row{"roll", Act::Roll}, Row{"chop", Act::Chop},
                         Row{"runtime update", Act::Update}, Row{"access code", Act::Code},
                         Row{"new access code", Act::Recode}, Row{"versions", Act::Version},
                         Row{"click scry", Act::Scry}}) {
    SCOPED_TRACE(row.name);
    RePointed t;
    ASSERT_TRUE(t.start());
    const std::string elsewhere = kElsewhere + t.cur + " is no longer the one the ship runs in";
    const ShipInfo n_before = *t.s.state->find_ship(t.n);

    Status r = ok();
    auto status_of = [](const auto& got) -> Status { return got.ok() ? ok() : Status(Err(got.error())); };
    switch (row.act) {
      case Act::Stop: r = stop_ship_main(t.cur, t.s.app, *t.s.state); break;
      case Act::Jam: r = ship_stop_jam(t.cur, *t.s.state); break;
      case Act::Click: r = stop_ship_click(t.cur, *t.s.app); break;
      case Act::Restart:
        t.s.state->ships.lock()->front().pid.reset();
        r = restart_ship(t.s.app, *t.s.state, t.cur, std::nullopt);
        break;
      case Act::Pack: r = run_memory_op("pack", t.cur, t.s.app, *t.s.state).status(); break;
      case Act::Meld: r = run_memory_op("meld", t.cur, t.s.app, *t.s.state).status(); break;
      case Act::Roll: r = run_memory_op("roll", t.cur, t.s.app, *t.s.state).status(); break;
      case Act::Chop: r = run_memory_op("chop", t.cur, t.s.app, *t.s.state).status(); break;
      case Act::Update: r = runtime_update(t.cur, t.s.app, *t.s.state); break;
      case Act::Code: r = status_of(conn_get_access_code(*t.s.state, t.cur)); break;
      case Act::Recode: r = status_of(recode(*t.s.state, t.cur)); break;
      case Act::Version: r = status_of(update_conn_version_state(t.cur, *t.s.state)); break;
      case Act::Scry: r = status_of(scry_access_code(*t.s.app, t.cur)); break;
    }

    // N is untouched: its runtime, its lock, its record; no request reached its conn.sock.
    EXPECT_TRUE(procs::is_live(static_cast<uint64_t>(t.theirs)));
    EXPECT_EQ(t.child_of(t.n), t.theirs);
    EXPECT_EQ(test::pier_holder(t.n), t.theirs);
    EXPECT_FALSE(fs::exists(t.n + "/.urb/last-request"));
    EXPECT_EQ(*t.s.state->find_ship(t.n), n_before);
    EXPECT_TRUE(t.s.runs().empty()) << "a maintenance run";

    if (row.act == Act::Stop || row.act == Act::Restart) {
      // Only our own child is ended; the restart then finds N's runtime in the folder.
      EXPECT_EQ(test::error_text(r), row.act == Act::Stop ? "<no error>" : "cur is already running");
      EXPECT_FALSE(procs::is_live(static_cast<uint64_t>(t.ours)));
      EXPECT_EQ(t.child_of(t.cur), 0);
      EXPECT_TRUE(test::wait_until([&] { return t.s.state->find_ship(t.cur)->status == "stopped"; }));
    } else {
      EXPECT_EQ(test::error_text(r), elsewhere);
      EXPECT_TRUE(procs::is_live(static_cast<uint64_t>(t.ours)));
      EXPECT_EQ(t.child_of(t.cur), t.ours);
      EXPECT_TRUE(t.s.app->events_named("memory-op-done").empty());
      EXPECT_TRUE(t.s.app->events_named("runtime-update-done").empty());
    }
    if (row.act == Act::Stop) {
      EXPECT_TRUE(t.s.logged("[hollin] " + elsewhere));
      EXPECT_FALSE(t.s.logged("[hollin] Sent shutdown using jam"));
    }
  }
}

// A new comet's folder is its own as soon as the runtime has made it and holds its lock there, long
// before the pier is live: a folder put at its path while it boots is another one, and maintenance
// refuses it.
TEST(RePointedPier, ABootingCometsFolderIsFixedOnceMade) {
  enum class Act { Pack, Chop, ScheduledChop };
  for (Act act : {Act::Pack, Act::Chop, Act::ScheduledChop}) {
    SCOPED_TRACE(static_cast<int>(act));
    MaintenanceSandbox s;
    // Makes its folder and takes its lock, then boots on and on: never live.
    test::install_fake_urbit(s.runtime, "mkpier\nlock\nwait-stdin\n");
    const std::string pier = s.dir.sub("v/c");
    s.piers = {pier};
    ASSERT_TRUE(boot_comet_internal(s.app, *s.state, s.runtime, s.dir.sub("v"), "c", std::nullopt).ok());
    auto fixed = [&] {
      auto running = s.state->running.lock();
      return running->size() == 1 && running->front().folder && running->front().folder->rest.empty();
    };
    ASSERT_TRUE(test::wait_until(fixed)) << "the made folder is not the run's";
    const pid_t child = s.state->running.lock()->front().child.pid();
    ASSERT_EQ(::rename(pier.c_str(), s.dir.sub("v/c-away").c_str()), 0);
    test::write_text(pier + "/marker", "another folder");
    const std::string elsewhere = runs_elsewhere_text(pier);

    Status r = ok();
    switch (act) {
      case Act::Pack: r = run_memory_op("pack", pier, s.app, *s.state).status(); break;
      case Act::Chop: r = run_memory_op("chop", pier, s.app, *s.state).status(); break;
      case Act::ScheduledChop: {
        MemorySchedule due = test::schedule_of(pier, "chop");
        due.nextRunAt = 1;
        s.state->schedules.lock()->push_back(due);
        r = run_scheduler_tick(s.app);
        EXPECT_TRUE(s.logged("[hollin] Failed to start scheduled chop: " + elsewhere));
        break;
      }
    }
    if (act != Act::ScheduledChop) {
      EXPECT_EQ(test::error_text(r), elsewhere);
    }
    EXPECT_TRUE(s.runs().empty()) << "a maintenance run";
    EXPECT_TRUE(s.app->events_named("memory-op-done").empty());
    EXPECT_EQ(test::read_text(pier + "/marker"), "another folder");
    EXPECT_FALSE(fs::exists(pier + "/.urb")) << "nothing of the ship's was made there";
    ASSERT_EQ(s.state->running.lock()->size(), 1u) << "no restart";
    EXPECT_EQ(s.state->running.lock()->front().child.pid(), child);
    EXPECT_TRUE(procs::is_live(static_cast<uint64_t>(child)));
  }
}

}  // namespace
}  // namespace hollin::commands
