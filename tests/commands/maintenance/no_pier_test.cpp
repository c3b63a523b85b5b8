// A folder that holds no pier is not the ship's: for a ship that has been up, the empty mount point
// that a disk leaves when it is not mounted, or another folder put in the pier's place, answers
// "Pier not found at {}" for every restart and maintenance operation, before anything is stopped,
// started or written. A pier is a folder that holds `.urb`: no other folder is booted as an
// existing pier, measured or deleted.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>

#include "bridge/dispatcher.h"
#include "commands/maintenance/maintenance_fixtures.h"
#include "commands/maintenance/memory_op.h"
#include "commands/maintenance/memory_stop.h"
#include "commands/maintenance/scheduler.h"
#include "commands/maintenance/ship_stats.h"
#include "commands/ships/boot.h"
#include "commands/ships/boot_existing.h"
#include "commands/ships/ship_records.h"
#include "commands/ships/ship_stop.h"

namespace hollin::commands {
namespace {

HOLLIN_RECORD_CHANNEL_THREADS_ONLY();

using test::MaintenanceSandbox;

// Two places times eight operations give 16 rounds, each with a new sandbox, so that nothing one
// operation leaves behind can hide what the next one does.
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
        // The size and the access code make this the record of a ship that has been up. The block
        // ends before s.ship() is called, so the lock on the list is free again by then.
        auto ships = s.state->ships.lock();
        ships->front().pierSizeBytes = 4096;
        ships->front().accessCode = "lidlut-tabwed-pillex-ridrup";
      }
      const ShipInfo before = *s.ship();
      // The folder is removed and made anew, so the path exists but holds no .urb. A check for
      // mere existence would let every operation through.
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
          // A time of 1 lies far in the past, so the next tick finds the schedule due.
          due.nextRunAt = 1;
          s.state->schedules.lock()->push_back(due);
          (void)run_scheduler_tick(s.app);
          // The tick's result is not used, so the log line is the real check for this case. `r` is
          // then set by hand to fit the comparison that all cases share.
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
      // Stopping a ship and pausing before a boot both go through the clock, so an empty list
      // means that the refusal came before either.
      EXPECT_TRUE(s.clock.sleeps().empty()) << "something was stopped or waited for";
      EXPECT_TRUE(s.app->events_named("memory-op-done").empty());
      EXPECT_TRUE(s.state->busy_piers.lock()->empty());
      EXPECT_EQ(s.ship()->status, "stopped");
      EXPECT_EQ(s.ship()->pierSizeBytes, before.pierSizeBytes);
      EXPECT_EQ(s.ship()->accessCode, before.accessCode);
      if (place == Place::EmptyMountPoint) {
        // This overload throws if the folder is gone, so removing the mount point fails the test
        // as well.
        EXPECT_TRUE(std::filesystem::is_empty(s.pier)) << "something was made in the mount point";
      } else {
        EXPECT_EQ(test::read_text(s.pier + "/marker"), "another folder");
        EXPECT_FALSE(fs::exists(s.pier + "/.urb")) << "something of the ship's was made there";
      }
    }
  }
}

// Every path and file below `folder` with the text of each file, to tell that nothing was made,
// changed or removed there.
std::map<std::string, std::string> contents(const std::string& folder) {
  // Keys are paths relative to the folder, so two snapshots can be compared with ==. The folder of
  // a person's files, for example, gives "readme.txt" with "my notes", "photos" with "(folder)"
  // and "photos/cat.txt" with "a cat". Since folders have entries too, a new empty one shows as a
  // difference.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // With an error code, a failed open or step ends the loop instead of throwing.
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = std::filesystem::relative(it->path(), folder).string();
    out[rel] = it->is_regular_file() ? test::read_text(it->path().string()) : "(folder)";
  }
  // Keeps a folder that could not be listed from looking like an empty one.
  if (ec) out["(not listed)"] = ec.message();
  return out;
}

