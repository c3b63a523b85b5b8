/*
 * Checks how an online pack or meld is put together, run and judged. The first tests pin the shell
 * quoting and the text of the pipeline. The larger one lets a fake ship serve conn.sock, runs the
 * three stages against it and compares the returned status with the log, the stages that started
 * and the bytes the ship received. The last covers refusals that come before any stage runs.
 */
#include "commands/maintenance/memory_online.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "commands/channels/conn.h"
#include "commands/maintenance/maintenance_fixtures.h"

namespace hollin::commands {
namespace {

using test::MaintenanceSandbox;

// Each quoted form is checked twice, against the expected text and by letting /bin/sh print it
// back, so a mistaken expectation in the table cannot pass unnoticed.
TEST(ShellSingleQuote, ReadsBackAsTheSameText) {
  struct Case {
    std::string text, quoted;
  };
  // A quote in the text closes the quoted string, adds an escaped quote and opens the string
  // again, so o'neil turns into o'\''neil inside the outer quotes. Empty text must give '' or the
  // shell would see no argument at all.
  const std::vector<Case> cases = {
      {"", "''"},
      {"/opt/my urbit/urbit", "'/opt/my urbit/urbit'"},
      {"/p/o'neil", "'/p/o'\\''neil'"},
      {"''", "''\\'''\\'''"},
      {"$HOME `x` \\ \"q\"", "'$HOME `x` \\ \"q\"'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_single_quote(c.text), c.quoted);
    auto back = run_capture({"/bin/sh", "-c", "printf %s " + c.quoted});
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->out, c.text);
  }
}

TEST(OnlinePackMeld, PipelineTextQuotesEveryValue) {
  EXPECT_EQ(online_pipeline_text("pack", "/opt/u/urbit", "/p/zod"),
            "echo '[0 %urth %pack]' | '/opt/u/urbit' eval -jn | nc -U -w 1 '/p/zod/.urb/conn.sock' | '/opt/u/urbit' "
            "eval -cn");
  // The suffix /.urb/conn.sock is joined to the pier before quoting, so the path stays one shell
  // word even with a quote in its middle.
  EXPECT_EQ(online_pipeline_text("meld", "/opt/my u/urbit", "/p/o'neil"),
            "echo '[0 %urth %meld]' | '/opt/my u/urbit' eval -jn | nc -U -w 1 '/p/o'\\''neil/.urb/conn.sock' | "
            "'/opt/my u/urbit' eval -cn");
}

// A socket file that nobody listens on any more.
void dead_socket(const std::string& path) {
  // bind creates the socket file and close leaves it on disk, so a later connect finds the file
  // but is refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  // The function returns void, which ASSERT_EQ needs; a failure leaves just this helper and the
  // calling test goes on.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

std::string expected_request(const std::string& op) {
  // Builds the request as a noun in this process, so the bytes that the shell pipeline delivers
  // can be compared with the program's own framing.
  auto f = conn_request_frame(noun::Noun::tuple({noun::Noun::atom(0), noun::Noun::text("urth"), noun::Noun::text(op)}));
  return std::string(f.begin(), f.end());
}

TEST(OnlinePackMeld, SucceedsOnlyWhenEveryStageDoes) {
  struct Case {
    const char* name;
    std::string op;
    // An unscoped enum converts to the int keys of `modes`. Dead has no entry there, and `at`
    // would throw for it, so that case has to take the branch without a ship.
    enum { Live, Silent, Dead, Big, Flood } socket;
    std::string ops;  // steps of the fake runtime's eval stages
    std::string error;
  };
  const std::vector<Case> cases = {
      {"all stages pass", "pack", Case::Live, "", ""},
      {"all stages pass, meld", "meld", Case::Live, "", ""},
      // The last stage ends well on its empty input: still a failure.
      {"dead socket", "pack", Case::Dead, "", "online `pack` pipeline exited with exit status: 1 in `nc`"},
      {"the runtime's first stage fails", "meld", Case::Live, "eval-jn err no such pier\neval-jn exit 1\n",
       "online `meld` pipeline exited with exit status: 1 in `eval -jn`"},
      {"the reply does not read", "pack", Case::Live, "eval-cn exit 2\n",
       "online `pack` pipeline exited with exit status: 2 in `eval -cn`"},
      // `nc` gives up after its time-out with status 0, and the last stage reads nothing.
      {"the ship never answers", "meld", Case::Silent, "", "online `meld` pipeline got no reply from conn.sock"},
      // The reply is cut off where the program's own conn.sock reads stop.
      {"a reply over the cap", "pack", Case::Big, "",
       "online `pack` pipeline got a reply from conn.sock larger than 4194309 bytes"},
      {"a reply without end", "meld", Case::Flood, "",
       "online `meld` pipeline got a reply from conn.sock larger than 4194309 bytes"},
  };
  const std::map<int, std::string> modes = {{Case::Live, "code ok"},
                                            {Case::Silent, "silent"},
                                            {Case::Big, "big " + std::to_string(2 * kConnMaxReplyBytes)},
                                            {Case::Flood, "flood 100"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MaintenanceSandbox s;
    std::optional<Child> ship;
    if (c.socket != Case::Dead) {
      // The ship gets its own binary path, apart from s.runtime, so its script and the steps of
      // the eval stages do not mix.
      test::install_fake_urbit(s.dir.sub("ship/urbit"), "mkpier\nconn " + modes.at(c.socket) + "\nwait-stdin\n");
      ship = spawn({s.dir.sub("ship/urbit"), s.pier}, {Stdio::Pipe, Stdio::Null, Stdio::Null}).value();
      // The socket appears some time after spawn. Without this wait the run could end with the
      // missing-socket error instead of the result of the case.
      ASSERT_TRUE(test::wait_until([&] { return fs::exists(s.pier + "/.urb/conn.sock"); }));
    } else {
      dead_socket(s.pier + "/.urb/conn.sock");
    }
    s.ops(c.ops);

    Status r = run_online_pack_meld(c.op, s.runtime, s.pier, s.app);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error);
    EXPECT_EQ(s.hollin_lines(),
              (std::vector<std::string>{"[hollin] Running: " + online_pipeline_text(c.op, s.runtime, s.pier)}));
    std::set<std::vector<std::string>> stages;  // they start side by side, in any order
    for (const auto& run : s.runs()) stages.insert(run.argv);
    // Both eval stages are expected in every case, even where `nc` or the first stage fails,
    // because no stage waits for the success of another.
    EXPECT_EQ(stages, (std::set<std::vector<std::string>>{{s.runtime, "eval", "-jn"}, {s.runtime, "eval", "-cn"}}));
    if (c.error.empty()) {
      EXPECT_EQ(test::read_text(s.pier + "/.urb/conn.request.1"), expected_request(c.op));
      // The log is polled, so a line that arrives after the run has returned still counts.
      EXPECT_TRUE(test::wait_until([&] { return s.logged("[0 %avow %noun %ok]"); }));
    }
    if (c.ops.find("no such pier") != std::string::npos) {
      EXPECT_TRUE(test::wait_until([&] { return s.logged("[stderr] no such pier"); }));
    }
    if (c.socket == Case::Dead) {
      // Any stderr line will do, since the wording of a refused connection belongs to `nc`.
      EXPECT_TRUE(test::wait_until([&] {
        for (auto& l : s.app->log_lines())
          if (l.starts_with("[stderr] ")) return true;
        return false;
      }));
    }
  }
}

TEST(OnlinePackMeld, NothingStartsWithoutASocketOrARuntime) {
  MaintenanceSandbox s;
  std::string socket = s.pier + "/.urb/conn.sock";
  EXPECT_EQ(test::error_text(run_online_pack_meld("pack", s.runtime, s.pier, s.app)),
            "No conn.sock found at " + socket + ". Is the ship running?");
  EXPECT_TRUE(s.app->events().empty());

  dead_socket(socket);
  // The dead socket gets the call past the check for the file, so this error comes from starting a
  // runtime that does not exist.
  EXPECT_EQ(test::error_text(run_online_pack_meld("pack", s.dir.sub("nowhere/urbit"), s.pier, s.app)),
            "Failed to start online `pack` pipeline: No such file or directory (os error 2)");
  EXPECT_TRUE(s.runs().empty());
}

}  // namespace
}  // namespace hollin::commands
