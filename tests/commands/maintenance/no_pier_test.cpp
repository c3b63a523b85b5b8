// A folder that holds no pier is not the ship's: for a ship that has been up, the empty mount point
// that a disk leaves when it is not mounted, or another folder put in the pier's place, answers
// "Pier not found at {}" for every restart and maintenance operation, before anything is stopped,
// started or written.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/maintenance/maintenance_fixtures.h"
#include "commands/maintenance/memory_op.h"
#include "commands/maintenance/memory_stop.h"
#include "commands/maintenance/scheduler.h"
#include "commands/ships/boot.h"
#include "commands/ships/boot_existing.h"

namespace hollin::commands {
namespace {

HOLLIN_RECORD_CHANNEL_THREADS_ONLY();

using test::MaintenanceSandbox;

TEST(NoPier, AFolderWithoutItsPierAnswersPierNotFound) {
  enum class Place { EmptyMountPoint, FolderPutInPlace };
  enum class Act { Restart, MaintenanceRestart, Scheduled, Pack, Meld, Roll, Chop, BootExisting };
  const std::vector<std::pair<const char*, Act>> acts = {
      {"the card's restart", Act::Restart}, {"maintenance's restart", Act::MaintenanceRestart},
      {"a scheduled pack", Act::Scheduled}, {"pack", Act::Pack},
      {"meld", Act::Meld},                  {"roll", Act::Roll},
      {"chop", Act::Chop},                  {"boot existing", Act::BootExisting}};
  for (Place place : {Place::EmptyMountPoint, Place::FolderPutInPlace}) {
    for (const auto& [name, act] : acts) {
      SCOPED_TRACE(std::string(place == Place::EmptyMountPoint ? "empty mount point: " : "folder put in place: ") +
                   name);
      MaintenanceSandbox s;
      s.add_ship();
      {
        auto ships = s.state->ships.lock();
        ships->front().pierSizeBytes = 4096;
        ships->front().accessCode = "lidlut-tabwed-pillex-ridrup";
      }
      const ShipInfo before = *s.ship();
      ASSERT_TRUE(fs::remove_all(s.pier).ok());
      ASSERT_TRUE(fs::create_dir_all(s.pier).ok());
      if (place == Place::FolderPutInPlace) test::write_text(s.pier + "/marker", "another folder");
      const std::string not_found = "Pier not found at " + s.pier;

      Status r = ok();
      switch (act) {
        case Act::Restart: r = restart_ship(s.app, *s.state, s.pier, std::nullopt); break;
        case Act::MaintenanceRestart: r = restart_ship_after_maintenance(s.pier, s.app); break;
        case Act::Scheduled: {
          MemorySchedule due = test::schedule_of(s.pier, "pack");
          due.nextRunAt = 1;
          s.state->schedules.lock()->push_back(due);
          (void)run_scheduler_tick(s.app);
          EXPECT_TRUE(s.logged("[hollin] Failed to start scheduled pack: " + not_found));
          r = Err(not_found);
          break;
        }
        case Act::Pack: r = run_memory_op("pack", s.pier, s.app, *s.state).status(); break;
        case Act::Meld: r = run_memory_op("meld", s.pier, s.app, *s.state).status(); break;
        case Act::Roll: r = run_memory_op("roll", s.pier, s.app, *s.state).status(); break;
        case Act::Chop: r = run_memory_op("chop", s.pier, s.app, *s.state).status(); break;
        case Act::BootExisting: r = boot_existing(s.app, *s.state, s.pier, std::nullopt); break;
      }
      EXPECT_EQ(test::error_text(r), not_found);
      EXPECT_TRUE(s.runs().empty()) << "a maintenance run";
      EXPECT_TRUE(s.state->running.lock()->empty()) << "a runtime was started";
      EXPECT_TRUE(s.clock.sleeps().empty()) << "something was stopped or waited for";
      EXPECT_TRUE(s.app->events_named("memory-op-done").empty());
      EXPECT_TRUE(s.state->busy_piers.lock()->empty());
      EXPECT_EQ(s.ship()->status, "stopped");
      EXPECT_EQ(s.ship()->pierSizeBytes, before.pierSizeBytes);
      EXPECT_EQ(s.ship()->accessCode, before.accessCode);
      if (place == Place::EmptyMountPoint) {
        EXPECT_TRUE(std::filesystem::is_empty(s.pier)) << "something was made in the mount point";
      } else {
        EXPECT_EQ(test::read_text(s.pier + "/marker"), "another folder");
        EXPECT_FALSE(fs::exists(s.pier + "/.urb")) << "something of the ship's was made there";
      }
    }
  }
}

}  // namespace
}  // namespace hollin::commands
