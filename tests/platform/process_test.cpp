#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/channel.h"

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
