/*
 * Checks how a pier's size on disk is measured, stored in its ship record, written to the registry
 * and announced as a "ship-size-updated" event. The tests build real folders in a temporary
 * directory, push records straight into the shared ShipState, call a refresh function, then
 * compare records, events and saved text. A record has to be pushed before the refresh, since a
 * path without one is refused. The last test drives the periodic thread on a fake clock.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "commands/maintenance/ship_stats.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "support/test_support.h"

namespace hollin {
namespace {

using commands::refresh_all_sizes_now;
using commands::refresh_ship_size;
using test::RecordingApp;
using test::TempDir;
using test::write_text;

// Leaves `pierSizeBytes` unset, so a later has_value() tells whether a refresh wrote to the
// record. The name is the same for all records; only the path tells them apart.
ShipInfo record(const std::string& pier) {
  ShipInfo s;
  s.name = "zod";
  s.pierPath = pier;
  s.status = "stopped";
  return s;
}

// Member order matters: `state` is built from `dir`, and `app` from `state`.
struct Fixture {
  TempDir dir;
  std::shared_ptr<ShipState> state = std::make_shared<ShipState>(dir.sub("data"));
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>(state);
  AppHandle handle() const { return app; }
};

TEST(ShipStats, SumsRegularFilesSkippingLinksAndSpecialFiles) {
  Fixture f;
  std::string pier = f.dir.sub("zod");
  write_text(pier + "/a", std::string(100, 'a'));
  write_text(pier + "/.urb/log/b", std::string(2000, 'b'));
  write_text(pier + "/.urb/c", "");
  // Lies outside the pier: 100 + 2000 + 0 gives 2100, and following either link below would add
  // 50000.
  write_text(f.dir.sub("outside/big"), std::string(50000, 'x'));
  ASSERT_EQ(::symlink(f.dir.sub("outside/big").c_str(), (pier + "/link-file").c_str()), 0);
  ASSERT_EQ(::symlink(f.dir.sub("outside").c_str(), (pier + "/link-dir").c_str()), 0);
  // Opening a FIFO to read blocks until a writer appears, so a walk that opened it would hang
  // here.
  ASSERT_EQ(::mkfifo((pier + "/.urb/fifo").c_str(), 0600), 0);
  f.state->ships.lock()->push_back(record(pier));
  f.state->ships.lock()->push_back(record(pier));  // only the first record of a pier is changed

  auto size = refresh_ship_size(f.handle(), *f.state, pier);
  ASSERT_TRUE(size.ok()) << size.error();
  EXPECT_EQ(*size, 2100u);
  EXPECT_EQ(f.state->ships.lock()->at(0).pierSizeBytes, 2100u);
  EXPECT_FALSE(f.state->ships.lock()->at(1).pierSizeBytes.has_value());
  auto evs = f.app->events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].name, "ship-size-updated");
  EXPECT_EQ(evs[0].payload, "{\"pierPath\":\"" + pier + "\",\"pierSizeBytes\":2100}");
  // The registry puts a space after the colon, while the event payload above has none.
  EXPECT_NE(test::read_text(f.state->registry_path()).find("\"pierSizeBytes\": 2100"), std::string::npos);

  // A pier path that is itself a link is measured through it.
  std::string via = f.dir.sub("via-link");
  ASSERT_EQ(::symlink(pier.c_str(), via.c_str()), 0);
  f.state->ships.lock()->push_back(record(via));
  EXPECT_EQ(refresh_ship_size(f.handle(), *f.state, via).value_or(0), 2100u);
}

TEST(ShipStats, EmptyPierStoresZero) {
  Fixture f;
  std::string pier = f.dir.sub("empty");
  // Without `.urb` the folder would be refused as no pier instead of being measured as zero bytes.
  ASSERT_TRUE(fs::create_dir_all(pier + "/.urb").ok());
  f.state->ships.lock()->push_back(record(pier));
  // The fallback is 99 because a fallback of 0 would make a failed refresh look like an empty
  // pier.
  ASSERT_EQ(refresh_ship_size(f.handle(), *f.state, pier).value_or(99), 0u);
  EXPECT_EQ(f.app->events_named("ship-size-updated").at(0).json()["pierSizeBytes"], 0);
}

TEST(ShipStats, FailuresStoreAndSendNothing) {
  Fixture f;
  std::string missing = f.dir.sub("missing");
  auto rec = record(missing);
  rec.pierSizeBytes = 77;
  f.state->ships.lock()->push_back(rec);
  std::string unregistered = f.dir.sub("other");
  // This folder has no `.urb` either, yet the error expected below is the missing record, so that
  // check comes first.
  write_text(unregistered + "/f", "abc");
  std::string locked = f.dir.sub("locked");
  write_text(locked + "/.urb/f", "abc");
  // With its mode set to 0 this folder can't be listed, so the walk fails partway, after the
  // `.urb` check has passed.
  write_text(locked + "/inner/f", "abc");
  ::chmod((locked + "/inner").c_str(), 0);
  f.state->ships.lock()->push_back(record(locked));
  // Folders that hold no `.urb`: a person's own, the empty mount point of a disk not mounted, a
  // plain file. Each record keeps its last size.
  std::string persons = f.dir.sub("persons");
  write_text(persons + "/readme.txt", "my notes");
  write_text(persons + "/photos/cat.txt", "a cat");
  std::string mount_point = f.dir.sub("mount-point");
  ASSERT_TRUE(fs::create_dir_all(mount_point).ok());
  std::string file = f.dir.sub("file");
  write_text(file, "12345");
  for (const auto& p : {persons, mount_point, file}) {
    auto r = record(p);
    r.pierSizeBytes = 88;
    f.state->ships.lock()->push_back(r);
  }

  struct Case {
    std::string pier;
    std::string error;
  };
  std::vector<Case> cases = {
      {missing, "Pier path does not exist: " + missing},
      {unregistered, "No ship found at " + unregistered},
      {persons, "Pier not found at " + persons},
      {mount_point, "Pier not found at " + mount_point},
      {file, "Pier not found at " + file},
  };
  // Root ignores mode bits and would measure the folder without error, so the case is only added
  // for other users.
  if (::geteuid() != 0) cases.push_back({locked, "Permission denied (os error 13)"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pier);
    auto r = refresh_ship_size(f.handle(), *f.state, c.pier);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  ::chmod((locked + "/inner").c_str(), 0700);
  EXPECT_TRUE(f.app->events().empty());
  EXPECT_EQ(f.state->ships.lock()->at(0).pierSizeBytes, 77u);
  EXPECT_FALSE(f.state->ships.lock()->at(1).pierSizeBytes.has_value());
  // Records 2 to 4 are the three folders without `.urb`, pushed after `missing` (0) and `locked`
  // (1).
  for (size_t i = 2; i < 5; ++i) EXPECT_EQ(f.state->ships.lock()->at(i).pierSizeBytes, 88u);
  EXPECT_FALSE(test::read_text(f.state->registry_path()).size()) << "nothing saved";
}

// Refreshes one tree twice under the same low limit, before and after its record exists. The
// second error proves that a walk fails here, so the different first error shows that none was
// tried.
TEST(ShipStats, APathNoShipUsesIsNotWalked) {
  Fixture f;
  // A tree deeper than the descriptors the process may still open: walking it fails.
  std::string deep = f.dir.sub("deep");
  std::string at = deep;
  for (int i = 0; i < 64; ++i) at += "/d";
  write_text(at + "/f", "abc");
  ASSERT_TRUE(fs::create_dir_all(deep + "/.urb").ok());
  // dup returns the lowest free descriptor number, which shows where new ones will start.
  int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // The limit is one above the highest number allowed: if 5 is the lowest free, it becomes 21 and
  // leaves 5 to 20, too few for 64 nested folders.
  rlimit low{static_cast<rlim_t>(lowest_free + 16), old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto unregistered = refresh_ship_size(f.handle(), *f.state, deep);
  f.state->ships.lock()->push_back(record(deep));
  auto registered = refresh_ship_size(f.handle(), *f.state, deep);
  // Restored before the results are checked, since a failed ASSERT returns at once and would leave
  // the low limit on the whole process.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  ASSERT_FALSE(unregistered.ok());
  EXPECT_EQ(unregistered.error(), "No ship found at " + deep);
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error(), "Too many open files (os error 24)") << "the walk would have failed";
  EXPECT_TRUE(f.app->events().empty());
}

TEST(ShipStats, RefreshAllGoesOnPastAMissingPierAndAFolderThatHoldsNone) {
  Fixture f;
  std::string gone = f.dir.sub("gone"), a = f.dir.sub("a"), none = f.dir.sub("none"), b = f.dir.sub("b");
  write_text(a + "/.urb/x", "1234");
  write_text(none + "/readme.txt", "my notes");
  write_text(b + "/.urb/y", "12");
  // The push order fixes the indexes used below: `none` is record 2 and `b` is record 3.
  for (auto& p : {a, gone, none, b}) f.state->ships.lock()->push_back(record(p));
  EXPECT_TRUE(refresh_all_sizes_now(f.handle(), *f.state).ok());
  auto evs = f.app->events_named("ship-size-updated");
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].json()["pierPath"], a);
  EXPECT_EQ(evs[1].json()["pierPath"], b);
  EXPECT_FALSE(f.state->ships.lock()->at(2).pierSizeBytes.has_value());
  EXPECT_EQ(f.state->ships.lock()->at(3).pierSizeBytes, 2u);
}

TEST(ShipStats, PeriodicThreadSleepsSixHoursThenRefreshesAndPrunes) {
  // The thread outlives the test, so its clock and handle are never destroyed.
  static auto* clock = new FakeClock();
  set_clock(clock);
  static auto* f = new Fixture;
  std::string pier = f->dir.sub("p");
  write_text(pier + "/.urb/x", "abc");
  f->state->ships.lock()->push_back(record(pier));
  test::StderrCapture err;
  // Shared pointers captured by value, because the parked thread keeps the callback after this
  // test's locals are gone.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto second = std::make_shared<std::promise<void>>();
  auto seen = std::make_shared<std::string>();
  commands::start_periodic_refresh_thread(f->handle(), [calls, second, seen](const std::string& dir) -> Status {
    *seen = dir;
    // The first call returns the error that gets logged; the second proves the loop went on after
    // it, then stops the thread so the counts below stay still.
    if (++*calls == 2) {
      second->set_value();
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // parks the thread for good
    }
    return Err("disk says no");
  });
  ASSERT_EQ(second->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto sleeps = clock->sleeps();
  ASSERT_GE(sleeps.size(), 2u);
  // 6 × 3600 × 1000 = 21,600,000 ms.
  EXPECT_EQ(sleeps[0], std::chrono::milliseconds(21'600'000));
  EXPECT_EQ(sleeps[1], std::chrono::milliseconds(21'600'000));
  EXPECT_EQ(*seen, f->state->app_data_dir());
  // One event per round: both refreshes ran before the second prune call parked the thread.
  EXPECT_EQ(f->app->events_named("ship-size-updated").size(), 2u);
  auto lines = err.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "[hollin] Failed periodic ship log pruning: disk says no");
  set_clock(nullptr);
}

}  // namespace
}  // namespace hollin
