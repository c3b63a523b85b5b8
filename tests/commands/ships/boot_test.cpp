#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "commands/ships/boot.h"
#include "commands/ships/boot_existing.h"
#include "commands/maintenance/memory_stop.h"
#include "commands/maintenance/ship_stats.h"
#include "commands/channels/channel_threads.h"
#include "commands/ships/ship_records.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/procs.h"
#include "support/test_support.h"

namespace hollin {
namespace {

// These tests look at which channel threads are asked for; none is started.
HOLLIN_RECORD_CHANNEL_THREADS_ONLY();

using namespace commands;
using test::install_fake_urbit;
using test::read_text;
using test::RecordingApp;
using test::TempDir;
using test::write_text;

std::vector<std::string> split_args(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == pos) break;  // the empty line after one argument vector
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

struct Env {
  TempDir dir;
  std::shared_ptr<ShipState> state = std::make_shared<ShipState>(dir.sub("data"));
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>(state);
  std::string ships = dir.sub("ships");
  std::string urbit = path::join(ships, "urbit");

  // Ends every listed runtime and waits until each run's stdout reader has finished.
  ~Env() { stop_all(); }
  void stop_all() { wait_exited(test::end_all_runs(*state)); }
  void wait_exited(size_t n) {
    ASSERT_TRUE(test::wait_for_count(*app, "ship-exited", n)) << "runs did not end";
  }
  size_t exited() const { return app->events_named("ship-exited").size(); }
};

TEST(BootComet, CommandLinesByPierKindAndLoomSize) {
  enum Kind { New, WithRun, WithoutRun, PlainFile };
  struct Loom {
    std::optional<std::string> given;
    std::optional<std::string> stored;
  };
  const Loom looms[] = {{std::nullopt, std::nullopt}, {"", std::nullopt}, {"none", std::nullopt},
                        {" 31 ", "31"}, {"33", "33"}, {"\u200330\u2003", "30"}};
  for (Kind kind : {New, WithRun, WithoutRun, PlainFile}) {
    for (const auto& loom : looms) {
      SCOPED_TRACE(std::to_string(kind) + " loom " + loom.given.value_or("(absent)"));
      Env env;
      std::string pier = path::join(env.ships, "zod");
      std::string args_file = env.dir.sub("args");
      std::string script = "record-args " + args_file + "\nexit 0\n";
      install_fake_urbit(env.urbit, script);
      if (kind == WithRun) install_fake_urbit(pier + "/.run", script);
      if (kind == WithoutRun) {
        ASSERT_EQ(::mkdir(pier.c_str(), 0700), 0);
      }
      if (kind == PlainFile) write_text(pier, "not a folder");

      auto st = boot_comet(env.app, *env.state, env.urbit, env.ships, "zod", loom.given);
      ASSERT_TRUE(st.ok()) << st.error();
      env.wait_exited(1);

      std::vector<std::string> want;
      std::vector<std::string> loom_args;
      if (loom.stored) loom_args = {"--loom", *loom.stored};
      switch (kind) {
        case New:
          want = {env.urbit, "-c", pier};
          want.insert(want.end(), loom_args.begin(), loom_args.end());
          want.push_back("-t");
          break;
        case WithRun:
          want = {pier + "/.run"};
          want.insert(want.end(), loom_args.begin(), loom_args.end());
          want.push_back("-t");
          break;
        case WithoutRun:
        case PlainFile:
          want = {env.urbit};
          want.insert(want.end(), loom_args.begin(), loom_args.end());
          want.push_back("-t");
          want.push_back(pier);
          break;
      }
      EXPECT_EQ(split_args(read_text(args_file)), want);
      auto rec = env.state->find_ship(pier);
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->loomSize, loom.stored);
    }
  }
}

TEST(BootComet, NewCometRecordAndRun) {
  Env env;
  std::string pier = path::join(env.ships, "zod");
  std::string echo = env.dir.sub("stdin-echo");
  install_fake_urbit(env.urbit,
                     "mkpier\nlock\nout urbit 3.1\nout loopback live on http://localhost:12321\r\n"
                     "sleep 20\nout web interface live on http://localhost:8080\nout pier (123): live\n"
                     "stdin-until exit " + echo + "\nerr bye\nexit 0\n");
  ASSERT_TRUE(boot_comet(env.app, *env.state, env.urbit, env.ships, "zod", "33").ok());

  auto rec = env.state->find_ship(pier);
  ASSERT_TRUE(rec);
  ShipInfo want = blank_record("zod", pier, env.urbit);
  want.status = rec->status;  // booting, or already running by now
  want.pid = rec->pid;
  want.loomSize = "33";
  want.runtimeVersion = rec->runtimeVersion;
  want.loopbackPort = rec->loopbackPort;
  want.url = rec->url;
  want.pierSizeBytes = rec->pierSizeBytes;
  EXPECT_EQ(*rec, want);
  {
    auto running = env.state->running.lock();
    ASSERT_EQ(running->size(), 1u);
    EXPECT_EQ(running->at(0).pierPath, pier);
    EXPECT_EQ(static_cast<uint32_t>(running->at(0).child.pid()), rec->pid.value());
  }
  ASSERT_TRUE(env.app->wait_for_event("ship-ready"));
  rec = env.state->find_ship(pier);
  EXPECT_EQ(rec->status, "running");
  EXPECT_EQ(rec->url, "http://localhost:8080");
  EXPECT_EQ(rec->runtimeVersion, "3.1");

  {
    auto senders = env.state->stdin_senders.lock();
    ASSERT_EQ(senders->size(), 1u);
    ASSERT_TRUE(senders->at(0).sender.send("|hi").ok());
    ASSERT_TRUE(senders->at(0).sender.send("exit").ok());
  }
  env.wait_exited(1);
  EXPECT_EQ(read_text(echo), "|hi\nexit\n");
  rec = env.state->find_ship(pier);
  EXPECT_EQ(rec->status, "stopped");
  EXPECT_EQ(rec->pid, std::nullopt);
  EXPECT_EQ(rec->loopbackPort, std::nullopt);
  EXPECT_TRUE(rec->pierSizeBytes.has_value()) << "measured when the web interface came up";
  // The standard-error reader is a thread of its own: its last line may come after the exit.
  EXPECT_TRUE(env.app->wait_for([](const std::vector<test::RecordedEvent>& evs) {
    return std::any_of(evs.begin(), evs.end(), [](const test::RecordedEvent& e) {
      return e.name == "ship-log" && e.json().at("line") == "[stderr] bye";
    });
  })) << "no [stderr] bye";
  auto lines = env.app->log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[hollin] Ship URL http://localhost:8080"), lines.end());
  auto& calls = channel_threads_recorder();
  std::lock_guard<std::mutex> lock(calls.mu);
  EXPECT_NE(std::find(calls.calls.begin(), calls.calls.end(), "code " + pier + " 12321"), calls.calls.end());
}

TEST(BootComet, FoundRecordKeepsIdentityAndMeasuresFirst) {
  Env env;
  std::string pier = path::join(env.ships, "zod");
  write_text(pier + "/data", "1234567");
  ASSERT_TRUE(fs::create_dir_all(pier + "/.urb").ok());
  install_fake_urbit(env.urbit, "exit 0\n");
  ShipInfo old = blank_record("renamed", pier, "/old/urbit");
  old.accessCode = "code";
  old.runtimeVersion = "2.0";
  old.zuseVersion = "412";
  old.nickname = "Nick";
  old.url = "http://localhost:1";
  old.loopbackPort = 1;
  old.connPort = "/x";
  old.loomSize = "32";
  old.status = "stopped";
  env.state->ships.lock()->push_back(old);

  ASSERT_TRUE(boot_comet(env.app, *env.state, env.urbit, env.ships, "zod", std::nullopt).ok());
  auto evs = env.app->events();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs[0].name, "ship-size-updated") << "measured before the readers start";
  EXPECT_EQ(evs[0].json()["pierSizeBytes"], 7);
  auto rec = *env.state->find_ship(pier);
  EXPECT_EQ(rec.name, "renamed");
  EXPECT_EQ(rec.binaryPath, "/old/urbit");
  EXPECT_EQ(rec.accessCode, "code");
  EXPECT_EQ(rec.nickname, "Nick");
  EXPECT_EQ(rec.zuseVersion, "412");
  EXPECT_EQ(rec.loomSize, std::nullopt);
  EXPECT_EQ(env.state->ships.lock()->size(), 1u);
  env.wait_exited(1);
  rec = *env.state->find_ship(pier);
  EXPECT_EQ(rec.url, "");
  EXPECT_EQ(rec.connPort, std::nullopt);
  EXPECT_EQ(rec.runtimeVersion, "2.0");
}

