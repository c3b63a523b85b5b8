/*
 * Checks how a running ship is shut down: first by an exit request frame sent over the pier's
 * `.urb/conn.sock`, then by a `click` script, and last by killing the recorded PID. The early
 * tests take single steps: the frame's bytes, the handling of replies, the connect errors and the
 * wait on the lock file. The last test runs the whole chain from a table, with a scripted runtime
 * process and a scripted click, and compares log lines, shared state and the saved registry. The
 * reply time limit outlives a test, so the tests that shorten it set it back to 10 seconds.
 */
#include "commands/ships/ship_stop.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/procs.h"
#include "support/test_support.h"

namespace hollin::commands {
namespace {

using std::chrono::milliseconds;
using test::TempDir;

// The exit request frame, jammed by an independent encoder: 0x00, length 128, the 128 jam bytes.
const char* kExitFrameHex =
    "008000000019f0cdf2e4c8015f2c6cae1cc0630d2dccada5cc2e8c1df0dddeeadc017eba32b29632bb30760068abe70504a40d0404"
    "658e4e2ecc8d0c84c52e6cae2c050464870704c40f04442ccd8d4ca70d040405ee6dadace5ad4e0ea404eded8d0ca4844caeaeada5"
    "0c2f8d0e24c407c52f2505040405ae4eae4ca70d24c407c52f2515";

std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Unsigned, because a byte from 0x80 up could be negative as a plain char and index before the
  // table. 0x80 gives d[8] and d[0], so "80".
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

TEST(ShipStopJam, ExitFrameBytes) {
  std::string frame = exit_request_frame();
  // 1 leading byte, 4 length bytes (80 00 00 00, the low byte first, so 128) and 128 jam bytes
  // make 133.
  EXPECT_EQ(frame.size(), 133u);
  EXPECT_EQ(std::strlen(kExitThreadText), 87u);
  EXPECT_EQ(hex(frame), kExitFrameHex);
}

// A Unix socket listener made by the test.
struct Listener {
  int fd = -1;
  explicit Listener(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The zeroed struct and the size minus one keep the path terminated. A path too long for
    // `sun_path` would be cut, so the directories used here must stay short.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  // Closing leaves the socket file on disk. A second listener at the same path therefore needs an
  // unlink first, or its bind fails, while the refused-connection case depends on the file
  // staying.
  ~Listener() { ::close(fd); }
};

TEST(ShipStopJam, RepliesAreReadAndThrownAwayWithinTheBound) {
  TempDir dir;
  std::string pier = dir.sub("zod");
  ASSERT_TRUE(fs::create_dir_all(pier + "/.urb").ok());
  set_stop_reply_time_limit(milliseconds(200));
  {
    // Accepts (through the backlog) and never answers: bounded, and counted as sent.
    Listener silent(pier + "/.urb/conn.sock");
    EXPECT_TRUE(send_ship_stop_jam(pier).ok());
  }
  ::unlink((pier + "/.urb/conn.sock").c_str());
  {
    // Announces more than it sends, then hangs up; the request went out whole.
    Listener short_reply(pier + "/.urb/conn.sock");
    // Filled by the peer thread and read here only after the join, so it needs no lock.
    std::string got;
    std::thread peer([&] {
      int c = ::accept(short_reply.fd, nullptr, nullptr);
      char buf[512];
      // A stream socket may hand over the frame in pieces, so the peer reads on until it has all
      // 133 bytes or the sender closes. Its answer then has the length bytes ff 00 00 00, which is
      // 255 in the request's layout, followed by a single byte.
      while (got.size() < 133) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      ::write(c, "\x07\xff\x00\x00\x00\x01", 6);
      ::close(c);
    });
    EXPECT_TRUE(send_ship_stop_jam(pier).ok());
    peer.join();
    EXPECT_EQ(hex(got), kExitFrameHex);
  }
  set_stop_reply_time_limit(milliseconds(10'000));
}

TEST(ShipStopJam, ConnectErrors) {
  TempDir dir;
  ShipState state(dir.sub("data"));
  std::string pier = dir.sub("zod");
  ASSERT_TRUE(fs::create_dir_all(pier + "/.urb").ok());
  struct Case {
    std::string pier;
    std::string error;
  };
  std::string dead = dir.sub("dead");
  ASSERT_TRUE(fs::create_dir_all(dead + "/.urb").ok());
  { Listener gone(dead + "/.urb/conn.sock"); }  // the file stays, nobody listens
  // In order: no socket file; a file that nobody listens on; a path too long for a socket address
  // (101 characters plus the 15 of `/.urb/conn.sock` make 116, and Linux has room for 108 with the
  // terminator); and an embedded null, kept because the string is built with an explicit length of
  // 4.
  const std::vector<Case> cases = {
      {pier, "Failed to connect to conn.sock: No such file or directory (os error 2)"},
      {dead, "Failed to connect to conn.sock: Connection refused (os error 111)"},
      {"/" + std::string(100, 'a'), "Failed to connect to conn.sock: path must be shorter than SUN_LEN"},
      {std::string("/a\0b", 4), "Failed to connect to conn.sock: paths must not contain interior null bytes"},
  };
  for (const auto& c : cases) {
    auto r = ship_stop_jam(c.pier, state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ShipStop, WaitForExitReadsTheLockFile) {
  TempDir dir;
  ShipState state(dir.sub("data"));
  FakeClock fake;
  ScopedClock use(fake);
  std::string pier = dir.sub("zod");

  EXPECT_TRUE(wait_for_ship_exit(state, pier));  // no lock file: gone at the first check
  EXPECT_TRUE(fake.sleeps().empty());

  // The test's own process stands in for a runtime that never exits, so the wait must use up all
  // its tries: 20 sleeps of 500 ms, 10 seconds on the fake clock.
  test::write_text(pier + "/.urb/lock", std::to_string(::getpid()));
  EXPECT_FALSE(wait_for_ship_exit(state, pier));
  EXPECT_EQ(fake.sleeps(), std::vector<milliseconds>(20, milliseconds(500)));

  // An exited child that is not reaped yet is gone too.
  auto c = spawn({"true"});
  ASSERT_TRUE(c.ok());
  // The child stays a zombie until the `wait` at the end, so its PID cannot pass to another
  // process while the lock file names it.
  ASSERT_TRUE(test::wait_until([&] { return procs::is_zombie(c->pid()); }));
  test::write_text(pier + "/.urb/lock", std::to_string(c->pid()));
  // Drops the 20 sleeps of the previous wait, so that an empty list shows this one returned at its
  // first check.
  fake.clear_sleeps();
  EXPECT_TRUE(wait_for_ship_exit(state, pier));
  EXPECT_TRUE(fake.sleeps().empty());
  (void)c->wait();
}

// Scripts of the stand-in `click`; it gets "-kp", the pier and the thread text. It asks the
// runtime that the pier's lock file names (`.vere.lock`, else `.urb/lock`).
#define HOLLIN_CLICK_PID "pid=$(cat \"$2/.vere.lock\" 2>/dev/null || cat \"$2/.urb/lock\")\n"
// Sends SIGTERM, then returns only once the runtime is gone from /proc or its state, the third
// field of `stat`, is Z. The zombie check is needed because an exited runtime keeps its /proc
// entry until its parent reaps it.
const char* kClickStops = "#!/bin/sh\n" HOLLIN_CLICK_PID "kill -TERM \"$pid\"\n"
                          "while [ -e \"/proc/$pid\" ] && [ \"$(cut -d' ' -f3 \"/proc/$pid/stat\" 2>/dev/null)\" != Z ]; "
                          "do sleep 0.02; done\n";
// Reports success without waiting, so paired with a runtime that ignores SIGTERM it gives a click
// that was sent and changed nothing.
const char* kClickAsksOnly = "#!/bin/sh\n" HOLLIN_CLICK_PID "kill -TERM \"$pid\"\nexit 0\n";
#undef HOLLIN_CLICK_PID
// The text on stderr must turn up in the log, as the "boom" in `kClickFailed`. A case that uses
// this script and expects no such line also shows that click was not run.
const char* kClickFails = "#!/bin/sh\nprintf boom >&2\nexit 3\n";

// What the ship's record holds as its PID: nothing, the runtime's own, or that of a live `sleep`
// that has nothing to do with the pier.
enum class PidRecord { None, Runtime, Stale };

struct StopCase {
  std::string name;
  std::string runtime_script;
  const char* click;
  // When false, the pier has no entry in the ship list; the stop must still succeed and end the
  // runtime, but logs nothing.
  bool record = true;
  bool ours = true;  // the runtime is this program's child, in the running list
  PidRecord pid = PidRecord::Runtime;
  std::vector<std::string> lines;  // "{pid}" and "{stale}" stand for the ids
  bool stopped = true;              // false: the stop fails and the record stays
};

const std::string kJamFailed =
    "[hollin] Shutdown using jam failed: Failed to connect to conn.sock: No such file or directory (os error 2); trying click";
const std::string kClickFailed = "[hollin] Shutdown using click failed: click failed: boom; falling back to PID kill";

// Replaces the first occurrence of each key only, which is enough while no expected line repeats
// one. With pid 4321, "PID {pid}" becomes "PID 4321".
std::string fill(std::string s, pid_t pid, pid_t stale) {
  for (auto [key, value] : {std::pair<std::string, pid_t>{"{pid}", pid}, {"{stale}", stale}})
    if (auto at = s.find(key); at != std::string::npos) s.replace(at, key.size(), std::to_string(value));
  return s;
}

TEST(ShipStop, EscalationPaths) {
  const std::vector<StopCase> cases = {
      {"jam works", "mkpier\nlock\nconn-stop exit\nwait-stdin\n", kClickFails, true, true, PidRecord::Runtime,
       {"[hollin] Sent shutdown using jam", "[hollin] Ship exited after jam shutdown"}},
      {"no socket, click works", "term-exits\nlock\nwait-stdin\n", kClickStops, true, true, PidRecord::Runtime,
       {kJamFailed, "[hollin] Sent shutdown using click"}},
      {"no socket, click works, the lock's text form", "term-exits\nlock urb\nwait-stdin\n", kClickStops, true, true,
       PidRecord::Runtime, {kJamFailed, "[hollin] Sent shutdown using click"}},
      {"click fails, pid kill", "lock\nwait-stdin\n", kClickFails, true, true, PidRecord::Runtime,
       {kJamFailed, kClickFailed, "[hollin] Force-killed ship process PID {pid}"}},
      {"jam ignored, click fails, pid kill of a runtime not ours", "lock\nconn-stop close\nwait-stdin\n", kClickFails,
       true, false, PidRecord::Runtime,
       {"[hollin] Sent shutdown using jam", "[hollin] Ship still running after jam shutdown; trying click", kClickFailed,
        "[hollin] Force-killed ship process PID {pid}"}},
      {"no pid", "lock\nwait-stdin\n", kClickFails, true, true, PidRecord::None,
       {kJamFailed, kClickFailed, "[hollin] No PID recorded for final force-kill"}},
      {"stale pid is never signalled", "lock\nwait-stdin\n", kClickFails, true, true, PidRecord::Stale,
       {kJamFailed, kClickFailed, "[hollin] PID {stale} is no longer a runtime of this ship; not killed"}},
      {"no record", "lock\nwait-stdin\n", kClickFails, false, true, PidRecord::None, {}},
      {"runtime ignores everything", "ignore-term\nlock\nconn-stop ignore\nwait-stdin\n", kClickAsksOnly, true, false,
       PidRecord::None,
       {"[hollin] Sent shutdown using jam", "[hollin] Ship still running after jam shutdown; trying click",
        "[hollin] Sent shutdown using click", "[hollin] No PID recorded for final force-kill"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto state = std::make_shared<ShipState>(dir.sub("data"));
    auto app = std::make_shared<test::RecordingApp>(state, dir.sub("res"));
    test::write_text(dir.sub("res/resources/click"), c.click);
    ::chmod(dir.sub("res/resources/click").c_str(), 0755);
    std::string pier = dir.sub("zod");
    ASSERT_TRUE(fs::create_dir_all(pier + "/.urb").ok());  // measured once the ship is down
    test::install_fake_urbit(dir.sub("bin/urbit"), c.runtime_script);
    auto child = spawn({dir.sub("bin/urbit"), pier}, {Stdio::Pipe, Stdio::Null, Stdio::Null});
    ASSERT_TRUE(child.ok());
    pid_t pid = child->pid();
    // The stop must not start before the runtime has taken its lock, since the lock file is how
    // both the exit wait and the click scripts find it.
    ASSERT_TRUE(test::wait_until([&] { return test::pier_holder(pier).has_value(); }));
    // Scripts with `conn-stop` open the socket a little later. Without this wait the jam could
    // fail to connect and the log would follow another path.
    if (c.runtime_script.find("conn-stop") != std::string::npos) {
      ASSERT_TRUE(test::wait_until([&] { return fs::exists(pier + "/.urb/conn.sock"); }));
    }
    auto stale = spawn({"sleep", "30"});
    ASSERT_TRUE(stale.ok());

    std::optional<Child> kept;  // a runtime this program did not list
    // Moves the child away, which is why its PID was copied out beforehand. A runtime kept out of
    // the list can't be stopped through a child handle in the shared state.
    if (c.ours) state->running.lock()->push_back({pier, std::move(child.value()), 1});
    else kept.emplace(std::move(child.value()));
    // Another pier's entry, which the stop must leave in the list.
    state->running.lock()->push_back({"/other", spawn({"sleep", "30"}).value(), 2});
    auto [tx, rx] = make_channel<std::string>();
    state->stdin_senders.lock()->push_back({pier, tx});
    ShipInfo before;
    before.name = "zod";
    before.pierPath = pier;
    before.status = "running";
    before.url = "http://localhost:8080";
    before.accessCode = "lidlut-tabwed";
    before.loopbackPort = 12321;
    before.connPort = pier + "/.urb/conn.sock";
    before.loomSize = "31";
    if (c.pid == PidRecord::Runtime) before.pid = static_cast<uint32_t>(pid);
    if (c.pid == PidRecord::Stale) before.pid = static_cast<uint32_t>(stale->pid());
    if (c.record) state->ships.lock()->push_back(before);

    set_stop_reply_time_limit(milliseconds(300));
    FakeClock fake;
    Status r = ok();
    {
      // The fake clock covers the stop alone; the inner scope ends before the checks begin.
      ScopedClock use(fake);
      r = stop_ship_main(pier, app, *state);
    }
    set_stop_reply_time_limit(milliseconds(10'000));

    std::vector<std::string> want;
    for (const auto& l : c.lines) want.push_back(fill(l, pid, stale->pid()));
    // Compares the whole list in order, so a missing, extra or misplaced step fails the case.
    EXPECT_EQ(app->log_lines(), want);
    for (const auto& e : app->events_named("ship-log")) EXPECT_EQ(e.json().at("pier_path"), pier);

    auto running = state->running.lock();
    // Only the other pier may remain. This holds for the failing case too, because its runtime was
    // never listed.
    ASSERT_EQ(running->size(), 1u);
    EXPECT_EQ(running->front().pierPath, "/other");
    (void)running->front().child.kill();
    // Passes without testing anything when the stop is expected to fail; that branch checks below
    // that the runtime still lives.
    EXPECT_FALSE(procs::is_runtime_of_pier(static_cast<uint64_t>(pid), pier) && c.stopped);
    // Signal 0 delivers nothing and only asks whether the PID exists.
    EXPECT_EQ(::kill(stale->pid(), 0), 0) << "an unrelated process was signalled";
    (void)stale->kill();

    auto ships = *state->ships.lock();
    if (!c.record) {
      EXPECT_TRUE(r.ok());
      EXPECT_TRUE(ships.empty());
      EXPECT_TRUE(state->stdin_senders.lock()->empty());
    } else if (c.stopped) {
      ASSERT_TRUE(r.ok()) << r.error();
      // A stop clears the run's own fields (PID, URL and ports) and keeps the rest, such as the
      // name, access code and loom size.
      ShipInfo after = before;
      after.status = "stopped";
      after.pid.reset();
      after.url = "";
      after.loopbackPort.reset();
      after.connPort.reset();
      ASSERT_EQ(ships.size(), 1u);
      // The pier's size is measured once the ship is down.
      EXPECT_TRUE(ships[0].pierSizeBytes.has_value());
      EXPECT_EQ(app->events_named("ship-size-updated").size(), 1u);
      // The size depends on what the runtime left on disk, so it is taken from the result before
      // the comparison.
      after.pierSizeBytes = ships[0].pierSizeBytes;
      EXPECT_EQ(ship_to_compact(ships[0]), ship_to_compact(after));
      // The registry file must match the list in memory, or a restart would bring back the old
      // status.
      auto saved = registry_from_text(test::read_text(state->registry_path()));
      ASSERT_TRUE(saved.ok());
      EXPECT_EQ(saved.value(), ships);
      EXPECT_TRUE(state->stdin_senders.lock()->empty());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "Ship at " + pier + " is still running after every stop attempt");
      // After a failed stop the record is unchanged, still "running", and the stdin sender stays
      // because the runtime is still alive.
      EXPECT_EQ(ships_to_compact(ships), ships_to_compact({before}));
      EXPECT_TRUE(app->events_named("ship-size-updated").empty());
      EXPECT_EQ(state->stdin_senders.lock()->size(), 1u);
      EXPECT_TRUE(procs::is_runtime_of_pier(static_cast<uint64_t>(pid), pier));
    }
    // The unlisted runtime belongs to the test, and in the failing case it is still running, so it
    // is killed and reaped here.
    if (kept) {
      (void)kept->kill();
      (void)kept->wait();
    }
    // Selected by the case's name, so renaming that row would silently skip this check of the
    // bytes the runtime received.
    if (c.name == "jam works") {
      EXPECT_EQ(hex(test::read_text(pier + "/.urb/last-request")), kExitFrameHex);
    }
  }
}

}  // namespace
}  // namespace hollin::commands
