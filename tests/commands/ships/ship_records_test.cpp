#include "commands/ships/ship_records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "commands/channels/channel_threads.h"
#include "commands/ships/boot.h"
#include "platform/fs.h"
#include "platform/procs.h"
#include "support/test_support.h"

namespace hollin::commands {
namespace {

using test::TempDir;

ShipInfo record(const std::string& pier, const std::string& status = "running") {
  ShipInfo s;
  s.name = "zod";
  s.pierPath = pier;
  s.status = status;
  return s;
}

struct Fixture {
  // Only the calls matter here; no fetch thread is to run.
  Fixture() { test::record_channel_threads_only(); }
  TempDir dir;
  std::shared_ptr<ShipState> state = std::make_shared<ShipState>(dir.sub("data"));
  std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>(state);

  void add(ShipInfo s) { state->ships.lock()->push_back(std::move(s)); }
  // Starts the fake runtime for the pier and lists it as this program's child.
  pid_t start_child(const std::string& pier, const std::string& script = "wait-stdin\n") {
    std::string bin = dir.sub("bin/urbit");
    if (!fs::exists(bin)) test::install_fake_urbit(bin, script);
    auto c = spawn({bin, pier}, {Stdio::Pipe, Stdio::Null, Stdio::Null});
    EXPECT_TRUE(c.ok());
    pid_t pid = c->pid();
    state->running.lock()->push_back({pier, std::move(c.value()), 1});
    return pid;
  }
  std::vector<ShipInfo> saved() {
    auto r = registry_from_text(test::read_text(state->registry_path()));
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::vector<ShipInfo>{};
  }
  std::vector<std::string> channel_calls() {
    auto& r = channel_threads_recorder();
    std::lock_guard<std::mutex> lock(r.mu);
    return std::exchange(r.calls, {});
  }
};

TEST(ShipRecords, GetRunningShipsListsEveryRecord) {
  Fixture f;
  EXPECT_EQ(ships_to_compact(get_running_ships(*f.state)), "[]");
  f.add(record("/p/a", "stopped"));
  f.add(record("/p/b", "running"));
  auto list = get_running_ships(*f.state);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].pierPath, "/p/a");
  EXPECT_EQ(list[1].status, "running");
}

TEST(ShipRecords, IsShipRunningAsksTheChild) {
  Fixture f;
  std::string pier = f.dir.sub("zod");
  EXPECT_FALSE(is_ship_running(*f.state, pier));
  f.start_child(pier);
  EXPECT_TRUE(is_ship_running(*f.state, pier));
  EXPECT_FALSE(is_ship_running(*f.state, pier + "/"));  // exact key
  // The runtime ends by itself: the list still holds it, the answer follows the child.
  ASSERT_TRUE(f.state->running.lock()->front().child.signal(SIGKILL).ok());
  EXPECT_TRUE(test::wait_until([&] { return !is_ship_running(*f.state, pier); }));
  EXPECT_EQ(f.state->running.lock()->size(), 1u);
  ASSERT_TRUE(remove_ship(*f.state, pier).ok());
}

TEST(ShipRecords, PlatformInfo) {
  EXPECT_EQ(platform_info_to_json(get_platform_info()), R"({"os":"linux","arch":"x86_64","supported":true})");
}

TEST(ShipRecords, RemoveShipKillsChildDropsSenderAndEveryRecord) {
  Fixture f;
  std::string pier = f.dir.sub("zod");
  ASSERT_TRUE(fs::create_dir_all(pier).ok());
  pid_t pid = f.start_child(pier);
  auto [tx, rx] = make_channel<std::string>();
  f.state->stdin_senders.lock()->push_back({pier, tx});
  f.state->stdin_senders.lock()->push_back({"/other", tx});
  f.add(record(pier));
  f.add(record("/other"));
  f.add(record(pier));

  ASSERT_TRUE(remove_ship(*f.state, pier).ok());
  EXPECT_TRUE(f.state->running.lock()->empty());
  EXPECT_FALSE(procs::is_runtime_of_pier(pid, pier));
  ASSERT_EQ(f.state->stdin_senders.lock()->size(), 1u);
  EXPECT_EQ(f.state->stdin_senders.lock()->front().pierPath, "/other");
  auto saved = f.saved();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].pierPath, "/other");
  EXPECT_TRUE(fs::exists(pier));

  // Unknown pier: nothing changes, the registry is still saved.
  ::unlink(f.state->registry_path().c_str());
  ASSERT_TRUE(remove_ship(*f.state, "/nowhere").ok());
  EXPECT_EQ(f.saved().size(), 1u);
}

