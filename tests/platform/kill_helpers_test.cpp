#include "platform/kill_helpers.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"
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
  // They take no lock: the published runtime would refuse the second runtime on zod.
  test::install_fake_urbit(dir.sub("bin/urbit"), "hang\n");
  test::install_fake_urbit(zod + "/.run", "hang\n");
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
      {{"/opt/vere", "/s/zod"}, true},
      {{"urbit", "/s/zod2"}, false},
      {{"urbit", "/s/zod/x"}, false},
      {{"sleep", "/s/zod"}, false},
      {{"/s/zod2/.run"}, false},
      {{"myurbit", "/s/zod"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(procs::is_runtime_cmdline(c.argv, "/s/zod"), c.want) << c.argv[0];
}

// Starts `argv` (in `cwd` when given), writes its pid into the lock file of `zod` when it holds the
// lock, and checks every answer of the matcher about it for the pier `pier`. A program that takes
// `zod`'s `.vere.lock` itself (a copy of the fake runtime called `mylocking`) is waited for until it
// holds it.
void expect_match(const std::vector<std::string>& argv, const std::string& cwd, const std::string& zod, bool holds_lock,
                  const std::string& pier, const std::string& binary, bool want) {
  SpawnOptions opts{Stdio::Null, Stdio::Null, Stdio::Null};
  if (!cwd.empty()) opts.cwd = cwd;
  Child p = spawn(argv, opts).value();
  ASSERT_TRUE(test::wait_until([&] { return cmdline_of(p.pid()) == argv; }));
  if (path::file_name(argv[0]) == "mylocking")
    ASSERT_TRUE(test::wait_until([&] { return vere_lock_holder(zod) == p.pid(); }));
  const std::string lock = zod + "/.urb/lock";
  if (holds_lock) test::write_text(lock, std::to_string(p.pid()));
  EXPECT_EQ(is_runtime_of_pier(static_cast<uint64_t>(p.pid()), pier, binary), want);
  auto pids = runtime_pids_of_pier(pier + "/", binary).value();
  EXPECT_EQ(std::count(pids.begin(), pids.end(), p.pid()), want ? 1 : 0);
  EXPECT_EQ(lock_names_runtime(lock, pier, binary), holds_lock && want);
  ::unlink(lock.c_str());
  (void)p.kill();
  (void)p.wait();
}

// Live processes: paths as each process reads them, the lock file's pid and the recorded runtime.
TEST(ProcessMatch, LiveProcesses) {
  test::TempDir dir;
  const std::string s = dir.sub("s"), zod = dir.sub("s/zod"), link = dir.sub("link"), away = dir.sub("away");
  ASSERT_TRUE(fs::create_dir_all(zod + "/.urb").ok() && fs::create_dir_all(dir.sub("s/zod2")).ok() &&
              fs::create_dir_all(away).ok());
  ASSERT_EQ(::symlink(s.c_str(), link.c_str()), 0);
  const std::string urbit = dir.sub("bin/urbit"), mine = dir.sub("bin/myruntime"), other = dir.sub("bin/other");
  test::install_fake_urbit(urbit, "hang\n");
  test::install_fake_urbit(zod + "/.run", "hang\n");
  test::copy_fake_urbit(mine, "hang\n");
  test::copy_fake_urbit(other, "hang\n");
  const std::string locking = dir.sub("bin/mylocking");
  test::copy_fake_urbit(locking, "lock\nhang\n");

  enum class Lock { None, NamesIt };
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string cwd;
    bool want;
    std::string binary = "";  // the recorded runtime
    Lock lock = Lock::None;
  };
  const std::vector<Case> cases = {
      {"relative, from the parent", {urbit, "zod"}, s, true},
      {"dotted, from the parent", {urbit, "-t", "./zod/"}, s, true},
      {"up and down again", {urbit, "../s/zod"}, away, true},
      {"relative, from elsewhere", {urbit, "zod"}, away, false},
      {"doubled slash", {urbit, s + "//zod"}, "", true},
      {"a dot inside", {urbit, s + "/./zod/."}, "", true},
      {"through a link", {urbit, link + "/zod"}, "", true},
      {"a longer pier", {urbit, "zod2"}, s, false},
      {"inside the pier", {urbit, zod + "/x"}, "", false},
      {"the pier's .run, spelled otherwise", {s + "/./zod/.run", "-t"}, "", true},
      {"any name, holding .vere.lock", {locking, zod}, "", true},
      {"any name, named by .urb/lock", {mine, zod}, "", false, "", Lock::NamesIt},
      {"any name, named by .urb/lock, naming another pier", {mine, dir.sub("s/zod2")}, "", false, "", Lock::NamesIt},
      {"the recorded runtime, named by .urb/lock", {mine, zod}, "", true, mine, Lock::NamesIt},
      {"any name, the recorded runtime", {mine, zod}, "", true, mine},
      {"the recorded runtime, naming another pier", {mine, dir.sub("s/zod2")}, "", false, mine},
      {"any name, another runtime recorded", {mine, zod}, "", false, other},
      {"any name, nothing more", {mine, zod}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_match(c.argv, c.cwd, zod, c.lock == Lock::NamesIt, zod, c.binary, c.want);
  }
}

// Children are told by their program's file name, whatever their arguments; a child that has ended
// (a zombie, not yet reaped) is not listed.
TEST(ProcessMatch, LiveChildrenByProgramName) {
  test::TempDir dir;
  const std::string writer = dir.sub("bin/writer");
  ASSERT_TRUE(fs::create_dir_all(dir.sub("bin")).ok());
  test::copy_fake_urbit(writer, "hang\n");
  Child child = start({writer, "writer2"});
  const pid_t self = ::getpid();
  ASSERT_TRUE(test::wait_until([&] { return live_children_running(self, "writer").size() == 1; }));
  EXPECT_EQ(live_children_running(self, "writer"), std::vector<pid_t>{child.pid()});
  EXPECT_TRUE(live_children_running(self, "writer2").empty()) << "an argument is not the program";
  EXPECT_TRUE(live_children_running(self, "write").empty());
  EXPECT_TRUE(live_children_running(1, "writer").empty()) << "another process's children";
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  ASSERT_TRUE(wait_for_end(static_cast<uint64_t>(child.pid()), milliseconds(10000)));
  EXPECT_TRUE(live_children_running(self, "writer").empty());
  (void)child.wait();
}

// A runtime started on a bind mount of the pier (or on the pier, with the mount as the pier path)
// names the pier: its path arguments are compared as folders.
TEST(ProcessMatch, ThroughABindMount) {
  test::TempDir dir;
  const std::string zod = dir.sub("s/zod"), bound = dir.sub("bound");
  ASSERT_TRUE(fs::create_dir_all(zod + "/.urb").ok() && fs::create_dir_all(bound).ok() &&
              fs::create_dir_all(dir.sub("s/zod2")).ok());
  const std::string urbit = dir.sub("bin/urbit"), mine = dir.sub("bin/myruntime");
  test::install_fake_urbit(urbit, "hang\n");
  test::install_fake_urbit(zod + "/.run", "hang\n");
  test::copy_fake_urbit(mine, "hang\n");
  const std::string locking = dir.sub("bin/mylocking");
  test::copy_fake_urbit(locking, "lock\nhang\n");
  test::TestMount mount(test::TestMount::Kind::Bind, bound, zod);
  if (!mount.ok()) GTEST_SKIP() << "cannot bind-mount here: " << mount.error();

  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string cwd;
    std::string pier;  // the pier path asked about
    bool want;
    bool holds_lock = false;
  };
  const std::vector<Case> cases = {
      {"the mount, absolute", {urbit, "-t", bound}, "", zod, true},
      {"the mount, with a slash", {urbit, bound + "/"}, "", zod, true},
      {"the mount, relative", {urbit, "bound"}, dir.path(), zod, true},
      {"the mount's .run", {bound + "/.run", "-t"}, "", zod, true},
      {"the pier, asked by the mount", {urbit, zod}, "", bound, true},
      {"inside the mount", {urbit, bound + "/.urb"}, "", zod, false},
      {"the mount, another pier asked", {urbit, bound}, "", dir.sub("s/zod2"), false},
      {"any name, holding .vere.lock on the mount", {locking, bound}, "", zod, true},
      {"any name, named by .urb/lock on the mount", {mine, bound}, "", zod, false, true},
      {"any name, not holding the lock, on the mount", {mine, bound}, "", zod, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_match(c.argv, c.cwd, zod, c.holds_lock, c.pier, "", c.want);
  }
}

// The one rule for a pier's lock files: `.urb/lock` holds the pier while the pid it names is a live
// runtime of that pier, and only then stays. A pid that is gone, out of range, or now another
// process's (a runtime of another pier, which that pier's own lock names, too) leaves a stale file
// that goes. `.vere.lock` holds it while a process holds its lock, whatever its text says.
TEST(LockFiles, HoldThePierOnlyWhileTheirPidIsARuntimeOfIt) {
  test::TempDir dir;
  const std::string zod = dir.sub("s/zod"), nec = dir.sub("s/nec");
  ASSERT_TRUE(fs::create_dir_all(zod + "/.urb").ok() && fs::create_dir_all(nec).ok());
  const std::string urbit = dir.sub("bin/urbit");
  test::install_fake_urbit(urbit, "hang\n");
  const std::string other = dir.sub("bin2/urbit");
  test::install_fake_urbit(other, "lock urb\nhang\n");
  Child runtime = start({urbit, zod});
  Child other_pier = start({other, nec});
  Child sleeper = start({"sleep", "30"});
  for (Child* c : {&runtime, &other_pier})
    ASSERT_TRUE(test::wait_until([&] { return cmdline_of(c->pid()).size() == 2; }));
  ASSERT_TRUE(test::wait_until([&] { return read_lock_pid(nec) == static_cast<uint32_t>(other_pier.pid()); }));
  struct Case { std::string text; bool held; };
  const std::vector<Case> cases = {{std::to_string(runtime.pid()), true},
                                   {" +" + std::to_string(runtime.pid()) + "\n", true},
                                   {std::to_string(other_pier.pid()), false},
                                   {std::to_string(sleeper.pid()), false},
                                   {std::to_string(test::gone_pid()), false},
                                   {"1", false},
                                   {"0", false},
                                   {"junk", false},
                                   {"", false}};
  for (const char* name : {".urb/lock", ".vere.lock"}) {
    const std::string lock = path::join(zod, name);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.text);
      const bool held = c.held && name == std::string(".urb/lock");
      test::write_text(lock, c.text);
      EXPECT_EQ(lock_names_runtime(lock, zod), held);
      EXPECT_EQ(remove_lock_unless_held(lock, zod), !held);
      EXPECT_EQ(fs::exists(lock), held);
    }
    EXPECT_TRUE(remove_lock_unless_held(path::join(zod, "missing"), zod));
  }
  // The runtime's own lock, held by a process whatever the file's text says.
  const std::string holder_program = dir.sub("bin3/urbit");
  test::install_fake_urbit(holder_program, "lock\nhang\n");
  Child holder = start({holder_program, zod});
  const std::string vere = path::join(zod, ".vere.lock");
  ASSERT_TRUE(test::wait_until([&] { return vere_lock_holder(zod) == holder.pid(); }));
  for (const std::string& text : {std::to_string(holder.pid()), std::string("junk"), std::string()}) {
    SCOPED_TRACE("held .vere.lock: " + text);
    test::write_text(vere, text);
    EXPECT_TRUE(lock_names_runtime(vere, zod));
    EXPECT_FALSE(remove_lock_unless_held(vere, zod));
    EXPECT_TRUE(fs::exists(vere));
  }
  (void)holder.kill();
  (void)holder.wait();
  EXPECT_EQ(vere_lock_holder(zod), std::nullopt) << "the kernel forgets it when the process ends";
  EXPECT_TRUE(remove_lock_unless_held(vere, zod));
  for (Child* c : {&runtime, &other_pier, &sleeper}) {
    (void)c->kill();
    (void)c->wait();
  }
}

}  // namespace
}  // namespace hollin::procs