// Three places times six operations give 18 rounds. Which of them start with a record, and which
// error each expects, depends on both, so read `recorded`, `been_up` and `want` together.
TEST(NoPier, AFolderWithoutUrbIsNeverBootedMeasuredOrDeleted) {
  enum class Place { Empty, PersonsFiles, EmptyMountPoint };
  enum class Act { BootExisting, Delete, CardRefresh, RefreshAll, Stop, CometBoot };
  const std::vector<std::pair<const char*, Place>> places = {
      {"an empty folder", Place::Empty},
      {"a folder of a person's files", Place::PersonsFiles},
      {"the empty mount point of a ship that has been up", Place::EmptyMountPoint}};
  const std::vector<std::pair<const char*, Act>> acts = {
      {"boot existing", Act::BootExisting},
      {"delete", Act::Delete},
      {"the card's refresh", Act::CardRefresh},
      {"the refresh of every pier (start-up, every six hours)", Act::RefreshAll},
      {"the stop's measurement", Act::Stop},
      {"the comet boot's measurements", Act::CometBoot}};
  for (const auto& [where, place] : places) {
    for (const auto& [name, act] : acts) {
      SCOPED_TRACE(std::string(where) + ": " + name);
      MaintenanceSandbox s;
      // A runtime that ends at once and makes nothing; another beside the folder, for a boot of an
      // existing pier to find.
      test::install_fake_urbit(s.runtime, "out urbit 3.1\nexit 1\n");
      const std::string beside = s.dir.sub("urbit");
      // The file beside-ran is the trace of a start: it appears only if a boot picks up this
      // second program.
      test::install_fake_urbit(beside, "touch " + s.dir.sub("beside-ran") + "\nexit 1\n");
      ASSERT_TRUE(fs::remove_all(s.pier).ok());
      ASSERT_TRUE(fs::create_dir_all(s.pier).ok());
      if (place == Place::PersonsFiles) {
        test::write_text(s.pier + "/readme.txt", "my notes");
        test::write_text(s.pier + "/photos/cat.txt", "a cat");
      }
      // The card that a wrong pick used to leave, or a ship whose disk is not mounted.
      const bool recorded = place == Place::EmptyMountPoint || act != Act::BootExisting;
      const bool been_up = place == Place::EmptyMountPoint;
      // The comet boot makes its own record, so it gets one beforehand only when the ship has been
      // up. Every other recorded case gets one here.
      if (recorded && act != Act::CometBoot) s.add_ship();
      if (recorded && act == Act::CometBoot && been_up) s.add_ship();
      if (been_up) {
        // front() is valid because each been_up round has added a ship through one of the two
        // lines above.
        auto ships = s.state->ships.lock();
        ships->front().pierSizeBytes = 4096;
        ships->front().accessCode = "lidlut-tabwed-pillex-ridrup";
      }
      // A copy of the list, not a view of it, so it keeps the values from before the operation.
      const std::vector<ShipInfo> before = *s.state->ships.lock();
      // Taken after the person's files are written and before the operation, so any later
      // difference is the operation's doing.
      const auto kept = contents(s.pier);
      const std::string not_found = "Pier not found at " + s.pier;

      Status r = ok();
      std::string want = not_found;
      switch (act) {
        case Act::BootExisting: r = boot_existing(s.app, *s.state, s.pier, std::nullopt); break;
        case Act::Delete: r = delete_ship(*s.state, s.pier); break;
        case Act::CardRefresh: {
          bridge::Dispatcher d{s.app, s.state};
          std::promise<bridge::Answer> answer;
          ASSERT_TRUE(d.handle({"refresh_ship_size_command", {{"pierPath", s.pier}}, false},
                               [&](bridge::Answer a) { answer.set_value(std::move(a)); }));
          // Waits until the callback has delivered. The callback refers to `answer` on this stack
          // frame, so the block must not be left before then.
          EXPECT_EQ(answer.get_future().get(), bridge::Answer::error(not_found));
          r = Err(not_found);
          break;
        }
        // The sweep and the stop below succeed although the folder holds no pier. They pass over
        // its measurement, which the checks for size events and unchanged record sizes confirm.
        case Act::RefreshAll: r = refresh_all_sizes_now(s.app, *s.state); want = ""; break;
        case Act::Stop: r = stop_ship_main(s.pier, s.app, *s.state); want = ""; break;
        case Act::CometBoot:
          // The parent folder and the name zod together lead to s.pier, so the comet would be
          // booted right where the recorded ship belongs.
          r = boot_comet(s.app, *s.state, s.runtime, s.dir.path(), "zod", std::nullopt);
          if (been_up) {
            want = s.pier + " is the pier of zod, which is not there now. Remove zod from the list to boot a new "
                             "comet there.";
          } else {
            want = "";
            // The boot returns success while its runtime may still be running. Waiting for the
            // exit makes the record and folder checks below look at a finished run.
            EXPECT_TRUE(test::wait_for_count(*s.app, "ship-exited", 1)) << "the run did not end";
            // The version is taken from the script's one line of output, "urbit 3.1", even though
            // the script then exits with 1.
            EXPECT_EQ(s.ship()->runtimeVersion, "3.1");
            EXPECT_TRUE(never_up(*s.ship())) << "a run that made no pier is no evidence of one";
          }
          break;
      }
      // Success is mapped to the empty string, so one comparison covers both outcomes and prints
      // the error when they differ.
      EXPECT_EQ(r.ok() ? "" : r.error(), want);
      EXPECT_TRUE(s.app->events_named("ship-size-updated").empty()) << "a size of no pier";
      EXPECT_EQ(contents(s.pier), kept) << "something was made, changed or removed in the folder";
      EXPECT_FALSE(fs::exists(s.dir.sub("beside-ran"))) << "a runtime was started on the folder";
      auto after = *s.state->ships.lock();
      // `before` is empty in this case and the boot adds one record, so the pairwise comparison
      // below does not apply. The one record must have no size, as no pier was made to measure.
      if (act == Act::CometBoot && !been_up) {
        EXPECT_EQ(after.size(), 1u);
        if (!after.empty()) EXPECT_FALSE(after[0].pierSizeBytes.has_value());
        continue;
      }
      // The loop below indexes both lists with the same i, so unequal sizes must not reach it.
      // Using continue rather than a fatal assertion lets the remaining rounds run.
      if (after.size() != before.size()) {
        ADD_FAILURE() << "a record was made or dropped";
        continue;
      }
      for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].pierSizeBytes, before[i].pierSizeBytes) << "the record keeps its last size";
        // A refused operation must not turn a ship that was never up into one that was, nor the
        // other way round.
        EXPECT_EQ(never_up(after[i]), never_up(before[i]));
      }
      EXPECT_TRUE(s.state->running.lock()->empty()) << "a runtime was started";
      if (act == Act::Delete) {
        // Remove still takes the ship off the list, and leaves the folder as it is.
        EXPECT_TRUE(remove_ship(*s.state, s.pier).ok());
        EXPECT_FALSE(s.ship().has_value());
        // `kept` still dates from before the refused delete, so this covers the delete and the
        // remove together.
        EXPECT_EQ(contents(s.pier), kept);
      }
    }
  }
}

}  // namespace
}  // namespace hollin::commands
