#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/channel.h"
#include "support/test_support.h"

namespace hollin {
namespace {

TEST(Process, CapturesOutputAndStatus) {
  auto r = run_capture({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_EQ(r->status.text(), "exit status: 3");
}

TEST(Process, FeedsInput) {
  RunOptions o;
  o.input = "hello\n";
  auto r = run_capture({"cat"}, o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "hello\n");
}

TEST(Process, ExecFailureIsReported) {
  auto r = spawn({"/nonexistent/program"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(Process, TimeoutKills) {
  RunOptions o;
  o.timeout = std::chrono::milliseconds(200);
  auto r = run_capture({"sleep", "30"}, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "timed out after 0 s");
}

TEST(Process, KillWaitAndKillAfterReap) {
  auto c = spawn({"sleep", "30"});
  ASSERT_TRUE(c.ok());
  auto none = c->try_wait();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(c->kill().ok());
  auto st = c->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->signal, 9);
  EXPECT_EQ(st->text(), "signal: 9 (SIGKILL)");
  EXPECT_FALSE(c->kill().ok());  // reaped: the pid may belong to someone else now
}

TEST(Process, GivenDescriptorsJoinChildrenAndStayTheCallers) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  SpawnOptions first;
  first.out = Stdio::Use;
  first.out_fd = p[1];
  auto writer = spawn({"printf", "ab"}, first);
  SpawnOptions second;
  second.in = Stdio::Use;
  second.in_fd = p[0];
  second.out = Stdio::Pipe;
  auto reader = spawn({"tr", "a-z", "A-Z"}, second);
  ASSERT_TRUE(writer.ok() && reader.ok());
  EXPECT_NE(::fcntl(p[0], F_GETFD), -1);  // still open here, for the caller to close
  ::close(p[0]);
  ::close(p[1]);
  Fd out = reader->take_stdout();
  EXPECT_EQ(read_all(out.get()).value(), "AB");
  EXPECT_TRUE(writer->wait()->success());
  EXPECT_TRUE(reader->wait()->success());

  SpawnOptions none;
  none.in = Stdio::Use;
  EXPECT_EQ(spawn({"true"}, none).error(), "Bad file descriptor (os error 9)");
}

TEST(Process, EnvironmentOverrides) {
  RunOptions o;
  o.env_set = {{"HOLLIN_X", "1"}};
  o.env_remove = {"HOME"};
  auto r = run_capture({"/bin/sh", "-c", "echo ${HOLLIN_X}-${HOME:-none}"}, o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "1-none\n");

  // What the program set for the web engine alone reaches no child, unless a child is given it.
  ::setenv("HOLLIN_ENGINE_ONLY", "1", 1);
  keep_variable_from_children("HOLLIN_ENGINE_ONLY");
  EXPECT_TRUE(kept_from_children("HOLLIN_ENGINE_ONLY=1"));
  EXPECT_FALSE(kept_from_children("HOLLIN_ENGINE=1"));
  auto kept = run_capture({"/bin/sh", "-c", "echo ${HOLLIN_ENGINE_ONLY:-none}-${HOLLIN_X:-none}"});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->out, "none-none\n");
  RunOptions given;
  given.env_set = {{"HOLLIN_ENGINE_ONLY", "2"}};
  auto told = run_capture({"/bin/sh", "-c", "echo ${HOLLIN_ENGINE_ONLY:-none}"}, given);
  ASSERT_TRUE(told.ok());
  EXPECT_EQ(told->out, "2\n");
}

// The line of /proc/<pid>/status that starts with `key`, as a number (the signal masks are hex).
uint64_t status_field(const std::string& status, const std::string& key) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 16);
  ADD_FAILURE() << "no " << key;
  return 0;
}
bool has_signal(uint64_t mask, int sig) { return (mask >> (sig - 1)) & 1; }

void on_signal(int) {}

// What a child starts with, whatever this program's own state: the program's ignored SIGPIPE and
// its handlers back at their defaults, a signal it ignores still ignored, nothing blocked, and only
// the descriptors it was given.
TEST(Process, AChildStartsCleanWhateverTheProgramHolds) {
  ignore_sigpipe();
  struct sigaction handled{};
  handled.sa_handler = on_signal;
  struct sigaction old_usr1{}, old_usr2{};
  ASSERT_EQ(::sigaction(SIGUSR1, &handled, &old_usr1), 0);
  ::signal(SIGUSR2, SIG_IGN);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);

  auto status = run_capture({"cat", "/proc/self/status"});
  ASSERT_TRUE(status.ok()) << status.error();
  const uint64_t ignored = status_field(status->out, "SigIgn");
  EXPECT_FALSE(has_signal(ignored, SIGPIPE));
  EXPECT_TRUE(has_signal(ignored, SIGUSR2));
  EXPECT_FALSE(has_signal(status_field(status->out, "SigCgt"), SIGUSR1));
  EXPECT_EQ(status_field(status->out, "SigBlk"), 0u);