std::string kBadName(const std::string& name) {
  return "Invalid folder name for the comet: " + name + " (a single folder name, not \".\" or \"..\", without \"/\")";
}

TEST(BootComet, Failures) {
  Env env;
  install_fake_urbit(env.urbit, "wait-stdin\n");
  ASSERT_TRUE(boot_comet(env.app, *env.state, env.urbit, env.ships, "busy", std::nullopt).ok());
  env.app->clear();
  struct Case {
    std::string binary, name;
    std::optional<std::string> loom;
    std::string error;
  };
  const Case cases[] = {
      {env.urbit, "x", "NONE", "Invalid loom size: NONE"},
      {env.urbit, "x", " 29 ", "Invalid loom size: 29"},
      {env.urbit, "x", "35", "Invalid loom size: 35"},
      {env.urbit, "busy", "31", "busy is already running"},
      {env.dir.sub("missing/urbit"), "x", std::nullopt, "Failed to launch urbit: No such file or directory (os error 2)"},
      // The pier is always one folder right inside the chosen one.
      {env.urbit, "", std::nullopt, "The comet's folder name is empty"},
      {env.urbit, " \t ", std::nullopt, "The comet's folder name is empty"},
      {env.urbit, "..", std::nullopt, kBadName("..")},
      {env.urbit, " . ", std::nullopt, kBadName(" . ")},
      {env.urbit, "a/../../b", std::nullopt, kBadName("a/../../b")},
      {env.urbit, "/etc", std::nullopt, kBadName("/etc")},
      {env.urbit, "zod/", std::nullopt, kBadName("zod/")},
      {env.urbit, std::string("zod\0x", 5), std::nullopt, kBadName(std::string("zod\0x", 5))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto st = boot_comet(env.app, *env.state, c.binary, env.ships, c.name, c.loom);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error);
  }
  EXPECT_EQ(env.state->ships.lock()->size(), 1u);
  EXPECT_EQ(env.state->running.lock()->size(), 1u);
  EXPECT_EQ(env.state->stdin_senders.lock()->size(), 1u);
  EXPECT_TRUE(env.app->events().empty());
}