TEST(ShipRecords, DeleteShipOnlyDeletesRegisteredPiers) {
  Fixture f;
  std::string pier = f.dir.sub("ships/zod");
  test::write_text(pier + "/.urb/log/0.txt", "x");
  std::string stray = f.dir.sub("ships/stray");
  test::write_text(stray + "/keep.txt", "x");
  pid_t pid = f.start_child(pier);
  f.add(record(pier));

  EXPECT_TRUE(delete_ship(*f.state, pier).ok());
  EXPECT_FALSE(fs::exists(pier));
  EXPECT_FALSE(procs::is_runtime_of_pier(pid, pier));
  EXPECT_TRUE(f.state->running.lock()->empty());
  EXPECT_TRUE(f.saved().empty());

  // Already gone, or never registered: null, and the disk is left alone.
  f.add(record(pier));
  EXPECT_TRUE(delete_ship(*f.state, pier).ok());
  EXPECT_TRUE(get_running_ships(*f.state).empty());
  EXPECT_TRUE(delete_ship(*f.state, stray).ok());
  EXPECT_TRUE(fs::exists(stray + "/keep.txt"));

  // One trailing "/" names the same folder.
  test::write_text(pier + "/.urb/x", "x");
  f.add(record(pier + "/"));
  EXPECT_TRUE(delete_ship(*f.state, pier + "/").ok());
  EXPECT_FALSE(fs::exists(pier));
}

TEST(ShipRecords, DeleteShipRefusesEverythingButAPlainPierFolder) {
  Fixture f;
  const std::string d = f.dir.path();
  test::write_text(d + "/A/x/keep", "x");
  test::write_text(d + "/B/keep", "x");
  test::write_text(d + "/P/zod/keep", "x");
  test::write_text(d + "/target/keep", "x");
  test::write_text(d + "/file", "x");
  ASSERT_EQ(::symlink((d + "/target").c_str(), (d + "/link").c_str()), 0);
  test::write_text(d + "/home/u/keep", "x");
  std::string deep = d + "/deep";
  for (int i = 0; i <= 256; ++i) deep += "/x";
  test::write_text(deep + "/keep", "x");  // a tree the delete will not list to its end
  const char* old_home = std::getenv("HOME");
  std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", (d + "/home/u").c_str(), 1);
  struct Case {
    std::string pier;
    std::string why;
  };
  const std::vector<Case> cases = {
      {d + "/deep", "its folders go more than 256 levels deep"},
      {"/", "it is the root folder"},
      {"//", "it is the root folder"},
      {d + "/P/..", "its path is not made of plain folder names"},
      {d + "/A/x/../../B", "its path is not made of plain folder names"},
      {d + "/A/./x", "its path is not made of plain folder names"},
      {d + "/A//x", "its path is not made of plain folder names"},
      {d + "/B//", "its path is not made of plain folder names"},
      {d + "/B" + std::string(1, '\0') + "/x", "its path is not made of plain folder names"},
      {"B", "it is not an absolute path"},
      {d + "/link", "it is a symbolic link"},
      {d + "/link/", "it is a symbolic link"},
      {d + "/file", "it is not a folder"},
      {d + "/home/u", "it is the home folder"},
      {d + "/home", "it holds the home folder"},
      {d + "/P", "it holds the pier " + d + "/P/zod"},
  };
  f.add(record(d + "/P/zod"));
  for (const auto& c : cases) {
    f.add(record(c.pier));
    auto r = delete_ship(*f.state, c.pier);
    ASSERT_FALSE(r.ok()) << c.pier;
    EXPECT_EQ(r.error(), "Failed to delete pier: refusing to delete " + c.pier + ": " + c.why);
    // Nothing changes: the record stays for the user to remove.
    EXPECT_TRUE(f.state->find_ship(c.pier).has_value()) << c.pier;
  }
  ::setenv("HOME", saved_home.c_str(), 1);
  for (const char* kept : {"/A/x/keep", "/B/keep", "/P/zod/keep", "/target/keep", "/file", "/home/u/keep"})
    EXPECT_TRUE(fs::exists(d + kept)) << kept;
  EXPECT_TRUE(fs::exists(deep + "/keep"));
}

TEST(ShipRecords, DeleteShipNeverEntersAnotherFileSystem) {
  // A disk mounted inside the pier, or a folder bound there: nothing is deleted, the ship keeps
  // running and stays listed.
  for (auto kind : {test::TestMount::Kind::Tmpfs, test::TestMount::Kind::Bind}) {
    Fixture f;
    const std::string pier = f.dir.sub("ships/zod");
    test::write_text(pier + "/.urb/log/0.txt", "x");
    test::write_text(f.dir.sub("outside/keep"), "keep");
    ASSERT_TRUE(fs::create_dir_all(pier + "/data/disk").ok());
    test::TestMount mount(kind, pier + "/data/disk", f.dir.sub("outside"));
    if (!mount.ok()) GTEST_SKIP() << "cannot mount here: " << mount.error();
    if (kind == test::TestMount::Kind::Tmpfs) test::write_text(pier + "/data/disk/keep", "keep");
    f.start_child(pier);
    f.add(record(pier));

    auto r = delete_ship(*f.state, pier);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to delete pier: refusing to delete " + pier + ": " + pier +
                             "/data/disk is the mount point of another file system");
    EXPECT_EQ(test::read_text(pier + "/.urb/log/0.txt"), "x");
    EXPECT_EQ(test::read_text(pier + "/data/disk/keep"), "keep");
    EXPECT_TRUE(f.state->find_ship(pier).has_value());
    EXPECT_TRUE(is_ship_running(*f.state, pier));
    test::end_all_runs(*f.state);
  }
}

