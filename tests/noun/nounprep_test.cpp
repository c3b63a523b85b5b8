/*
 * Runs the staged nounprep tool as a child process and compares its exit status, standard output
 * and standard error with exact expected text. The two table-driven tests start it through a
 * shared helper that puts the tool's path in front of the case's arguments. The last test spawns
 * it directly, since that helper cannot produce an argument list without a program name.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/test_support.h"

namespace hollin {
namespace {

const std::string kTool = std::string(HOLLIN_STAGE_DIR) + "/share/hollin/resources/nounprep";

// The name is a parameter because the tool prints the one it was started under: the full path in
// the table cases, plain "nounprep" when it was given none.
std::string usage(const std::string& name) {
  return "Usage:\n    " + name +
         " [options] <hoon> [<dependency> ...]\n\nFormat a text representation of a Hoon noun for use as input to "
         "eval threads via conn.c\n\noptions:\n    -h  Show usage info\n    -k  Format for the 'khan-eval' thread "
         "instead\n";
}

Output run(std::vector<std::string> args) {
  args.insert(args.begin(), kTool);
  RunOptions o;
  o.timeout = std::chrono::seconds(20);
  // The C locale shows that UTF-8 handling does not depend on the environment: the two bytes of
  // the accented letter must still pass through unchanged.
  o.env_set["LC_ALL"] = "C";
  auto r = run_capture(args, o);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? r.value() : Output{};
}

TEST(Nounprep, Formats) {
  // Options count only before the first other argument, so in {"x", "-k", "-h"} both become
  // dependencies. An empty string still counts as the hoon.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"(add 2 2)"}, "[0 %fyrd [%base %eval %noun [%ted-eval '(add 2 2)']]]\n"},
      {{"-k", "(add 2 2)"}, "[0 %fyrd [%base %khan-eval %noun [%ted-eval '(add 2 2)']]]\n"},
      {{"-k", "-k", "(add 2 2)"}, "[0 %fyrd [%base %khan-eval %noun [%ted-eval '(add 2 2)']]]\n"},
      {{"(add 2 2)", "/lib/a/hoon", "/sur/b/hoon"},
       "[0 %fyrd [%base %eval %noun [%ted-eval ['(add 2 2)' [/lib/a/hoon /sur/b/hoon ~]]]]]\n"},
      {{"x", "-k", "-h"}, "[0 %fyrd [%base %eval %noun [%ted-eval ['x' [-k -h ~]]]]]\n"},
      {{""}, "[0 %fyrd [%base %eval %noun [%ted-eval '']]]\n"},
      {{"", "-k"}, "[0 %fyrd [%base %eval %noun [%ted-eval ['' [-k ~]]]]]\n"},
      // Cord escapes keep the request text well formed.
      {{"it's"}, "[0 %fyrd [%base %eval %noun [%ted-eval 'it\\'s']]]\n"},
      {{"a\\b"}, "[0 %fyrd [%base %eval %noun [%ted-eval 'a\\\\b']]]\n"},
      {{"one\ntwo\tthree\x7f"}, "[0 %fyrd [%base %eval %noun [%ted-eval 'one\\0atwo\\09three\\7f']]]\n"},
      {{"caf\xc3\xa9 ~zod"}, "[0 %fyrd [%base %eval %noun [%ted-eval 'caf\xc3\xa9 ~zod']]]\n"},
  };
  for (const auto& c : cases) {
    Output o = run(c.args);
    EXPECT_EQ(o.status.code, 0) << c.args[0];
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }
}

// Options are taken left to right and the first decisive one wins: "-h --bad" exits 0, while
// "--bad -h" exits 1.
TEST(Nounprep, UsageAndErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_first_line;  // empty: the usage alone
  } cases[] = {
      {{}, 1, "ERROR: no command"},
      {{"-k"}, 1, "ERROR: no command"},
      {{"-h"}, 0, ""},
      {{"-k", "-h"}, 0, ""},
      {{"-h", "-k"}, 0, ""},
      {{"-h", "--bad"}, 0, ""},
      {{"--bad", "-h"}, 1, "Invalid option: --bad"},
      {{"-", "x"}, 1, "Invalid option: -"},
      {{"--", "x"}, 1, "Invalid option: --"},
      {{"--help"}, 1, "Invalid option: --help"},
      {{"-hk", "x"}, 1, "Invalid option: -hk"},
      {{"-x", "x"}, 1, "Invalid option: -x"},
      {{"bad\xff"}, 1, "ERROR: argument is not valid UTF-8"},
      {{"x", "/lib/\xc0\xaf"}, 1, "ERROR: argument is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    Output o = run(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(o.status.code, c.status) << label;
    EXPECT_EQ(o.out, "") << label;
    // Usage follows every error line, and even for -h it goes to standard error.
    std::string expected = (c.err_first_line.empty() ? "" : c.err_first_line + "\n") + usage(kTool);
    EXPECT_EQ(o.err, expected) << label;
  }
}

TEST(Nounprep, EmptyArgumentListNamesTheProgram) {
  int err_pipe[2];
  ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicate on descriptor 2 stays open across exec, while the close-on-exec originals do
  // not.
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  char* argv[] = {nullptr};
  char* envp[] = {nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, kTool.c_str(), &fa, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(err_pipe[1]);
  // Only the child holds a write end now, so reading ends when it exits. Reading before waiting
  // keeps a full pipe from blocking it.
  auto text = read_all(err_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "ERROR: no command\n" + usage("nounprep"));
}

}  // namespace
}  // namespace hollin