  int given[2], kept[2];
  ASSERT_EQ(::pipe2(given, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(kept, O_CLOEXEC), 0);
  test::TempDir dir;
  SpawnOptions o;
  o.out = Stdio::Pipe;
  o.cwd = dir.path();
  o.own_process_group = true;
  o.inherit_fds = {given[1]};
  const std::string probe = "pwd; [ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && echo leads its group; "
                            "[ -e /dev/fd/" + std::to_string(given[1]) + " ] && echo has the given one; "
                            "[ -e /dev/fd/" + std::to_string(kept[1]) + " ] || echo not the other";
  auto child = spawn({"/bin/sh", "-c", probe}, o);
  ASSERT_TRUE(child.ok()) << child.error();
  Fd out = child->take_stdout();
  EXPECT_EQ(read_all(out.get()).value(), dir.path() + "\nleads its group\nhas the given one\nnot the other\n");
  EXPECT_TRUE(child->wait()->success());
  for (int fd : {given[0], given[1], kept[0], kept[1]}) ::close(fd);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGUSR2, SIG_DFL);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
}

// Libraries open files without close-on-exec; a child gets none of them, only its standard streams
// and the descriptors it is named to inherit.
TEST(Process, AChildHasOnlyItsStreamsAndTheNamedDescriptors) {
  Fd loose(::open("/dev/null", O_RDONLY));  // no close-on-exec, as a library leaves it
  ASSERT_TRUE(loose.valid());
  int given[2];
  ASSERT_EQ(::pipe2(given, O_CLOEXEC), 0);
  SpawnOptions o;
  o.in = Stdio::Null;
  o.out = Stdio::Null;
  o.err = Stdio::Null;
  o.inherit_fds = {given[1]};
  auto child = spawn({"sleep", "30"}, o);
  ASSERT_TRUE(child.ok()) << child.error();
  // The spawn returns once the exec has begun; the kernel closes the rest of the table a moment
  // later, so the table is read until it is what the child is given or the wait runs out.
  const std::set<int> expected{0, 1, 2, given[1]};
  std::set<int> open;
  test::wait_until([&] {
    open.clear();
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(child->pid()) + "/fd"))
      open.insert(std::stoi(e.path().filename().string()));
    return open == expected;
  });
  EXPECT_EQ(open, expected);
  EXPECT_TRUE(child->kill().ok());
  (void)child->wait();
  for (int fd : given) ::close(fd);
}

// As execvp looks a program up: a folder of PATH where it is not runnable is passed over for the
// next, and "not runnable" is told when none ran.
TEST(Process, ProgramsAreLookedUpAlongThePath) {
  test::TempDir dir;
  test::write_text(dir.sub("denied/prog"), "#!/bin/sh\necho denied\n");
  test::write_text(dir.sub("runs/prog"), "#!/bin/sh\necho runs\n");
  ASSERT_EQ(::chmod(dir.sub("denied/prog").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir.sub("runs/prog").c_str(), 0755), 0);
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  struct Case {
    std::string path;
    std::optional<std::string> out;  // none: the start fails with `error`
    std::string error;
  };
  const Case cases[] = {
      {dir.sub("missing") + ":" + dir.sub("denied") + ":" + dir.sub("runs"), "runs\n", ""},
      {dir.sub("missing") + ":" + dir.sub("denied"), std::nullopt, "Permission denied (os error 13)"},
      {dir.sub("missing"), std::nullopt, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ::setenv("PATH", c.path.c_str(), 1);
    auto r = run_capture({"prog"});
    ::setenv("PATH", saved.c_str(), 1);
    if (c.out) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->out, *c.out);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The soft and hard limits of open files of a process, from /proc.
std::pair<std::string, std::string> open_files_limits(const std::string& limits) {
  std::istringstream in(limits);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// The program raises its soft limit of open files to the hard one; every child gets the limit it
// was started with, from its first instruction on, and so does a program image that replaces it.
TEST(Process, TheProgramRaisesItsDescriptorLimitAndChildrenGetTheOneItStartedWith) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit started{256, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &started), 0);
  const std::string hard = std::to_string(before.rlim_max);

  ASSERT_TRUE(raise_descriptor_limit().ok());
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, before.rlim_max);
  EXPECT_EQ(now.rlim_max, before.rlim_max);

  // Read by the child's own program as it starts, and by its own child.
  auto r = run_capture({"/bin/sh", "-c", "ulimit -Sn; ulimit -Hn; /bin/sh -c 'ulimit -Sn'"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "256\n" + hard + "\n256\n");
  // A child with a file size limit of its own gets both.
  RunOptions sized;
  sized.file_size_limit = 512 * 3;
  auto both = run_capture({"/bin/sh", "-c", "ulimit -Sn; ulimit -f"}, sized);
  ASSERT_TRUE(both.ok()) << both.error();
  EXPECT_EQ(both->out, "256\n3\n");
  // Seen from outside, on a child that waits.
  SpawnOptions waits;
  waits.in = Stdio::Pipe;
  auto cat = spawn({"cat"}, waits);
  ASSERT_TRUE(cat.ok()) << cat.error();
  EXPECT_EQ(open_files_limits(test::read_text("/proc/" + std::to_string(cat->pid()) + "/limits")),
            std::make_pair(std::string("256"), hard));
  (void)cat->take_stdin();
  EXPECT_TRUE(cat->wait()->success());

  // For a restart: back to the started limit, and up again when the new image does not come.
  restore_started_descriptor_limit();
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, 256u);
  ASSERT_TRUE(raise_descriptor_limit().ok());
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, before.rlim_max);
  r = run_capture({"/bin/sh", "-c", "ulimit -Sn"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "256\n");

  restore_started_descriptor_limit();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

TEST(Channel, EndsWhenSendersGoAndFailsWhenReceiverGoes) {
  auto [tx, rx] = make_channel<std::string>();
  ASSERT_TRUE(tx.send("a").ok());
  {
    auto tx2 = tx;
    ASSERT_TRUE(tx2.send("b").ok());
  }
  EXPECT_EQ(rx.recv(), "a");
  EXPECT_EQ(rx.recv(), "b");
  tx = Sender<std::string>();
  EXPECT_EQ(rx.recv(), std::nullopt);

  auto pair = make_channel<int>();
  auto sender = pair.first;
  { auto gone = std::move(pair.second); }
  auto s = sender.send(1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "sending on a closed channel");
}

}  // namespace
}  // namespace hollin