TEST(BootComet, ExitedChildInListIsDroppedNotRunning) {
  Env env;
  install_fake_urbit(env.urbit, "exit 0\n");
  ASSERT_TRUE(boot_comet(env.app, *env.state, env.urbit, env.ships, "zod", std::nullopt).ok());
  env.wait_exited(1);
  ASSERT_TRUE(test::wait_until([&] { return !ShipState::verify_ship_status(path::join(env.ships, "zod")); }));
  // The new run gets the pier's dojo lines, not the dead run's feeder.
  std::string got = env.dir.sub("stdin");
  install_fake_urbit(env.urbit, "echo-stdin " + got + "\nexit 0\n");
  ASSERT_TRUE(boot_comet(env.app, *env.state, env.urbit, env.ships, "zod", std::nullopt).ok());
  EXPECT_EQ(env.state->running.lock()->size(), 1u);
  EXPECT_EQ(env.state->stdin_senders.lock()->size(), 1u);
  ASSERT_TRUE(send_dojo(*env.state, path::join(env.ships, "zod"), "hi").ok());
  EXPECT_TRUE(test::wait_until([&] { return read_text(got) == "hi\n"; })) << read_text(got);
  (void)test::end_all_runs(*env.state);
  env.wait_exited(2);
}

TEST(BootComet, ANewRecordThatCannotBeSavedIsTheAnswer) {
  // A data folder that cannot be written (a full disk alike): the new comet would be forgotten at
  // the next start, so the answer says so; its runtime runs on and stays listed, to be stopped.
  struct Case {
    const char* name;
    bool known;  // the record is already in the registry
  };
  for (const Case& c : {Case{"new comet", false}, Case{"known ship", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir.sub("blocker"), "");
    auto state = std::make_shared<ShipState>(dir.sub("blocker/data"));
    auto app = std::make_shared<RecordingApp>(state);
    const std::string ships = dir.sub("ships"), urbit = path::join(ships, "urbit"), pier = path::join(ships, "zod");
    install_fake_urbit(urbit, "wait-stdin\n");
    if (c.known) state->ships.lock()->push_back(blank_record("zod", pier, urbit));
    const std::string save_error = state->save().error();
    test::StderrCapture err;

    auto st = boot_comet(app, *state, urbit, ships, "zod", std::nullopt);
    if (c.known) {
      EXPECT_TRUE(st.ok()) << "the registry file still names the ship";
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), save_error);
      EXPECT_EQ(st.error(), "Not a directory (os error 20)") << "the system's text, as it is";
    }
    EXPECT_TRUE(is_ship_running(*state, pier));
    EXPECT_EQ(state->find_ship(pier)->status, "booting");
    EXPECT_EQ(state->stdin_senders.lock()->size(), 1u);
    EXPECT_EQ(test::end_all_runs(*state), 1u);
    ASSERT_TRUE(test::wait_for_count(*app, "ship-exited", 1));
  }
}

