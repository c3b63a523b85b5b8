/*
 * Runs the ship list through its life on disk, using real files, links and processes in a
 * temporary folder. ShipState::create loads the registry, resets what was only true of the last
 * run, and looks at the lock of each pier to end a runtime left behind. Later changes are made in
 * memory through ships.lock() and reach the disk only by save(). The tests hold save() to
 * replacing the file whole, keeping an unreadable one aside, and refusing when it cannot write
 * properly. A fake clock supplies the times and waits that would otherwise make results vary.
 */
#include "state/ship_state.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/kill_helpers.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/procs.h"
#include "support/test_support.h"

namespace hollin {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// Status "running" and a pid are set on purpose: loading must clear both, and a test can see that
// it did.
ShipInfo ship(const std::string& name, const std::string& pier) {
  ShipInfo s;
  s.name = name;
  s.pierPath = pier;
  s.url = "http://localhost:8080";
  s.status = "running";
  s.binaryPath = "/usr/bin/urbit";
  s.pid = 4242;
  return s;
}

// A first start is no fault: no line is printed, and loading alone does not create the file.
TEST(ShipState, MissingRegistryIsEmptyAndSilent) {
  TempDir dir;
  test::StderrCapture err;
  auto st = ShipState::create(dir.sub("data"));
  EXPECT_TRUE(st->ships.lock()->empty());
  EXPECT_TRUE(err.lines().empty());
  EXPECT_FALSE(fs::exists(dir.sub("data/hollin_ships.json")));
}

// Three ships take three paths: no lock file, a lock whose text is no pid, and a lock naming a
// process that does not exist. The first two print a line, the third is passed over silently.
// Status and pid are reset for each of them, while the url is kept.
TEST(ShipState, LoadResetsStatusAndReportsLockFiles) {
  TempDir dir;
  FakeClock fake;
  ScopedClock use(fake);
  std::vector<ShipInfo> ships = {ship("nolock", dir.sub("p1")), ship("badpid", dir.sub("p2")),
                                 ship("stale", dir.sub("p3"))};
  write_text(dir.sub("p2/.urb/lock"), " -12\n");
  write_text(dir.sub("p3/.urb/lock"), "\t 999999999 \n");  // no such process
  write_text(dir.sub("data/hollin_ships.json"), registry_to_pretty(ships));
  test::StderrCapture err;
  auto st = ShipState::create(dir.sub("data"));
  auto list = *st->ships.lock();
  ASSERT_EQ(list.size(), 3u);
  for (auto& s : list) {
    EXPECT_EQ(s.status, "stopped");
    EXPECT_FALSE(s.pid.has_value());
    EXPECT_EQ(s.url, "http://localhost:8080");
  }
  EXPECT_EQ(err.lines(), (std::vector<std::string>{"[hollin] No lock file found for nolock, assuming clean shutdown",
                                                   "[hollin] Invalid PID in lock file for badpid"}));
  EXPECT_TRUE(fs::exists(dir.sub("p3/.urb/lock")));  // not ours to remove: nothing was killed
  // The reset happens in memory only. The file still says "running" until something calls save().
  EXPECT_TRUE(read_text(dir.sub("data/hollin_ships.json")).find("\"running\"") != std::string::npos);
}

// The text is trimmed, Unicode spaces included, and must then be a whole unsigned 32-bit number
// with an optional plus sign. "1a2" gives none and not 1, and 4294967296 is one too large.
TEST(ShipState, LockPidRule) {
  struct Case { const char* text; std::optional<uint32_t> want; };
  for (const Case& c : {Case{"123", 123u}, Case{"  42\n", 42u}, Case{"+7", 7u}, Case{"-7", std::nullopt},
                        Case{"", std::nullopt}, Case{"+", std::nullopt}, Case{"1a2", std::nullopt},
                        Case{"4294967295", 4294967295u}, Case{"4294967296", std::nullopt},
                        Case{"\u00a0" "5\u2028", 5u}})
    EXPECT_EQ(parse_lock_pid(c.text), c.want) << c.text;
}

// A runtime that a closed window left running is found by the pier's lock in either form: the
// runtime's own `.vere.lock`, which the kernel names it the holder of, or the pid in `.urb/lock`.
TEST(ShipState, OrphanedRuntimeIsKilledButUnrelatedProcessSurvives) {
  // Both lock forms run the same steps, so a runtime must be found whichever one it left.
  for (const char* lock : {"lock", "lock urb"}) {
    SCOPED_TRACE(lock);
    TempDir dir;
    FakeClock fake;
    ScopedClock use(fake);
    std::string pier = dir.sub("zod"), other = dir.sub("bus");
    std::string urbit = dir.sub("bin/urbit");
    test::install_fake_urbit(urbit, std::string(lock) + "\nwait-stdin\n");
    // An orphaned runtime of `zod` (it takes its own lock).
    auto orphan = spawn({urbit, "-t", pier}, {Stdio::Pipe, Stdio::Null, Stdio::Null});
    ASSERT_TRUE(orphan.ok());
    // The child needs a moment to take its lock. Loading before that would find no holder and
    // leave the orphan running, so the test waits until the pier names this pid.
    ASSERT_TRUE(test::wait_until([&] { return test::pier_holder(pier) == orphan->pid(); }));
    // A stale lock of `bus` naming a live process that is no runtime of it.
    auto unrelated = spawn({"sleep", "30"});
    ASSERT_TRUE(unrelated.ok());
    // A pid in a lock file may since have gone to another program. This one is alive but does not
    // run the pier, so both the process and its lock file must be left as they are.
    write_text(other + "/.urb/lock", std::to_string(unrelated->pid()));

    write_text(dir.sub("data/hollin_ships.json"), registry_to_pretty({ship("zod", pier), ship("bus", other)}));
    test::StderrCapture err;
    auto st = ShipState::create(dir.sub("data"));

    // The orphan is this process's own child, as the runtimes of an old program image are after an
    // exec: killed and reaped, so no zombie is left for the rest of the run.
    errno = 0;
    // Signal 0 sends nothing and only asks whether the pid exists. A zombie would still exist and
    // give 0, so ESRCH proves that the child was reaped as well as killed.
    EXPECT_EQ(::kill(orphan->pid(), 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(fs::exists(pier + "/.urb/lock"));
    // try_wait without a value means the process has not ended.
    EXPECT_FALSE(unrelated->try_wait().value().has_value()) << "an unrelated process was signalled";
    EXPECT_TRUE(fs::exists(other + "/.urb/lock"));
    EXPECT_EQ(err.lines(), (std::vector<std::string>{"[hollin] Found orphaned process " +
                                                     std::to_string(orphan->pid()) + " for pier zod, terminating..."}));
    // The fake clock records the waits, so this pins exactly one pause of 800 ms for the one
    // orphan and none for the unrelated process.
    EXPECT_EQ(fake.sleeps(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(800)}));
    (void)unrelated->kill();
    (void)unrelated->wait();
  }
}

// A registry that cannot be parsed loads as an empty list, and saving that list would wipe the
// user's data. The first save therefore moves the old file to a name ending in the clock's
// seconds, here 1800000000, and writes the new one in its place.
TEST(ShipState, UnreadableRegistryIsKeptAsideBeforeFirstSave) {
  TempDir dir;
  FakeClock fake(1'800'000'000);
  ScopedClock use(fake);
  std::string file = dir.sub("data/hollin_ships.json");
  // The null nickname is enough to make the file unreadable, since that field takes only a text.
  const std::string bad = R"([{"name":"z","nickname":null}])";
  write_text(file, bad);
  auto st = ShipState::create(dir.sub("data"));
  EXPECT_TRUE(st->ships.lock()->empty());
  EXPECT_EQ(read_text(file), bad);  // nothing written at start-up
  test::StderrCapture err;
  ASSERT_TRUE(st->save().ok());
  EXPECT_EQ(read_text(dir.sub("data/hollin_ships.json.bad-1800000000")), bad);
  EXPECT_EQ(read_text(file), "[]");
  ASSERT_TRUE(st->save().ok());  // only once
  // The one line comes from the move; the second save finds nothing to set aside and prints
  // nothing.
  EXPECT_EQ(err.lines().size(), 1u);
}

// Each makes `path` something that is no plain data file; none may hang or flood the start-up.
struct OddFile {
  const char* name;
  // These return void because a failing ASSERT leaves its function with a plain return, which
  // would not compile in one that returns a value.
  void (*make)(const std::string& path);
};
// Opening a fifo for reading normally blocks until a writer comes, /dev/zero never reaches an end,
// and the last file is one byte over the cap. A reader has to check the kind and size of a file
// before it trusts the content.
const OddFile kOddFiles[] = {
    {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
    {"too large", [](const std::string& p) {
       write_text(p, "");
       ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(kMaxDataFileBytes + 1)), 0);  // sparse
     }},
};

TEST(ShipState, OddRegistryFilesAreUnreadableAndKeptAside) {
  for (const auto& odd : kOddFiles) {
    SCOPED_TRACE(odd.name);
    TempDir dir;
    FakeClock fake(1'800'000'000);
    ScopedClock use(fake);
    std::string file = dir.sub("data/hollin_ships.json");
    // mkfifo and symlink do not create parent folders, so the data folder has to exist first.
    ASSERT_TRUE(fs::create_dir_all(dir.sub("data")).ok());
    odd.make(file);
    auto st = ShipState::create(dir.sub("data"));
    EXPECT_TRUE(st->ships.lock()->empty());
    test::StderrCapture err;
    ASSERT_TRUE(st->save().ok());
    EXPECT_EQ(read_text(file), "[]");
    struct stat s{};
    // lstat looks at the name itself, so a link that was moved aside counts without being followed
    // to its target.
    EXPECT_EQ(::lstat(dir.sub("data/hollin_ships.json.bad-1800000000").c_str(), &s), 0) << "kept aside";
  }
}

// The load and verify_ship_status must agree on such a lock: the first prints why it could not be
// read, the second answers false, and neither may block on it.
TEST(ShipState, OddLockFilesAreUnreadable) {
  for (const auto& odd : kOddFiles) {
    if (std::string(odd.name) == "too large") continue;  // a lock file's cap is far smaller
    SCOPED_TRACE(odd.name);
    TempDir dir;
    ASSERT_TRUE(fs::create_dir_all(dir.sub("zod/.urb")).ok());
    odd.make(dir.sub("zod/.urb/lock"));
    write_text(dir.sub("data/hollin_ships.json"), registry_to_pretty({ship("zod", dir.sub("zod"))}));
    test::StderrCapture err;
    auto st = ShipState::create(dir.sub("data"));
    EXPECT_EQ(err.lines(), (std::vector<std::string>{"[hollin] Could not read lock file for zod: not a regular file"}));
    EXPECT_FALSE(ShipState::verify_ship_status(dir.sub("zod")));
  }
  TempDir dir;
  // Spaces alone would trim to nothing and be called an invalid pid. At 4097 bytes the size limit
  // of 4096 has to answer first.
  write_text(dir.sub("zod/.urb/lock"), std::string(kMaxLockFileBytes + 1, ' '));
  auto r = read_lock_file(dir.sub("zod"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "larger than 4096 bytes");
}

// A user may keep the registry elsewhere behind a link. A save must update the target and leave
// the link a link; renaming a new file over the link would silently cut the two apart.
TEST(ShipState, SaveWritesThroughALinkedRegistryAndKeepsADanglingOne) {
  TempDir dir;
  std::string file = dir.sub("data/hollin_ships.json");
  write_text(dir.sub("elsewhere/ships.json"), registry_to_pretty({ship("zod", "/p/zod")}));
  ASSERT_TRUE(fs::create_dir_all(dir.sub("data")).ok());
  ASSERT_EQ(::symlink(dir.sub("elsewhere/ships.json").c_str(), file.c_str()), 0);
  auto st = ShipState::create(dir.sub("data"));
  ASSERT_EQ(st->ships.lock()->size(), 1u);
  // The temporary that lock() returns ends with this statement, so it is no longer held when
  // save() runs.
  st->ships.lock()->push_back(ship("bus", "/p/bus"));
  ASSERT_TRUE(st->save().ok());
  struct stat s{};
  ASSERT_EQ(::lstat(file.c_str(), &s), 0);
  EXPECT_TRUE(S_ISLNK(s.st_mode));
  EXPECT_EQ(registry_from_text(read_text(dir.sub("elsewhere/ships.json")))->size(), 2u);

  // The disk behind the link is not mounted: the save is refused and says so; the link stays.
  ASSERT_TRUE(fs::remove_all(dir.sub("elsewhere")).ok());
  test::StderrCapture err;
  auto r = st->save();
  ASSERT_FALSE(r.ok());
  // The save must not put a plain file where the dangling link is: once the target came back,
  // there would be two differing registries.
  EXPECT_EQ(r.error(), "refusing to replace " + file + ", a link to the missing " + dir.sub("elsewhere/ships.json"));
  EXPECT_EQ(err.lines(), (std::vector<std::string>{"[hollin] Failed to save the ship registry: " + r.error()}));
  ASSERT_EQ(::lstat(file.c_str(), &s), 0);
  EXPECT_TRUE(S_ISLNK(s.st_mode));
}

// The registry holds access codes, so only its owner may read it.
TEST(ShipState, SaveCreatesFoldersAndPrivateFile) {
  TempDir dir;
  std::string data = dir.sub("a/b/hollin");
  auto st = ShipState::create(data);
  st->ships.lock()->push_back(ship("zod", "/p"));
  write_text(data + "/placeholder", "");  // parents exist now; make the file wide first
  write_text(data + "/hollin_ships.json", "[]");
  ::chmod((data + "/hollin_ships.json").c_str(), 0644);
  ASSERT_TRUE(st->save().ok());
  struct stat s{};
  ASSERT_EQ(::stat((data + "/hollin_ships.json").c_str(), &s), 0);
  // The file was set to 0644 above, so 0600 shows that a save narrows an existing file and does
  // not carry its mode over.
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  auto back = registry_from_text(read_text(data + "/hollin_ships.json"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->size(), 1u);

  TempDir dir2;
  auto fresh = ShipState::create(dir2.sub("x/y/z"));
  ASSERT_TRUE(fresh->save().ok());
  ASSERT_EQ(::stat(dir2.sub("x/y/z").c_str(), &s), 0);
  // A data folder that save() has to create is closed to other users as well.
  EXPECT_EQ(s.st_mode & 0777, 0700u);
}

TEST(ShipState, SaveFailureIsTheOsErrorText) {
  // Every command that passes a failed save on answers this text as it is.
  struct Case {
    const char* name;
    const char* data;      // the data folder, under the sandbox
    const char* blocker;   // a file in the way
    const char* folder;    // a folder in the way
    const char* error;
  };
  // The first case puts a plain file where a parent folder is needed. In the second, writing a
  // file below the registry's own name turns that name into a folder, which a file cannot replace.
  const Case cases[] = {
      {"the data folder under a file", "file/sub", "file", nullptr, "Not a directory (os error 20)"},
      {"the ship list file a folder", "data", nullptr, "data/hollin_ships.json/x", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.blocker) write_text(dir.sub(c.blocker), "");
    if (c.folder) write_text(dir.sub(c.folder), "");
    auto st = std::make_shared<ShipState>(dir.sub(c.data));
    st->ships.lock()->push_back(ship("zod", "/p/zod"));
    test::StderrCapture err;
    auto r = st->save();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    // The printed line and the returned error carry the same text, the line only adding its
    // prefix.
    EXPECT_EQ(err.lines(), (std::vector<std::string>{std::string("[hollin] Failed to save the ship registry: ") + c.error}));
  }
}

// The registry holds kMaxShips ships: a list that long is written and read back whole; one more is
// refused by the writer, with nothing written, and by the reader.
TEST(ShipState, TheShipBoundHoldsForWriterAndReader) {
  TempDir dir;
  std::vector<ShipInfo> ships;
  for (size_t i = 0; i < kMaxShips; ++i) {
    ShipInfo s = ship("ship" + std::to_string(i), "/p/ship" + std::to_string(i));
    // Loading sets the status to "stopped" and clears the pid. The ships are built that way from
    // the start, or the comparison after reading back would fail on those two fields.
    s.status = "stopped";
    s.pid.reset();
    ships.push_back(std::move(s));
  }
  auto st = std::make_shared<ShipState>(dir.sub("data"));
  *st->ships.lock() = ships;
  ASSERT_TRUE(st->save().ok());
  // Kept to prove later that the refused save left the file byte for byte as it was.
  const std::string written = read_text(st->registry_path());
  {
    test::StderrCapture quiet;  // a line per ship without a lock file
    auto back = ShipState::create(dir.sub("data"));
    EXPECT_EQ(*back->ships.lock(), ships);
  }

  const std::string full = "The ship list is full: it holds at most 2000 ships. Remove a ship before adding another.";
  // Room is judged by pier path: a new path is refused when the list is full, while a path already
  // in the list may be used again.
  EXPECT_EQ(st->room_for_ship("/p/new").error(), full);
  EXPECT_TRUE(st->room_for_ship("/p/ship7").ok()) << "a known ship takes no new place";

  st->ships.lock()->push_back(ship("one-more", "/p/one-more"));
  {
    test::StderrCapture err;
    auto r = st->save();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), full);
  }
  EXPECT_EQ(read_text(st->registry_path()), written);

  std::vector<ShipInfo> more = ships;
  more.push_back(ship("one-more", "/p/one-more"));
  auto read = registry_from_text(registry_to_pretty(more));
  ASSERT_FALSE(read.ok());
  // A full record counts as 18 values, its 17 fields and the object itself, and the outer array
  // adds one: 2000 * 18 + 1 = 36001. With 2001 ships there are 36019 values, so the value limit
  // answers before the count of ships does.
  EXPECT_EQ(read.error(), "too many values (more than 36001)");
  // Records in their short array form hold fewer values: the count of ships still holds.
  std::string short_form = "[";
  // The loop runs up to and including kMaxShips, which makes 2001 records. Each counts 11 values,
  // ten and the array around them, so the total of 22012 stays under the value limit and only the
  // ship count can refuse it.
  for (size_t i = 0; i <= kMaxShips; ++i)
    short_form += std::string(i ? "," : "") + R"(["n","","","","/p/)" + std::to_string(i) + R"(","","","stopped","/u",null])";
  auto read_short = registry_from_text(short_form + "]");
  ASSERT_FALSE(read_short.ok());
  EXPECT_EQ(read_short.error(), "more than 2000 ships");
}

// Each thread adds a ship and then saves, so saves overlap with changes and with each other. If an
// older snapshot could be written after a newer one, the file would end with fewer than 8 * 25 =
// 200 ships.
TEST(ShipState, ConcurrentSavesLeaveTheLatestSnapshot) {
  TempDir dir;
  auto st = ShipState::create(dir.sub("data"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        st->ships.lock()->push_back(ship("s" + std::to_string(t) + "-" + std::to_string(i), "/p"));
        ASSERT_TRUE(st->save().ok());
      }
    });
  for (auto& th : threads) th.join();
  auto back = registry_from_text(read_text(dir.sub("data/hollin_ships.json")));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->size(), 200u);
}

// The child saves without pause until SIGKILL stops it at a moment it cannot prepare for. The
// waits grow from 30 to 58 ms over the five rounds, so the kill falls at different points.
// Whatever is on disk must be a complete registry, older or newer.
TEST(ShipState, KilledWriterNeverLeavesATornFile) {
  TempDir dir;
  std::string data = dir.sub("data");
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child's loop has no exit, so it cannot run on into the checks below or delete the
    // temporary folder it shares with the parent.
    if (pid == 0) {
      auto st = ShipState::create(data);
      std::vector<ShipInfo> big(300, ship("zod", "/p"));
      for (int i = 0;; ++i) {
        *st->ships.lock() = big;
        // The list grows by one ship per turn, so successive saves differ in length and a mix of
        // two would be likely to show as broken JSON.
        big.push_back(ship("n" + std::to_string(i), "/q"));
        (void)st->save();
      }
    }
    ::usleep(30000 + round * 7000);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The folder is shared by the rounds, so a later round may find the file of an earlier one;
    // that must be complete too.
    std::string text = read_text(data + "/hollin_ships.json");
    if (text.empty()) continue;  // killed before the first rename
    EXPECT_TRUE(registry_from_text(text).ok()) << "torn registry file in round " << round;
  }
}

// A ship counts as running when its lock names a live process, for which the test's own pid
// serves. 0 and 4294967295 must be refused before they reach kill(): there 0 means the caller's
// process group, and the larger number turns into -1 as a signed pid, which addresses every
// process the caller may signal.
TEST(ShipState, VerifyShipStatus) {
  TempDir dir;
  EXPECT_FALSE(ShipState::verify_ship_status(dir.sub("p")));
  write_text(dir.sub("p/.urb/lock"), std::to_string(::getpid()) + "\n");
  EXPECT_TRUE(ShipState::verify_ship_status(dir.sub("p")));
  write_text(dir.sub("p/.urb/lock"), "0");
  EXPECT_FALSE(ShipState::verify_ship_status(dir.sub("p")));
  write_text(dir.sub("p/.urb/lock"), "4294967295");
  EXPECT_FALSE(ShipState::verify_ship_status(dir.sub("p")));
}

}  // namespace
}  // namespace hollin