// A pier folder that another record names (as the same folder, one holding it or one inside it,
// by whatever path) or on which a runtime other than the ship's own child runs is never deleted.
// Nothing changes: the folder, the record and the child stay.
TEST(ShipRecords, DeleteShipRefusesAFolderThatAnotherRecordOrRuntimeUses) {
  const char* kHand = "a runtime started by hand";
  struct Case {
    std::string other;  // relative to the sandbox; kHand for a runtime instead of a record
    std::string why;    // "{}" stands for the other record's path
  };
  const std::vector<Case> cases = {
      {"ships/zod/", "it is also the pier {}"},
      {"link/zod", "it is also the pier {}"},
      {"ships/../ships/zod", "it is also the pier {}"},
      {"ships", "it lies inside the pier {}"},
      {"link", "it lies inside the pier {}"},
      {"ships/zod/moon", "it holds the pier {}"},
      {"link/zod/moon/", "it holds the pier {}"},
      {kHand, "a runtime is still running on it (process {})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.other);
    Fixture f;
    const std::string pier = f.dir.sub("ships/zod");
    test::write_text(pier + "/.urb/log/0.txt", "x");
    ASSERT_EQ(::symlink(f.dir.sub("ships").c_str(), f.dir.sub("link").c_str()), 0);
    pid_t ours = f.start_child(pier);
    f.add(record(pier));
    std::string other;
    if (c.other == kHand) {
      test::install_fake_urbit(f.dir.sub("by-hand/urbit"), "lock\nhang\n");
      test::start_by_hand({f.dir.sub("by-hand/urbit"), f.dir.sub("link/zod")});
      ASSERT_TRUE(test::wait_until([&] { return test::pier_holder(pier).has_value(); }));
      other = std::to_string(*test::pier_holder(pier));
    } else {
      other = f.dir.sub(c.other);
      f.add(record(other));
    }
    std::string why = c.why;
    why.replace(why.find("{}"), 2, other);

    auto r = delete_ship(*f.state, pier);
    EXPECT_EQ(r.ok() ? "<no error>" : r.error(), "Failed to delete pier: refusing to delete " + pier + ": " + why);
    EXPECT_EQ(test::read_text(pier + "/.urb/log/0.txt"), "x");
    EXPECT_TRUE(f.state->find_ship(pier).has_value());
    ASSERT_EQ(f.state->running.lock()->size(), 1u);
    EXPECT_EQ(f.state->running.lock()->front().child.pid(), ours);
    if (c.other == kHand) test::end_started_by_hand(std::stoi(other), f.dir.sub("by-hand/urbit"));
    test::end_all_runs(*f.state);
  }
}

// A listed ship runs in the folder it was started in, whatever its pier path leads to now: no
// delete removes that folder, and a ship's own delete is refused while its run lives elsewhere.
TEST(ShipRecords, DeleteShipNeverRemovesAFolderThatAListedShipRunsIn) {
  enum class Moved { OwnRunElsewhere, LiveFolderPutInPlace, LiveFolderPutInside, TwinLinkRePointed };
  for (Moved moved : {Moved::OwnRunElsewhere, Moved::LiveFolderPutInPlace, Moved::LiveFolderPutInside,
                      Moved::TwinLinkRePointed}) {
    SCOPED_TRACE(static_cast<int>(moved));
    Fixture f;
    const std::string bin = f.dir.sub("bin/urbit");
    // No lock file: only the run's own folder tells where it runs.
    test::install_fake_urbit(bin, "mkpier\nwait-stdin\n");
    const std::string ships = f.dir.sub("ships");
    const std::string zod = ships + "/zod", nec = ships + "/nec", link = ships + "/k";
    test::write_text(zod + "/marker", "zod");
    test::write_text(nec + "/marker", "nec");
    auto boot = [&](const std::string& name) {
      ASSERT_TRUE(boot_comet_internal(f.app, *f.state, bin, ships, name, std::nullopt).ok());
    };
    auto child_of = [&](const std::string& pier) {
      auto running = f.state->running.lock();
      for (const auto& p : *running)
        if (p.pierPath == pier) return p.child.pid();
      return pid_t{0};
    };
    std::string target = zod, live = nec, marker = "nec";
    switch (moved) {
      case Moved::OwnRunElsewhere:  // zod and nec run; zod's folder moved away, nec's put in its place
      case Moved::LiveFolderPutInPlace:  // the same with zod stopped
        if (moved == Moved::OwnRunElsewhere) boot("zod"); else f.add(record(zod, "stopped"));
        boot("nec");
        ASSERT_EQ(::rename(zod.c_str(), (ships + "/zod-away").c_str()), 0);
        ASSERT_EQ(::rename(nec.c_str(), zod.c_str()), 0);
        break;
      case Moved::LiveFolderPutInside:
        f.add(record(zod, "stopped"));
        boot("nec");
        ASSERT_EQ(::rename(nec.c_str(), (zod + "/inner").c_str()), 0);
        marker = "zod";
        break;
      case Moved::TwinLinkRePointed:  // K, a link to nec, runs; nec's own record is stopped
        ASSERT_EQ(::symlink("nec", link.c_str()), 0);
        f.add(record(nec, "stopped"));
        boot("k");
        ASSERT_EQ(::symlink("zod", (link + ".next").c_str()), 0);
        ASSERT_EQ(::rename((link + ".next").c_str(), link.c_str()), 0);
        target = nec;
        live = link;
        break;
    }
    const pid_t runs = child_of(live);
    ASSERT_NE(runs, 0);

    auto r = delete_ship(*f.state, target);
    if (moved == Moved::OwnRunElsewhere) {
      EXPECT_EQ(r.ok() ? "<no error>" : r.error(), "The folder at " + zod + " is no longer the one the ship runs in");
    } else {
      EXPECT_EQ(r.ok() ? "<no error>" : r.error(), "Failed to delete pier: refusing to delete " + target +
                                                       ": a runtime is still running on it (process " +
                                                       std::to_string(runs) + ")");
    }
    EXPECT_EQ(test::read_text(target + "/marker"), marker);
    EXPECT_TRUE(f.state->find_ship(target).has_value());
    EXPECT_EQ(child_of(live), runs);
    EXPECT_TRUE(procs::is_live(static_cast<uint64_t>(runs)));
    const size_t ended = test::end_all_runs(*f.state);
    ASSERT_TRUE(test::wait_for_count(*f.app, "ship-exited", ended)) << "runs did not end";
  }
}

// A copy of a pier made while its ship runs (`cp -a`, a backup) is not where that ship runs: its
// lock file names the original's runtime, which the matcher knows as the original's (its arguments
// lead there and the original's lock names it), registered or not. The copy's delete takes the same
// rule and goes on; a runtime on the copy itself still refuses it.
TEST(ShipRecords, DeleteOfACopyOfARunningPierAsksTheMatchersRule) {
  struct Row {
    const char* name;
    const char* lock;            // how the original's runtime keeps its lock
    bool original_registered;
    bool runtime_on_the_copy;
  };
  for (const Row& row : std::vector<Row>{{"`.urb/lock`, the original registered", "lock urb", true, false},
                                         {"`.urb/lock`, the original not registered", "lock urb", false, false},
                                         {"`.vere.lock`", "lock", true, false},
                                         {"a runtime on the copy", "lock urb", true, true}}) {
    SCOPED_TRACE(row.name);
    Fixture f;
    const std::string original = f.dir.sub("ships/zod"), copy = f.dir.sub("backup/zod");
    const std::string bin = f.dir.sub("bin/urbit");
    test::install_fake_urbit(bin, std::string(row.lock) + "\nhang\n");
    test::write_text(original + "/.urb/log/0.txt", "x");
    test::start_by_hand({bin, original});
    ASSERT_TRUE(test::wait_until([&] { return test::pier_holder(original).has_value(); }));
    const pid_t runtime = *test::pier_holder(original);
    ASSERT_TRUE(fs::create_dir_all(f.dir.sub("backup")).ok());
    auto cp = spawn({"cp", "-a", original, copy}, {Stdio::Null, Stdio::Null, Stdio::Null});
    ASSERT_TRUE(cp.ok());
    ASSERT_TRUE(cp->wait().value().success());
    if (row.original_registered) f.add(record(original, "stopped"));
    f.add(record(copy, "stopped"));
    pid_t on_copy = 0;
    if (row.runtime_on_the_copy) {
      test::install_fake_urbit(f.dir.sub("bin2/urbit"), "hang\n");
      test::start_by_hand({f.dir.sub("bin2/urbit"), copy});
      ASSERT_TRUE(test::wait_until([&] { return !procs::runtime_pids_of_pier(copy).value().empty(); }));
      on_copy = procs::runtime_pids_of_pier(copy).value().front();
    }

    auto r = delete_ship(*f.state, copy);
    if (row.runtime_on_the_copy) {
      EXPECT_EQ(r.ok() ? "<no error>" : r.error(), "Failed to delete pier: refusing to delete " + copy +
                                                       ": a runtime is still running on it (process " +
                                                       std::to_string(on_copy) + ")");
      EXPECT_TRUE(fs::exists(copy + "/.urb/log/0.txt"));
      test::end_started_by_hand(on_copy, f.dir.sub("bin2/urbit"));
    } else {
      EXPECT_EQ(r.ok() ? "<no error>" : r.error(), "<no error>");
      EXPECT_FALSE(fs::exists(copy));
      EXPECT_FALSE(f.state->find_ship(copy).has_value());
    }
    EXPECT_TRUE(procs::is_live(static_cast<uint64_t>(runtime))) << "the original's runtime was signalled";
    EXPECT_EQ(test::read_text(original + "/.urb/log/0.txt"), "x");
    test::end_started_by_hand(runtime, bin);
  }
}

// A new comet's folder is the run's once its child holds its lock there. A folder put at its path
// before then (before the runtime made its own, or renamed in at once after the runtime made and
// locked its own, which is moved away) is another one: the delete refuses, and it stays.
TEST(ShipRecords, DeleteNeverRemovesAFolderPutInPlaceBeforeTheRunsLock) {
  enum class When { BeforeTheRuntimeMadeIt, AtOnceAfterItWasLocked };
  for (When when : {When::BeforeTheRuntimeMadeIt, When::AtOnceAfterItWasLocked}) {
    SCOPED_TRACE(when == When::BeforeTheRuntimeMadeIt ? "before the runtime made its folder" : "at once after");
    Fixture f;
    const std::string bin = f.dir.sub("bin/urbit"), ships = f.dir.sub("ships"), pier = ships + "/c";
    const std::string other = f.dir.sub("other");
    test::write_text(other + "/marker", "another folder");
    ASSERT_TRUE(fs::create_dir_all(ships).ok());
    test::install_fake_urbit(bin, when == When::BeforeTheRuntimeMadeIt ? "stdin-until go\nmkpier\nlock\nwait-stdin\n"
                                                                       : "mkpier\nlock\nwait-stdin\n");
    ASSERT_TRUE(boot_comet_internal(f.app, *f.state, bin, ships, "c", std::nullopt).ok());
    const pid_t child = f.state->running.lock()->front().child.pid();
    const uint64_t run = f.state->running.lock()->front().run_id;
    if (when == When::AtOnceAfterItWasLocked) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (procs::vere_lock_holder(pier) != child && std::chrono::steady_clock::now() < deadline) {
      }
      ASSERT_EQ(procs::vere_lock_holder(pier), child);
      ASSERT_EQ(::rename(pier.c_str(), (pier + "-away").c_str()), 0);
    }
    ASSERT_EQ(::rename(other.c_str(), pier.c_str()), 0);
    // As the folder watcher looks at it.
    (void)f.state->pin_run_folder(pier, run);

    auto r = delete_ship(*f.state, pier);
    EXPECT_EQ(r.ok() ? "<no error>" : r.error(), "The folder at " + pier + " is no longer the one the ship runs in");
    EXPECT_EQ(test::read_text(pier + "/marker"), "another folder");
    EXPECT_TRUE(f.state->find_ship(pier).has_value());
    EXPECT_TRUE(procs::is_live(static_cast<uint64_t>(child)));
    const size_t ended = test::end_all_runs(*f.state);
    ASSERT_TRUE(test::wait_for_count(*f.app, "ship-exited", ended)) << "runs did not end";
  }
}

