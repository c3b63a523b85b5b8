#include "commands/channels/click_scry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/channels/click_stop.h"
#include "support/test_support.h"

namespace hollin::commands {
namespace {

// ---- output rules ----

struct OutputCase {
  const char* name;
  std::string out;
  std::string code;    // read_access_code_output
  std::string kelvin;  // read_kelvin_output
};

// Each output goes through both readers. A reader that does not find its pattern returns the whole
// output with the outer blanks trimmed, so a caller gets text and not an error. Only the first
// %noun is looked at: in "%noun x %noun %late" it is not followed by a % word, and the later one
// is not tried.
TEST(ClickOutput, AccessCodeAndKelvinRules) {
  const OutputCase cases[] = {
      {"code after %noun and blanks", "[0 %avow 0 %noun  \n %lidlut-tabwed-pillex-ridrup]\n", "lidlut-tabwed-pillex-ridrup",
       "[0 %avow 0 %noun  \n %lidlut-tabwed-pillex-ridrup]"},
      {"%noun not followed by %", "  [%noun 'abc']\n", "[%noun 'abc']", "[%noun 'abc']"},
      {"%noun then % and nothing", "%noun %]", "%noun %]", "%noun %]"},
      {"no %noun", "\t hello world \n", "hello world", "hello world"},
      {"empty output", "", "", ""},
      {"code word stops at blank", "%noun %abc-12 def", "abc-12", "%noun %abc-12 def"},
      {"code word takes non-ASCII letters and digits", "%noun %ábc\u0663x)", "ábc\u0663x", "%noun %ábc\u0663x)"},
      {"first %noun counts", "%noun x %noun %late", "%noun x %noun %late", "%noun x %noun %late"},
      {"kelvin after marker", "[%zuse 1] /sys/kelvin: [%zuse  409] [%lull 321]", "[%zuse 1] /sys/kelvin: [%zuse  409] [%lull 321]",
       "409"},
      {"zuse only before marker", "[%zuse 409] /sys/kelvin: nothing", "[%zuse 409] /sys/kelvin: nothing",
       "[%zuse 409] /sys/kelvin: nothing"},
      {"zuse without number", " /sys/kelvin: [%zuse] ", "/sys/kelvin: [%zuse]", "/sys/kelvin: [%zuse]"},
      {"kelvin kept as text, any numerals", "/sys/kelvin: [%zuse \u0664\u0660\u0669]", "/sys/kelvin: [%zuse \u0664\u0660\u0669]",
       "\u0664\u0660\u0669"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_access_code_output(c.out), c.code);
    EXPECT_EQ(read_kelvin_output(c.out), c.kelvin);
  }
}

TEST(ClickOutput, AllVersionsRules) {
  struct Case {
    const char* name;
    std::string out;
    AllVersions want;
  };
  // Unlike the two readers above, this one leaves a field it cannot read at "" or 0. 4294967295 is
  // the largest number taken; 4294967296 and the twenty-digit one give 0. Digits outside ASCII
  // give 0 too, although the kelvin reader keeps them as text.
  const Case cases[] = {
      {"every field",
       "[%vere rev='~.3.1' ...]\n[%zuse 409] [%lull 321] [%arvo 235] [%hoon 137] [%nock 4]\n",
       {"3.1", 409, 321, 235, 137, 4}},
      {"revision with suffix", "'~.3.2-abc1' [%zuse\n 410]", {"3.2", 410, 0, 0, 0, 0}},
      {"blank after '~.", "'~. 3.1' [%zuse]", {"", 0, 0, 0, 0, 0}},
      {"missing markers", "nothing here", {"", 0, 0, 0, 0, 0}},
      {"limits", "[%zuse 4294967295] [%lull 4294967296] [%arvo 99999999999999999999] [%hoon \u0661\u0662]",
       {"", 4294967295u, 0, 0, 0, 0}},
      {"first marker wins", "[%nock 4] [%nock 5]", {"", 0, 0, 0, 0, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all_versions_output(c.out), c.want);
  }
  // Compared as exact text, so key order counts too: vere is a string, the others are plain
  // numbers.
  EXPECT_EQ(all_versions_to_json({"3.1", 409, 321, 235, 137, 4}),
            R"({"vere":"3.1","zuse":409,"lull":321,"arvo":235,"hoon":137,"nock":4})");
}

// ---- the search ----

// Runs the body with the working directory in `dir`, so that the relative candidates are known.
class InDir {
 public:
  // Changes the directory of the whole process. Declare it after the TempDir it enters, so that it
  // has left the folder again when that folder's destructor runs.
  explicit InDir(const std::string& dir) {
    char buf[4096];
    old_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~InDir() { (void)::chdir(old_.c_str()); }

 private:
  std::string old_;
};

TEST(ClickSearch, CandidateOrderAndTriedPaths) {
  test::TempDir dir;
  InDir here(dir.path());
  const std::string shell_rel = std::string(kShellProjectFolder) + "/resources/click";

  // Folds success and failure into one string, so a single comparison checks both the outcome and
  // its text.
  auto tried = [](const Result<std::string>& r) { return r.ok() ? "found " + r.value() : r.error(); };
  auto not_found = [](std::vector<std::string> paths) {
    return "click binary 'click' not found. Tried paths: " + debug_path_list(paths);
  };

  // Nothing known: exactly the two working-directory candidates.
  EXPECT_EQ(tried(find_click_binary_in("", "")), not_found({"resources/click", shell_rel}));
  // Spells the message out once: not_found formats its list with debug_path_list, so a change in
  // that format or in the folder name would go unnoticed in the other comparisons.
  EXPECT_EQ(not_found({"resources/click", shell_rel}),
            "click binary 'click' not found. Tried paths: [\"resources/click\", \"src/shell/resources/click\"]");
  // A program at /opt/x/prog gives three more; one in the root folder gives one.
  EXPECT_EQ(tried(find_click_binary_in("/nonexistent-res", "/nonexistent-opt/x/prog")),
            not_found({"/nonexistent-res/resources/click", "resources/click", shell_rel,
                       "/nonexistent-opt/x/resources/click", "/nonexistent-opt/resources/click", "/resources/click"}));
  // The root folder has no parent to go on to, and the empty resource folder adds no candidate of
  // its own.
  EXPECT_EQ(tried(find_click_binary_in("", "/prog")), not_found({"resources/click", shell_rel, "/resources/click"}));

  // Each candidate is taken when it exists; the resource folder comes first.
  test::write_text(dir.sub("bin/resources/click"), "");
  // From here the candidates are created from the lowest rank to the highest and none is removed,
  // so each new one must win over those already there. Here the match lies beside the program,
  // which itself need not exist.
  EXPECT_EQ(tried(find_click_binary_in("", dir.sub("bin/hollin"))), "found " + dir.sub("bin/resources/click"));
  test::write_text(dir.sub(shell_rel), "");
  // A working-directory match beats the program's folder and is returned as the relative path it
  // was tried as.
  EXPECT_EQ(tried(find_click_binary_in("", dir.sub("bin/hollin"))), "found " + shell_rel);
  ASSERT_EQ(::mkdir(dir.sub("resources").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.sub("resources/click").c_str(), 0755), 0);  // a folder counts
  EXPECT_EQ(tried(find_click_binary_in("", dir.sub("bin/hollin"))), "found resources/click");
  test::write_text(dir.sub("share/hollin/resources/click"), "");
  EXPECT_EQ(tried(find_click_binary_in(dir.sub("share/hollin"), dir.sub("bin/hollin"))),
            "found " + dir.sub("share/hollin/resources/click"));

  test::RecordingApp app(std::make_shared<ShipState>(dir.path()), dir.sub("share/hollin"), "");
  // The same search through the app, which supplies the resource folder.
  EXPECT_EQ(tried(find_click_binary(app)), "found " + dir.sub("share/hollin/resources/click"));
}

TEST(ClickSearch, DebugFormEscapes) {
  EXPECT_EQ(debug_path_list({}), "[]");
  EXPECT_EQ(debug_path_list({"a\"b\\c", "tab\there\n", "é\x01", std::string("bad\xff")}),
            "[\"a\\\"b\\\\c\", \"tab\\there\\n\", \"é\\u{1}\", \"bad\\xFF\"]");
}

// ---- runs ----

class ClickRun : public ::testing::Test {
 protected:
  // script_ lies in the app's resource folder, the first candidate of the search, so it is the
  // script that the calls run.
  void SetUp() override {
    res_ = dir_.sub("share");
    script_ = res_ + "/resources/click";
    app_ = std::make_shared<test::RecordingApp>(std::make_shared<ShipState>(dir_.path()), res_, "");
  }
  // Runs after failed tests as well, so the 300 ms of the hung script test cannot cut short the
  // runs of a later test.
  void TearDown() override { set_click_time_limit(std::chrono::seconds(120)); }

  // A click that records its arguments and prints the given output.
  void install(const std::string& out, const std::string& err, int code) {
    // The texts are kept in files and printed with cat, so quotes, newlines and invalid bytes need
    // no shell quoting.
    test::write_text(dir_.sub("out"), out);
    test::write_text(dir_.sub("err"), err);
    // Writes one argument per line and replaces the file on each run, so args() describes the
    // latest call only.
    test::write_text(script_, "#!/bin/sh\n"
                              "d='" + dir_.path() + "'\n"
                              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args\"\n"
                              "cat \"$d/out\"; cat \"$d/err\" >&2\n"
                              "exit " + std::to_string(code) + "\n");
    // A failed ASSERT leaves only install(), not the test that called it.
    ASSERT_EQ(::chmod(script_.c_str(), 0755), 0);
  }
  std::string args() { return test::read_text(dir_.sub("args")); }

  test::TempDir dir_;
  std::string res_, script_;
  std::shared_ptr<test::RecordingApp> app_;
};

TEST_F(ClickRun, CommandLinesAndAnswers) {
  // The blank in the path must not split it: args() has to show it as a single line.
  const std::string pier = dir_.sub("my pier/zod");
  install("[0 %avow 0 %noun %sampel-code]\n", "", 0);
  test::StderrCapture stderr_lines;
  EXPECT_EQ(scry_access_code(*app_, pier).value(), "sampel-code");
  EXPECT_EQ(args(), "-kp\n" + pier + "\n" + std::string(kClickAccessCodeThread) + "\n");
  EXPECT_TRUE(stderr_lines.lines().empty());
  EXPECT_TRUE(app_->events().empty());

  install("/sys/kelvin: [%zuse 409]", "", 0);
  EXPECT_EQ(scry_kelvin_version(*app_, pier).value(), "409");
  EXPECT_EQ(args(), "-kp\n" + pier + "\n" + std::string(kClickKelvinThread) + "\n");

  install("'~.3.1' [%zuse 409] [%lull 321] [%arvo 235] [%hoon 137] [%nock 4]", "", 0);
  EXPECT_EQ(scry_all_versions(*app_, pier).value(), (AllVersions{"3.1", 409, 321, 235, 137, 4}));
  // The version thread takes its dependency as a fourth argument; the other threads are sent
  // without one.
  EXPECT_EQ(args(), "-kp\n" + pier + "\n" + std::string(kClickVereThread) + "\n/sur/hood/hoon\n");

  // For a stop only the success of the run counts, so this meaningless output is accepted.
  install("ignored", "", 0);
  EXPECT_TRUE(stop_ship_click(pier, *app_).ok());
  EXPECT_EQ(args(), "-kp\n" + pier + "\n" + std::string(kClickExitThread) + "\n");

  // The checks above compare with these same constants and would follow an accidental edit; the
  // fixed lengths catch an added or lost character.
  EXPECT_EQ(kClickAccessCodeThread.size(), 149u);
  EXPECT_EQ(kClickVereThread.size(), 165u);
  EXPECT_EQ(kClickKelvinThread.size(), 171u);
  EXPECT_EQ(kClickExitThread.size(), 87u);
}

TEST_F(ClickRun, FailedRuns) {
  struct Case {
    const char* name;
    std::string out, err;
    int code;
    std::string access, kelvin, versions, stop;
  };
  // A failed run reports the call's prefix and stderr, with invalid bytes as U+FFFD; stdout is
  // left out, so row two ends after the prefix. The version call looks for blank output before the
  // exit code: row one exits with 3 and still reports empty output. In row three the blank output
  // of a successful run is an empty answer for the access code and kelvin calls, but an error for
  // versions.
  const Case cases[] = {
      {"blank output, failing", " \n\n", "bad\xff thing\n", 3, "click failed to get access code: bad\uFFFD thing\n",
       "click failed to get kelvin version: bad\uFFFD thing\n",
       "click returned empty output (ship may not be ready or thread failed)", "click failed: bad\uFFFD thing\n"},
      {"output, failing, no stderr", "[%zuse 1]", "", 1, "click failed to get access code: ",
       "click failed to get kelvin version: ", "click failed to get versions: ", "click failed: "},
      {"blank output, success", "  ", "", 0, "", "", "click returned empty output (ship may not be ready or thread failed)",
       ""},
  };
  const std::string pier = dir_.sub("zod");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.out, c.err, c.code);
    auto a = scry_access_code(*app_, pier);
    // Value and error share one column, so the "" in the last row is a successful empty answer
    // here.
    EXPECT_EQ(a.ok() ? a.value() : a.error(), c.access);
    auto k = scry_kelvin_version(*app_, pier);
    EXPECT_EQ(k.ok() ? k.value() : k.error(), c.kelvin);
    auto v = scry_all_versions(*app_, pier);
    EXPECT_EQ(v.ok() ? "" : v.error(), c.versions);
    auto s = stop_ship_click(pier, *app_);
    EXPECT_EQ(s.ok() ? "" : s.error(), c.stop);
  }
}

TEST_F(ClickRun, SignalEndIsFailure) {
  // The script prints a usable code before it kills itself. The code must not be returned, and
  // with stderr empty only the prefix remains.
  test::write_text(script_, "#!/bin/sh\necho '%noun %code'\nkill -9 $$\n");
  ASSERT_EQ(::chmod(script_.c_str(), 0755), 0);
  auto a = scry_access_code(*app_, dir_.sub("zod"));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "click failed to get access code: ");
}

TEST_F(ClickRun, ScriptThatCannotStartOrIsMissing) {
  test::write_text(script_, "#!/bin/sh\nexit 0\n");
  // The file exists, so the search accepts it; without the execute bit only the start fails, with
  // error 13.
  ASSERT_EQ(::chmod(script_.c_str(), 0644), 0);
  const std::string pier = dir_.sub("zod");
  const std::string denied = "Permission denied (os error 13)";
  EXPECT_EQ(scry_access_code(*app_, pier).error(), "failed to execute click for access code: " + denied);
  EXPECT_EQ(scry_kelvin_version(*app_, pier).error(), "failed to execute click for kelvin version: " + denied);
  EXPECT_EQ(scry_all_versions(*app_, pier).error(), "failed to execute click for all versions: " + denied);
  EXPECT_EQ(stop_ship_click(pier, *app_).error(), "failed to launch click: " + denied);

  test::TempDir empty;
  // Moves to an empty folder so that the relative candidates cannot match a real resources/click
  // where the tests were started.
  InDir here(empty.path());
  test::RecordingApp nowhere(std::make_shared<ShipState>(empty.path()), empty.sub("res"), "");
  const std::string missing = "click binary 'click' not found. Tried paths: [\"" + empty.sub("res") +
                              "/resources/click\", \"resources/click\", \"src/shell/resources/click\"]";
  // A failed search is passed on word for word, without the prefix each call gives its other
  // errors.
  EXPECT_EQ(scry_access_code(nowhere, pier).error(), missing);
  EXPECT_EQ(scry_kelvin_version(nowhere, pier).error(), missing);
  EXPECT_EQ(scry_all_versions(nowhere, pier).error(), missing);
  EXPECT_EQ(stop_ship_click(pier, nowhere).error(), missing);
}

TEST_F(ClickRun, HungScriptIsStoppedWithEverythingItStarted) {
  // The script leaves a child behind that keeps the output pipe open, as a stuck nc would.
  test::write_text(script_, "#!/bin/sh\necho $$ > '" + dir_.sub("pid") + "'\nsleep 600 &\necho $! > '" +
                                dir_.sub("child") + "'\nwait\n");
  ASSERT_EQ(::chmod(script_.c_str(), 0755), 0);
  set_click_time_limit(std::chrono::milliseconds(300));
  const std::string text = "click did not finish within 0.3 s and was stopped";
  EXPECT_EQ(scry_access_code(*app_, dir_.sub("zod")).error(), "click failed to get access code: " + text);
  EXPECT_EQ(scry_all_versions(*app_, dir_.sub("zod")).error(), "click failed to get versions: " + text);
  EXPECT_EQ(stop_ship_click(dir_.sub("zod"), *app_).error(), "click failed: " + text);
  // Each run overwrites this file, so it names the sleep started by the last call, the stop.
  pid_t child = std::stoi(test::read_text(dir_.sub("child")));
  // Signal 0 sends nothing and fails once the process is gone. The sleep is not a child of this
  // test, so it cannot be waited for directly and may take a moment to disappear.
  EXPECT_TRUE(test::wait_until([&] { return ::kill(child, 0) != 0; }));
}

TEST_F(ClickRun, AFloodOfOutputEndsTheRunAtTheCap) {
  // The script hands over to a program that prints without end and notes how far it got.
  const std::string flooder = dir_.sub("flooder");
  // Eight times the cap is 32 MiB, well above the 5 MiB that the last check still accepts, so a
  // run that is not stopped cannot pass.
  test::install_fake_urbit(flooder, "flood out " + std::to_string(8 * kClickMaxOutputBytes) + "\n");
  // With exec the flooder takes the place of the shell, so stopping the script's process stops the
  // printing itself.
  test::write_text(script_, "#!/bin/sh\nexec '" + flooder + "'\n");
  ASSERT_EQ(::chmod(script_.c_str(), 0755), 0);
  auto a = scry_access_code(*app_, dir_.sub("zod"));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "click failed to get access code: click printed more than 4 MiB and was stopped");
  // What it printed past the cap is what the pipe and one read held when it was stopped.
  EXPECT_LE(std::stoull(test::read_text(flooder + ".flooded")), kClickMaxOutputBytes + (1u << 20));
}

}  // namespace
}  // namespace hollin::commands