// A registry that holds as many ships as it may: a new comet is refused before its runtime starts,
// with nothing written; a ship the registry knows still boots.
TEST(BootComet, AFullShipListIsRefusedBeforeTheRuntimeStarts) {
  Env env;
  const std::string args = env.dir.sub("args");
  install_fake_urbit(env.urbit, "record-args " + args + "\nexit 0\n");
  {
    auto ships = env.state->ships.lock();
    for (size_t i = 0; i < kMaxShips; ++i)
      ships->push_back(blank_record("ship" + std::to_string(i), path::join(env.ships, "ship" + std::to_string(i)),
                                    env.urbit));
  }
  ASSERT_TRUE(env.state->save().ok());
  const std::string registry = read_text(env.state->registry_path());

  auto st = boot_comet(env.app, *env.state, env.urbit, env.ships, "zod", std::nullopt);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), ship_list_full_text());
  EXPECT_FALSE(fs::exists(args)) << "no runtime started";
  EXPECT_EQ(read_text(env.state->registry_path()), registry);
  EXPECT_EQ(env.state->ships.lock()->size(), kMaxShips);
  EXPECT_TRUE(env.state->schedules.lock()->empty());
  EXPECT_TRUE(env.app->events().empty());

  ASSERT_TRUE(boot_comet(env.app, *env.state, env.urbit, env.ships, "ship7", std::nullopt).ok());
  env.wait_exited(1);
}

struct Restart : ::testing::Test {
  FakeClock clock;
  ScopedClock scoped{clock};
  Env env;
  std::string pier;
  std::string args_file;
  void SetUp() override {
    pier = path::join(env.ships, "zod");
    args_file = env.dir.sub("args");
    install_fake_urbit(env.urbit, "mkpier\nrecord-args " + args_file + "\nwait-stdin\n");
  }
  std::vector<std::vector<std::string>> runs() {
    std::vector<std::vector<std::string>> out;
    std::string text = read_text(args_file);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find("\n\n", pos);
      out.push_back(split_args(text.substr(pos, end + 2 - pos)));
      pos = end + 2;
    }
    return out;
  }
};

TEST_F(Restart, RebootsWithTheRecordedLoomAfterTwoSeconds) {
  ASSERT_TRUE(boot_comet(env.app, *env.state, env.urbit, env.ships, "zod", "32").ok());
  ASSERT_TRUE(test::wait_until([&] { return runs().size() == 1; }));
  pid_t first = env.state->running.lock()->at(0).child.pid();
  clock.clear_sleeps();
  ASSERT_TRUE(restart_ship(env.app, *env.state, pier, std::nullopt).ok());
  auto sleeps = clock.sleeps();
  ASSERT_FALSE(sleeps.empty());
  EXPECT_EQ(sleeps.back(), std::chrono::milliseconds(2000));
  EXPECT_EQ(::kill(first, 0), -1) << "old runtime ended";
  ASSERT_TRUE(test::wait_until([&] { return runs().size() == 2; }));
  EXPECT_EQ(runs()[1], (std::vector<std::string>{env.urbit, "--loom", "32", "-t", pier}));
  EXPECT_EQ(env.state->running.lock()->size(), 1u);
  EXPECT_EQ(env.state->stdin_senders.lock()->size(), 1u);
  env.wait_exited(1);  // the old run's reader has ended...
  auto rec = *env.state->find_ship(pier);
  EXPECT_EQ(rec.status, "booting") << "...without touching the new run";
  EXPECT_EQ(rec.pid, static_cast<uint32_t>(env.state->running.lock()->at(0).child.pid()));

  ASSERT_TRUE(restart_ship(env.app, *env.state, pier, "none").ok());
  ASSERT_TRUE(test::wait_until([&] { return runs().size() == 3; }));
  EXPECT_EQ(runs()[2], (std::vector<std::string>{env.urbit, "-t", pier}));
  EXPECT_EQ(env.state->find_ship(pier)->loomSize, std::nullopt);
}

