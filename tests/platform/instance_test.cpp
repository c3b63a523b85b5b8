#include "platform/instance.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace hollin::instance {
namespace {

using namespace std::chrono_literals;

std::optional<Hold> take(const std::string& folder) {
  auto r = try_take(folder);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? std::move(r).value() : std::nullopt;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat x {}, y {};
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Whether process `pid` has a descriptor open on `file`.
bool has_open(pid_t pid, const std::string& file) {
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fds.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.' && same_file(fds + "/" + e->d_name, file)) found = true;
  ::closedir(d);
  return found;
}

TEST(Hold, OnePerFolderOnAFileThatStays) {
  test::TempDir dir;
  const std::string a = dir.sub("a/hollin"), b = dir.sub("b/hollin");
  auto first = take(a);
  ASSERT_TRUE(first.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((a + "/" + kLockFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(holder_of(a), ::getpid());

  EXPECT_FALSE(take(a).has_value()) << "a second hold of the same folder";
  auto other = take(b);
  EXPECT_TRUE(other.has_value()) << "another folder is not in the way";

  first.reset();
  EXPECT_TRUE(fs::exists(a + "/" + kLockFile)) << "the lock file is never removed";
  EXPECT_EQ(holder_of(a), std::nullopt);
  EXPECT_TRUE(take(a).has_value()) << "once let go it is taken at once";
}

TEST(Hold, ALockFileOfOtherModeBecomesPrivate) {
  test::TempDir dir;
  const std::string folder = dir.sub("hollin");
  test::write_text(folder + "/" + kLockFile, "");
  ASSERT_EQ(::chmod((folder + "/" + kLockFile).c_str(), 0644), 0);
  auto hold = take(folder);
  ASSERT_TRUE(hold.has_value());
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/" + kLockFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Hold, NoChildKeepsIt) {
  test::TempDir dir;
  const std::string folder = dir.sub("hollin");
  auto hold = take(folder);
  ASSERT_TRUE(hold.has_value());
  auto child = spawn({"sleep", "60"});
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_FALSE(has_open(child->pid(), folder + "/" + kLockFile));
  // The child lives on; the hold goes with this program's descriptor alone.
  hold.reset();
  EXPECT_TRUE(take(folder).has_value());
  (void)child->kill();
  (void)child->wait();
}

TEST(Hold, HandedOverOnlyThroughTheExec) {
  test::TempDir dir;
  const std::string folder = dir.sub("hollin");
  auto hold = take(folder);
  ASSERT_TRUE(hold.has_value());
  const std::string fd = std::to_string(hold->fd());
  auto child_sees_it = [&] {
    auto r = run_capture({"/bin/sh", "-c", "readlink /proc/$$/fd/" + fd});
    return r.ok() && r->status.success() && !r->out.empty();
  };
  auto kept_through_exec = [&] { return (::fcntl(hold->fd(), F_GETFD) & FD_CLOEXEC) == 0; };
  EXPECT_FALSE(child_sees_it());
  EXPECT_FALSE(kept_through_exec());
  EXPECT_EQ(hand_over(*hold), std::string(kHandedHoldVariable) + "=" + fd);
  EXPECT_TRUE(kept_through_exec()) << "the image after an exec gets the descriptor";
  EXPECT_FALSE(child_sees_it()) << "a child started by another thread before the exec does not";
  take_back(*hold);
  EXPECT_FALSE(kept_through_exec()) << "after an exec that failed, it is close-on-exec again";
  EXPECT_FALSE(child_sees_it());
}

TEST(Hold, OnlyAHandedLockThatHoldsIsKept) {
  test::TempDir dir;
  const std::string folder = dir.sub("hollin"), other = dir.sub("other/hollin");
  auto hold = take(folder);
  auto other_hold = take(other);
  ASSERT_TRUE(hold.has_value() && other_hold.has_value());
  test::write_text(dir.sub("plain"), "");
  Fd plain(::open(dir.sub("plain").c_str(), O_RDONLY | O_CLOEXEC));
  Fd not_holding(::open((folder + "/" + kLockFile).c_str(), O_RDONLY | O_CLOEXEC));
  Fd other_lock(::dup(other_hold->fd()));
  struct Case {
    const char* what;
    std::optional<std::string> value;
    bool kept;
  };
  const Case cases[] = {
      {"unset", std::nullopt, false},
      {"not a number", "3x", false},
      {"a standard stream", "2", false},
      {"no descriptor", "987654", false},
      {"another file", std::to_string(plain.get()), false},
      {"another folder's lock", std::to_string(other_lock.get()), false},
      {"the lock file, not holding", std::to_string(not_holding.get()), false},
  };
  for (const auto& c : cases) {
    if (c.value)
      ::setenv(kHandedHoldVariable, c.value->c_str(), 1);
    else
      ::unsetenv(kHandedHoldVariable);
    EXPECT_EQ(take_handed(folder).has_value(), c.kept) << c.what;
    EXPECT_EQ(std::getenv(kHandedHoldVariable), nullptr) << c.what;
  }
  (void)not_holding.release();  // closed by take_handed: the program's own lock file

  // The holding descriptor, as the restart leaves it: kept, close-on-exec again.
  int handed = ::dup(hold->fd());
  ::setenv(kHandedHoldVariable, std::to_string(handed).c_str(), 1);
  auto kept = take_handed(folder);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->fd(), handed);
  EXPECT_EQ(::fcntl(handed, F_GETFD), FD_CLOEXEC);
  EXPECT_EQ(std::getenv(kHandedHoldVariable), nullptr);
  hold.reset();
  EXPECT_FALSE(take(folder).has_value()) << "the handed descriptor holds the folder";
}

// A listener that records each request and answers it with `answer` (none: keeps it unanswered).
struct Listener {
  std::mutex mu;
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<ShowRequest>> kept;
  std::optional<Answer> answer;

  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return ids.size();
  }
  Status start(const Hold& hold) {
    return listen(hold, [this](std::shared_ptr<ShowRequest> r) {
      std::lock_guard<std::mutex> lock(mu);
      ids.push_back(r->startup_id());
      if (answer)
        r->answer(*answer);
      else
        kept.push_back(r);
    });
  }
};

// `folder` held for the whole test program, with `l` listening there; the address of its socket.
sockaddr_un listen_at(const std::string& folder, Listener& l) {
  static std::vector<Hold> holds;
  auto hold = take(folder);
  EXPECT_TRUE(hold.has_value());
  if (hold) {
    EXPECT_TRUE(l.start(*hold).ok());
    holds.push_back(std::move(*hold));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  (folder + "/" + kSocketFile).copy(addr.sun_path, sizeof addr.sun_path - 1);
  return addr;
}

TEST(Asking, TheHolderAnswers) {
  test::TempDir dir;
  struct Case {
    std::string folder;
    Answer answer;
    std::string sent_id, heard_id;
  };
  // A folder whose socket path is longer than a socket address holds is reached all the same.
  const std::string deep = dir.sub(std::string(120, 'd') + "/hollin");
  const Case cases[] = {
      {dir.sub("one/hollin"), Answer::Shown, "launcher-42_TIME1234", "launcher-42_TIME1234"},
      {dir.sub("two/hollin"), Answer::Starting, "", ""},
      {dir.sub("three/hollin"), Answer::Closing, "two words", ""},
      {deep, Answer::Shown, std::string(kMaxStartupId + 1, 'x'), ""},
  };
  // The listeners run for the whole test program, as they do for the whole run.
  static std::vector<std::unique_ptr<Listener>> listeners;
  static std::vector<Hold> holds;
  for (const auto& c : cases) {
    auto hold = take(c.folder);
    ASSERT_TRUE(hold.has_value()) << c.folder;
    auto& l = *listeners.emplace_back(std::make_unique<Listener>());
    l.answer = c.answer;
    ASSERT_TRUE(l.start(*hold).ok()) << c.folder;
    holds.push_back(std::move(*hold));
    struct stat st {};
    ASSERT_EQ(::stat((c.folder + "/" + kSocketFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Asked asked = ask_to_show(c.folder, c.sent_id, std::chrono::steady_clock::now() + 60s);
    EXPECT_EQ(asked.kind, Asked::Answered) << c.folder;
    EXPECT_EQ(asked.answer, c.answer) << c.folder;
    EXPECT_EQ(asked.peer, ::getpid());
    ASSERT_EQ(l.count(), 1u);
    EXPECT_EQ(l.ids[0], c.heard_id) << "an id that cannot be passed on is left out";
  }
}

TEST(Asking, NobodyListensOrNobodyAnswers) {
  test::TempDir dir;
  // No holder ever listened here.
  EXPECT_EQ(ask_to_show(dir.sub("none"), "", std::chrono::steady_clock::now() + 60s).kind, Asked::NoListener);

  // A socket file left by a holder that has gone.
  const std::string folder = dir.sub("stale/hollin");
  auto hold = take(folder);
  ASSERT_TRUE(hold.has_value());
  {
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    (folder + "/" + kSocketFile).copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  EXPECT_EQ(ask_to_show(folder, "", std::chrono::steady_clock::now() + 60s).kind, Asked::NoListener);

  // The stale file is replaced by the next listener, which this time keeps the request unanswered,
  // as a stopped or hung holder does.
  static Listener silent;
  ASSERT_TRUE(silent.start(*hold).ok());
  Asked asked = ask_to_show(folder, "", std::chrono::steady_clock::now() + 200ms);
  EXPECT_EQ(asked.kind, Asked::Silent);
  EXPECT_EQ(asked.peer, ::getpid());
  EXPECT_EQ(silent.count(), 1u);
  static std::optional<Hold> kept;
  kept = std::move(hold);
}

TEST(Asking, SilentConnectionsDelayNoOther) {
  test::TempDir dir;
  const std::string folder = dir.sub("hollin");
  static Listener l;
  l.answer = Answer::Shown;
  sockaddr_un addr = listen_at(folder, l);
  // More connections than the listener waits on at once, each sending nothing or half a request.
  std::vector<Fd> silent;
  for (int i = 0; i < 80; ++i) {
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(s.valid());
    // The listener's queue may be full for a moment: the next connection waits for it.
    ASSERT_TRUE(test::wait_until(
        [&] { return ::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EISCONN; }));
    if (i % 2 == 1) ASSERT_EQ(::send(s.get(), "sh", 2, MSG_NOSIGNAL), 2);
    silent.push_back(std::move(s));
  }
  // Served one after another, the silent ones would keep this request waiting for a minute.
  Asked asked = ask_to_show(folder, "after-the-silent-ones", std::chrono::steady_clock::now() + 30s);
  EXPECT_EQ(asked.kind, Asked::Answered);
  EXPECT_EQ(asked.answer, Answer::Shown);
  ASSERT_EQ(l.count(), 1u);
  EXPECT_EQ(l.ids[0], "after-the-silent-ones");
}

TEST(Asking, OnlyTheSameUserIsHeard) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user: run as root";
  test::TempDir dir;
  const std::string folder = dir.sub("hollin");
  static Listener l;
  l.answer = Answer::Shown;
  sockaddr_un addr = listen_at(folder, l);
  // Let the other user reach the socket, so only the listener's own check stands in its way.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((folder + "/" + kSocketFile).c_str(), 0777), 0);
  // The child makes system calls only: it was forked from a program with threads.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    const char req[] = "show\n";
    // The listener may close the connection before the request is written: refused all the same.
    if (::send(s, req, sizeof req - 1, MSG_NOSIGNAL) != sizeof req - 1) ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 5);
    char buf[16];
    ::_exit(::read(s, buf, sizeof buf) <= 0 ? 0 : 6);  // closed (or reset) without an answer
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(l.count(), 0u);
  // The same user is still heard.
  EXPECT_EQ(ask_to_show(folder, "", std::chrono::steady_clock::now() + 60s).kind, Asked::Answered);
  EXPECT_EQ(l.count(), 1u);
}

}  // namespace
}  // namespace hollin::instance