// Through a bind mount alike; and a pier that is itself a mount point is refused before anything in
// it is deleted.
TEST(ShipRecords, DeleteShipSeesThroughAndNeverEmptiesAMount) {
  enum class Kind { RecordOnTheMount, RuntimeOnTheMount, PierIsABindMount, PierIsATmpfs };
  for (Kind kind : {Kind::RecordOnTheMount, Kind::RuntimeOnTheMount, Kind::PierIsABindMount, Kind::PierIsATmpfs}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Fixture f;
    const std::string pier = f.dir.sub("ships/zod"), bound = f.dir.sub("bound"), outside = f.dir.sub("outside");
    test::write_text(pier + "/.urb/log/0.txt", "x");
    test::write_text(outside + "/.urb/log/0.txt", "x");
    ASSERT_TRUE(fs::create_dir_all(bound).ok());
    const bool pier_mounted = kind == Kind::PierIsABindMount || kind == Kind::PierIsATmpfs;
    test::TestMount mount(kind == Kind::PierIsATmpfs ? test::TestMount::Kind::Tmpfs : test::TestMount::Kind::Bind,
                          pier_mounted ? pier : bound, pier_mounted ? outside : pier);
    if (!mount.ok()) GTEST_SKIP() << "cannot mount here: " << mount.error();
    if (kind == Kind::PierIsATmpfs) test::write_text(pier + "/.urb/log/0.txt", "x");
    f.add(record(pier));
    std::string why = pier + " is the mount point of another file system";
    pid_t by_hand = 0;
    if (kind == Kind::RecordOnTheMount) {
      f.add(record(bound + "/"));
      why = "it is also the pier " + bound + "/";
    } else if (kind == Kind::RuntimeOnTheMount) {
      test::install_fake_urbit(f.dir.sub("by-hand/urbit"), "lock\nhang\n");
      test::start_by_hand({f.dir.sub("by-hand/urbit"), bound});
      ASSERT_TRUE(test::wait_until([&] { return test::pier_holder(pier).has_value(); }));
      by_hand = *test::pier_holder(pier);
      why = "a runtime is still running on it (process " + std::to_string(by_hand) + ")";
    }

    auto r = delete_ship(*f.state, pier);
    EXPECT_EQ(r.ok() ? "<no error>" : r.error(), "Failed to delete pier: refusing to delete " + pier + ": " + why);
    EXPECT_EQ(test::read_text(pier + "/.urb/log/0.txt"), "x");
    if (kind == Kind::PierIsABindMount) EXPECT_EQ(test::read_text(outside + "/.urb/log/0.txt"), "x");
    EXPECT_TRUE(f.state->find_ship(pier).has_value());
    if (by_hand) test::end_started_by_hand(by_hand, f.dir.sub("by-hand/urbit"));
  }
}