TEST_F(Restart, RecordedPidIsKilledAndNoPierPathKill) {
  // Two runtimes of the pier outside the list: only the recorded one may be killed.
  SpawnOptions keep_stdin;  // their stdin stays open, so they wait
  keep_stdin.in = Stdio::Pipe;
  auto a = spawn({env.urbit, "-t", pier}, keep_stdin);
  auto b = spawn({env.urbit, "-t", pier}, keep_stdin);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(test::wait_until([&] { return runs().size() == 2; }));
  ShipInfo rec = blank_record("zod", pier, env.urbit);
  rec.pid = static_cast<uint32_t>(a->pid());
  env.state->ships.lock()->push_back(rec);
  // The other one still runs on the pier: no second runtime is started beside it.
  Status again = restart_ship(env.app, *env.state, pier, std::nullopt);
  EXPECT_EQ(again.ok() ? "<no error>" : again.error(), "zod is already running");
  auto sa = a->wait();
  EXPECT_EQ(sa->signal, SIGKILL);
  EXPECT_FALSE(b->try_wait().value().has_value()) << "no pier-path kill when a pid is recorded";
  EXPECT_EQ(runs().size(), 2u);

  // Without a pid every runtime of the pier is killed.
  env.state->ships.lock()->at(0).pid.reset();
  env.stop_all();
  ASSERT_TRUE(restart_ship(env.app, *env.state, pier, std::nullopt).ok());
  auto sb = b->wait();
  EXPECT_EQ(sb->signal, SIGKILL);
}

// Two records of one pier, the other spelling running: a restart of the one without a pid would
// kill the other's runtime by the folder. It answers that the ship runs and kills nothing.
TEST_F(Restart, AnotherRecordsRunOfTheFolderIsLeftRunning) {
  ASSERT_TRUE(fs::create_dir_all(pier).ok());
  ASSERT_EQ(::symlink("zod", path::join(env.ships, "link").c_str()), 0);
  struct Row { const char* name; std::string text; std::string record_name; };
  for (const Row& row : {Row{"a link to it", path::join(env.ships, "link"), "link"},
                         Row{"a trailing slash", pier + "/", "zod"},
                         Row{"a dot in the path", env.ships + "/./zod", "zod"}}) {
    SCOPED_TRACE(row.name);
    env.state->ships.lock()->clear();
    env.state->ships.lock()->push_back(blank_record("zod", pier, env.urbit));
    env.state->ships.lock()->push_back(blank_record(row.record_name, row.text, env.urbit));
    const size_t before = runs().size();
    ASSERT_TRUE(restart_ship(env.app, *env.state, row.text, std::nullopt).ok());
    ASSERT_TRUE(test::wait_until([&] { return runs().size() == before + 1; }));
    pid_t twin = env.state->running.lock()->at(0).child.pid();

    clock.clear_sleeps();
    Status again = restart_ship(env.app, *env.state, pier, std::nullopt);
    EXPECT_EQ(again.ok() ? "<no error>" : again.error(), "zod is already running");
    EXPECT_TRUE(clock.sleeps().empty()) << "nothing killed, no pause";
    ASSERT_EQ(env.state->running.lock()->size(), 1u);
    EXPECT_EQ(env.state->running.lock()->at(0).pierPath, row.text);
    EXPECT_FALSE(env.state->running.lock()->at(0).child.try_wait().value().has_value()) << "the running one lives";
    EXPECT_TRUE(procs::is_live(static_cast<uint64_t>(twin)));
    EXPECT_EQ(runs().size(), before + 1);
    env.stop_all();
  }
}

TEST_F(Restart, Failures) {
  env.state->ships.lock()->push_back(blank_record("root", "/", env.urbit));
  struct Case {
    std::string pier;
    std::optional<std::string> loom;
    std::string error;
  };
  const Case cases[] = {
      {pier, std::nullopt, "No ship found at that path"},
      {"/", std::nullopt, "Could not determine pier directory"},
      {"/", "36", "Invalid loom size: 36"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto st = restart_ship(env.app, *env.state, c.pier, c.loom);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error);
  }
  EXPECT_TRUE(clock.sleeps().empty()) << "nothing killed, no pause";
}

// A record that has been up is a ship that was: when its pier path cannot be examined (a disk not
// mounted, the folder moved away), a restart says so and makes no new comet in its place. "Has been
// up" is evidence that the pier was there: a pier size ever measured, an azimuth name, an access
// code, a URL or a port. A runtime version alone is none: the runtime prints it first, before it
// opens or makes a pier. Only a record without any of them boots as a new comet.
TEST_F(Restart, AShipThatWasUpIsNeverBootedAnewWhereItsPierIsMissing) {
  struct Row {
    const char* name;
    std::function<void(ShipInfo&)> evidence;
    bool up;
  };
  const std::vector<Row> rows = {
      {"nothing", [](ShipInfo&) {}, false},
      {"a runtime version alone", [](ShipInfo& r) { r.runtimeVersion = "3.1"; }, false},
      {"a pier size, even of nothing", [](ShipInfo& r) { r.pierSizeBytes = 0; }, true},
      {"an azimuth name", [](ShipInfo& r) { r.azimuthName = "~zod"; }, true},
      {"an access code", [](ShipInfo& r) { r.accessCode = "lidlut-tabwed-pillex-ridrup"; }, true},
      {"a URL", [](ShipInfo& r) { r.url = "http://localhost:8080"; }, true},
      {"a loopback port", [](ShipInfo& r) { r.loopbackPort = 12321; }, true},
      {"a conn.c endpoint", [](ShipInfo& r) { r.connPort = "/s/zod/.urb/conn.sock"; }, true},
  };
  enum class Gone { Missing, DanglingLink };
  enum class By { Card, Maintenance };
  for (const Row& row : rows) {
    for (Gone gone : {Gone::Missing, Gone::DanglingLink}) {
      for (By by : {By::Card, By::Maintenance}) {
        SCOPED_TRACE(std::string(row.name) + "/" + std::to_string(static_cast<int>(gone)) + "/" +
                     std::to_string(static_cast<int>(by)));
        env.stop_all();
        env.app->clear();
        std::remove(args_file.c_str());
        (void)fs::remove_all(env.ships + "/moved");
        (void)fs::remove_all(pier);
        env.state->ships.lock()->clear();
        if (gone == Gone::DanglingLink) {
          ASSERT_EQ(::symlink("moved/zod", pier.c_str()), 0);
        }
        ShipInfo rec = blank_record("zod", pier, env.urbit);
        rec.status = "stopped";
        row.evidence(rec);
        EXPECT_EQ(never_up(rec), !row.up);
        env.state->ships.lock()->push_back(rec);
        clock.clear_sleeps();

        Status r = by == By::Card ? restart_ship(env.app, *env.state, pier, std::nullopt)
                                  : restart_ship_after_maintenance(pier, env.app);
        if (!row.up) {
          ASSERT_TRUE(r.ok()) << r.error();
          ASSERT_TRUE(test::wait_until([&] { return runs().size() == 1; }));
          EXPECT_EQ(runs()[0], (std::vector<std::string>{env.urbit, "-c", pier, "-t"})) << "the new comet";
          continue;
        }
        EXPECT_EQ(r.ok() ? "<no error>" : r.error(), "Pier not found at " + pier);
        EXPECT_FALSE(fs::exists(args_file)) << "no runtime started";
        struct stat st{};
        if (gone == Gone::Missing) {
          EXPECT_NE(::lstat(pier.c_str(), &st), 0) << "nothing made at the old path";
        }
        EXPECT_FALSE(fs::exists(pier)) << "nothing made where the link leads";
        EXPECT_EQ(*env.state->find_ship(pier), rec) << "the record as it was";
        EXPECT_TRUE(env.state->running.lock()->empty());
        EXPECT_TRUE(env.app->events_named("ship-size-updated").empty());
        EXPECT_TRUE(clock.sleeps().empty()) << "nothing ended, no pause";
      }
    }
  }
}