// What lies inside the pier is seen from the pier's own folders, listed downward: a record or a
// runtime on a folder inside, however its path reaches it (a bind mount whose ".." leads elsewhere,
// a path relative to the runtime's working folder, a program of any name that the inner pier's lock
// names), keeps the pier from being deleted. Nothing changes: the folder and the record stay.
TEST(ShipRecords, DeleteShipSeesEveryPierAndRuntimeInside) {
  const std::string kRuntime = "a runtime is still running on it (process {})";
  struct Case {
    const char* name;
    std::string record;                // relative to the sandbox; empty: none
    std::vector<std::string> by_hand;  // program and pier argument, in the sandbox; empty: none
    std::string cwd;                   // of the runtime started by hand; given: the argument is relative to it
    std::string why;                   // "{}" stands for the record's path or the runtime's pid
    const char* script = "lock\nhang\n";  // of the runtime started by hand
  };
  const std::vector<Case> cases = {
      {"record on a bind mount of a folder inside", "B", {}, "", "it holds the pier {}"},
      {"runtime on a folder inside", "", {"by-hand/urbit", "A/moon"}, "", kRuntime},
      {"runtime on a relative path", "", {"by-hand/urbit", "moon"}, "A", kRuntime},
      {"runtime on the bind mount", "", {"by-hand/urbit", "B/"}, "", kRuntime},
      {"program of another name that the inner lock names", "", {"by-hand/runner", "A/moon"}, "", kRuntime},
      {"program of another name that the inner `.urb/lock` names", "", {"by-hand/runner", "A/moon"}, "", kRuntime,
       "lock urb\nhang\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string pier = f.dir.sub("A"), moon = f.dir.sub("A/moon");
    test::write_text(pier + "/.urb/log/0.txt", "x");
    test::write_text(moon + "/.urb/log/0.txt", "x");
    ASSERT_TRUE(fs::create_dir_all(f.dir.sub("B")).ok());
    test::TestMount bound(test::TestMount::Kind::Bind, f.dir.sub("B"), moon);
    if (!bound.ok()) GTEST_SKIP() << "cannot mount here: " << bound.error();
    f.add(record(pier));
    std::string other;
    if (!c.record.empty()) {
      other = f.dir.sub(c.record);
      f.add(record(other));
    }
    pid_t by_hand = 0;
    if (!c.by_hand.empty()) {
      const std::string program = f.dir.sub(c.by_hand[0]);
      test::install_fake_urbit(program, c.script);
      const std::string arg = c.cwd.empty() ? f.dir.sub(c.by_hand[1]) : c.by_hand[1];
      test::start_by_hand({program, arg}, c.cwd.empty() ? "" : f.dir.sub(c.cwd));
      ASSERT_TRUE(test::wait_until([&] { return test::pier_holder(moon).has_value(); }));
      by_hand = *test::pier_holder(moon);
      other = std::to_string(by_hand);
    }
    std::string why = c.why;
    why.replace(why.find("{}"), 2, other);

    auto r = delete_ship(*f.state, pier);
    EXPECT_EQ(r.ok() ? "<no error>" : r.error(), "Failed to delete pier: refusing to delete " + pier + ": " + why);
    EXPECT_EQ(test::read_text(pier + "/.urb/log/0.txt"), "x");
    EXPECT_EQ(test::read_text(moon + "/.urb/log/0.txt"), "x");
    EXPECT_TRUE(f.state->find_ship(pier).has_value());
    if (by_hand) test::end_started_by_hand(by_hand, f.dir.sub(c.by_hand[0]));
  }
}

// A file system mounted inside the pier while the delete empties it, after the folder that holds
// it was listed (a same-device bind mount of a folder outside, or a disk): the delete stops there
// and deletes nothing of it. The record stays, so the delete can be retried.
TEST(ShipRecords, DeleteShipStopsAtAMountThatAppearsWhileItEmptiesThePier) {
  for (auto kind : {test::TestMount::Kind::Bind, test::TestMount::Kind::Tmpfs}) {
    SCOPED_TRACE(kind == test::TestMount::Kind::Bind ? "bind" : "tmpfs");
    Fixture f;
    const std::string pier = f.dir.sub("ships/zod"), outside = f.dir.sub("outside");
    test::write_text(pier + "/.urb/log", "x");
    test::write_text(pier + "/data/a/file", "x");
    ASSERT_TRUE(fs::create_dir_all(pier + "/data/disk").ok());
    for (int i = 0; i < 20; ++i) test::write_text(outside + "/keep-" + std::to_string(i), "keep");
    f.start_child(pier);
    f.add(record(pier));
    std::unique_ptr<test::TestMount> mount;
    fs::set_descent_hook_for_tests([&](const std::string& folder) {
      if (folder != pier + "/data" || mount) return;
      mount = std::make_unique<test::TestMount>(kind, pier + "/data/disk", outside);
      if (mount->ok() && kind == test::TestMount::Kind::Tmpfs) test::write_text(pier + "/data/disk/keep-0", "keep");
    });
    auto r = delete_ship(*f.state, pier);
    fs::set_descent_hook_for_tests(nullptr);
    ASSERT_TRUE(mount) << "the descent never listed " << pier << "/data";
    if (!mount->ok()) GTEST_SKIP() << "cannot mount here: " << mount->error();

    EXPECT_EQ(r.ok() ? "<no error>" : r.error(),
              "Failed to delete pier: " + pier + "/data/disk is the mount point of another file system");
    EXPECT_EQ(test::read_text(pier + "/data/disk/keep-0"), "keep");
    for (int i = 0; i < 20; ++i) EXPECT_EQ(test::read_text(outside + "/keep-" + std::to_string(i)), "keep") << i;
    EXPECT_TRUE(f.state->find_ship(pier).has_value());
  }
}

TEST(ShipRecords, DeleteShipKeepsTheRecordWhenTheFolderStays) {
  // A folder that cannot be emptied, root included: a file comes into it while it is deleted.
  Fixture f;
  const std::string pier = f.dir.sub("ships/zod");
  test::write_text(pier + "/.urb/log", "x");
  f.add(record(pier, "stopped"));
  fs::set_descent_hook_for_tests([&](const std::string& folder) {
    if (folder == pier + "/.urb") test::write_text(pier + "/.urb/late", "x");
  });
  auto r = delete_ship(*f.state, pier);
  fs::set_descent_hook_for_tests(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to delete pier: Directory not empty (os error 39)");
  EXPECT_EQ(get_running_ships(*f.state).size(), 1u) << "a failed delete can be retried";
}

// A delete that runs out of descriptors while it looks at the pier's folders says so, and the
// pier and its record stay.
TEST(ShipRecords, DeleteShipOutOfDescriptorsSaysTooManyOpenFiles) {
  Fixture f;
  const std::string pier = f.dir.sub("ships/zod");
  std::string at = pier;
  for (int i = 0; i < 64; ++i) at += "/d";
  test::write_text(at + "/f", "x");
  f.add(record(pier, "stopped"));
  Status r = ok();
  {
    test::FewDescriptors few(16);
    r = delete_ship(*f.state, pier);
  }
  EXPECT_EQ(r.ok() ? "deleted" : r.error(), "Failed to delete pier: Too many open files (os error 24)");
  EXPECT_EQ(test::read_text(at + "/f"), "x");
  EXPECT_EQ(get_running_ships(*f.state).size(), 1u);
}

TEST(ShipRecords, RemoveAndDeleteAnswerAFailedSave) {
  // The data folder cannot be written: the ship would come back at the next start.
  TempDir dir;
  test::write_text(dir.sub("blocker"), "");
  auto st = std::make_shared<ShipState>(dir.sub("blocker/data"));
  std::string pier = dir.sub("ships/zod");
  test::write_text(pier + "/.urb/keep", "x");
  const std::string err = st->save().error();
  for (bool del : {false, true}) {
    st->ships.lock()->push_back(record(pier));
    auto r = del ? delete_ship(*st, pier) : remove_ship(*st, pier);
    ASSERT_FALSE(r.ok()) << del;
    EXPECT_EQ(r.error(), err);
  }
  EXPECT_FALSE(fs::exists(pier)) << "the folder went before the save";
}

TEST(ShipRecords, NicknameRules) {
  std::string eighty, eighty_one;
  for (int i = 0; i < 80; ++i) eighty += "\u00e9";  // two bytes each
  eighty_one = eighty + "x";
  struct Case {
    std::string given;
    std::string stored;  // empty with `error` set: refused
    std::string error;
  };
  const std::vector<Case> cases = {
      {"  Home server \n", "Home server", ""},
      {eighty, eighty, ""},
      {" \t" + eighty + "\u3000 ", eighty, ""},  // blanks around are not counted
      {eighty_one, "", "Nickname must be 80 characters or less"},
      {"   ", "", ""},  // blanks only clear it
  };
  for (const auto& c : cases) {
    Fixture f;
    ShipInfo first = record("/p/zod");
    first.nickname = "old";
    f.add(first);
    f.add(first);
    auto r = set_server_nickname(f.app, *f.state, "/p/zod", c.given);
    auto list = get_running_ships(*f.state);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(list[0].nickname, "old");
      EXPECT_TRUE(f.app->events().empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(list[0].nickname, c.stored);
    EXPECT_EQ(list[1].nickname, "old");  // only the first record
    EXPECT_EQ(f.saved()[0].nickname, c.stored);
    auto ev = f.app->events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].name, "ship-nickname-updated");
    EXPECT_EQ(ev[0].payload, nlohmann::json({{"nickname", c.stored}, {"pier_path", "/p/zod"}}).dump());
  }
}

TEST(ShipRecords, NicknameErrors) {
  Fixture f;
  auto r = set_server_nickname(f.app, *f.state, "/p/none", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No server found at that path");

  // A failed save answers its text; the change stays in memory and nothing is announced.
  test::write_text(f.dir.sub("blocker"), "");
  auto st = std::make_shared<ShipState>(f.dir.sub("blocker/data"));
  auto app = std::make_shared<test::RecordingApp>(st);
  st->ships.lock()->push_back(record("/p/zod"));
  r = set_server_nickname(app, *st, "/p/zod", "new");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), st->save().error());
  EXPECT_EQ(st->ships.lock()->front().nickname, "new");
  EXPECT_TRUE(app->events().empty());
}