// The evidence as the boots leave it: a comet whose runtime printed its version and died before it
// made its folder was never up and boots anew; an existing pier whose first run ended at once was
// there, and once it is moved away its restart makes nothing in its place.
TEST_F(Restart, FirstRunsThatEndAtOnceLeaveTheEvidenceTheyHave) {
  install_fake_urbit(env.urbit, "record-args " + args_file + "\nout urbit 3.1\nexit 1\n");
  ASSERT_TRUE(boot_comet(env.app, *env.state, env.urbit, env.ships, "zod", std::nullopt).ok());
  env.wait_exited(1);
  ASSERT_EQ(env.state->find_ship(pier)->runtimeVersion, "3.1");
  ASSERT_TRUE(restart_ship(env.app, *env.state, pier, std::nullopt).ok());
  env.wait_exited(2);
  EXPECT_EQ(runs(), (std::vector<std::vector<std::string>>(2, {env.urbit, "-c", pier, "-t"})));

  const std::string kept = path::join(env.ships, "kept");
  install_fake_urbit(env.urbit, "record-args " + args_file + "\nexit 0\n");
  ASSERT_TRUE(fs::create_dir_all(kept + "/.urb").ok());
  ASSERT_TRUE(boot_existing(env.app, *env.state, kept, std::nullopt).ok());
  env.wait_exited(3);
  ASSERT_EQ(::rename(kept.c_str(), (kept + "-moved").c_str()), 0);
  clock.clear_sleeps();
  Status r = restart_ship(env.app, *env.state, kept, std::nullopt);
  EXPECT_EQ(r.ok() ? "<no error>" : r.error(), "Pier not found at " + kept);
  EXPECT_EQ(runs().size(), 3u) << "no runtime started";
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(clock.sleeps().empty()) << "nothing ended, no pause";
}

// A comet booted into a folder the person made, whose runtime ends at once without making a pier,
// leaves a folder without `.urb`: nothing measures it, so the record stays one that has never been
// up, also once the program has been started again and has measured every pier. Its restart and
// the wizard's comet at its place boot it again.
TEST_F(Restart, AFirstRunThatMadeNoPierBootsAgainAfterTheProgramStartsAgain) {
  install_fake_urbit(env.urbit, "record-args " + args_file + "\nout urbit 3.1\nexit 1\n");
  ASSERT_TRUE(fs::create_dir_all(pier).ok());
  ASSERT_TRUE(boot_comet(env.app, *env.state, env.urbit, env.ships, "zod", std::nullopt).ok());
  env.wait_exited(1);
  env.stop_all();

  // The program's next start: the registry read back, every pier measured.
  auto again = ShipState::create(env.state->app_data_dir());
  auto app = std::make_shared<RecordingApp>(again);
  ASSERT_TRUE(refresh_all_sizes_now(app, *again).ok());
  auto rec = again->find_ship(pier);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->runtimeVersion, "3.1");
  EXPECT_FALSE(rec->pierSizeBytes.has_value());
  EXPECT_TRUE(never_up(*rec));

  Status restarted = restart_ship(app, *again, pier, std::nullopt);
  EXPECT_EQ(restarted.ok() ? "" : restarted.error(), "");
  ASSERT_TRUE(test::wait_for_count(*app, "ship-exited", 1));
  Status comet = boot_comet(app, *again, env.urbit, env.ships, "zod", std::nullopt);
  EXPECT_EQ(comet.ok() ? "" : comet.error(), "");
  ASSERT_TRUE(test::wait_for_count(*app, "ship-exited", 2));
  ASSERT_TRUE(test::wait_for_count(*app, "ship-exited", test::end_all_runs(*again)));

  EXPECT_EQ(runs(), (std::vector<std::vector<std::string>>(3, {env.urbit, "-t", pier})));
  EXPECT_TRUE(app->events_named("ship-size-updated").empty());
  ASSERT_EQ(again->ships.lock()->size(), 1u);
  EXPECT_TRUE(never_up(again->ships.lock()->front()));
}

// The restart boots the folder and name of the record; the run stays under the record's own text.
TEST_F(Restart, TrailingSlashPierKeepsItsOneRecord) {
  std::string slashed = pier + "/";
  env.state->ships.lock()->push_back(blank_record("zod", slashed, env.urbit));
  ASSERT_TRUE(restart_ship(env.app, *env.state, slashed, std::nullopt).ok());
  auto ships = *env.state->ships.lock();
  ASSERT_EQ(ships.size(), 1u);
  EXPECT_EQ(ships[0].pierPath, slashed);
  EXPECT_EQ(ships[0].status, "booting");
  ASSERT_EQ(env.state->running.lock()->size(), 1u);
  EXPECT_EQ(env.state->running.lock()->front().pierPath, slashed);
}

}  // namespace
}  // namespace hollin