TEST(ShipRecords, RequestAccessCode) {
  struct Case {
    std::string status, code;
    std::optional<uint16_t> port;
    std::string error;
    std::vector<std::string> calls;
    std::vector<std::string> events;  // name + payload
  };
  const std::string ellipsis = "[hollin] Requesting access code via +code\u2026";
  const std::vector<Case> cases = {
      {"running", "lidlut-tabwed", 8080, "", {"name /p/zod 8080"},
       {R"(ship-code {"code":"lidlut-tabwed","pier_path":"/p/zod"})"}},
      {"running", " lidlut-tabwed ", std::nullopt, "", {},
       {R"(ship-code {"code":" lidlut-tabwed ","pier_path":"/p/zod"})"}},
      {"running", " \t", 8080, "", {"code /p/zod 8080", "name /p/zod 8080"},
       {"ship-log " + nlohmann::json({{"line", ellipsis}, {"pier_path", "/p/zod"}}).dump()}},
      {"running", "", std::nullopt, "Loopback dojo port is not available for this ship yet", {}, {}},
      {"booting", "lidlut-tabwed", 8080, "Ship must be running to request an access code", {}, {}},
      {"stopped", "", 8080, "Ship must be running to request an access code", {}, {}},
  };
  channel_threads_recorder().start_threads = false;  // only the calls are looked at
  for (const auto& c : cases) {
    Fixture f;
    f.channel_calls();
    ShipInfo s = record("/p/zod", c.status);
    s.accessCode = c.code;
    s.loopbackPort = c.port;
    f.add(s);
    auto r = request_access_code(f.app, *f.state, "/p/zod");
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(f.channel_calls(), c.calls) << c.status << "/" << c.code;
    std::vector<std::string> events;
    for (auto& e : f.app->events()) events.push_back(e.name + " " + e.payload);
    EXPECT_EQ(events, c.events);
  }
  channel_threads_recorder().start_threads = true;
  Fixture f;
  auto r = request_access_code(f.app, *f.state, "/p/zod");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No ship found at that path");
}

TEST(ShipRecords, SendDojo) {
  Fixture f;
  auto r = send_dojo(*f.state, "/p/zod", "+code");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No ship running at that path");

  auto [tx, rx] = make_channel<std::string>();
  f.state->stdin_senders.lock()->push_back({"/p/zod", tx});
  ASSERT_TRUE(send_dojo(*f.state, "/p/zod", "  +code ").ok());
  ASSERT_TRUE(send_dojo(*f.state, "/p/zod", "").ok());
  EXPECT_EQ(rx.recv(), std::optional<std::string>("  +code "));
  EXPECT_EQ(rx.recv(), std::optional<std::string>(""));

  {
    auto gone = std::move(rx);
  }
  r = send_dojo(*f.state, "/p/zod", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "sending on a closed channel");
  EXPECT_EQ(f.state->stdin_senders.lock()->size(), 1u);
}

}  // namespace
}  // namespace hollin::commands
