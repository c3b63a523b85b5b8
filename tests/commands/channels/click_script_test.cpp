// The shipped click script and nounprep, run for real against the fake runtime's conn.sock.
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/channels/click_scry.h"
#include "commands/channels/click_stop.h"
#include "commands/channels/conn.h"
#include "noun/serdes.h"
#include "platform/fs.h"
#include "support/noun_script_text.h"
#include "support/test_support.h"

namespace hollin::commands {
namespace {

using noun::Noun;
using test::hex_escaped;

// The staged resource folder, given to the app so that the search finds its resources/click before
// it tries other places.
const std::string kResources = std::string(HOLLIN_STAGE_DIR) + "/share/hollin";

// A pier whose runtime (<pier>/.run, the fake) serves conn.sock in the given mode.
class Pier {
 public:
  // The folder name holds a space and an apostrophe, so each test also shows that the pier path
  // survives quoting in the script.
  explicit Pier(const std::string& conn_mode) : path_(dir_.sub("my ship's pier")) {
    test::install_fake_urbit(path_ + "/.run", "mkpier\nconn " + conn_mode + "\nwait-stdin\n");
    auto c = spawn({path_ + "/.run"}, {Stdio::Pipe, Stdio::Null, Stdio::Inherit});
    EXPECT_TRUE(c.ok());
    child_ = std::move(c.value());
    // The tests send right after construction; without this wait a run could start too early and
    // fail with "no socket at".
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(conn_socket_path(path_)); }));
  }
  // Ends and reaps the fake before the members go, so it is no longer running when dir_ is
  // destroyed.
  ~Pier() {
    (void)child_.kill();
    (void)child_.wait();
  }
  const std::string& path() const { return path_; }
  // The request that arrived k-th, cued.
  Noun request(int k) const {
    // Request files count from 1. A frame is one byte, four bytes of little-endian length and then
    // the jammed noun, so the noun starts at offset 5.
    std::string frame = test::read_text(path_ + "/.urb/conn.request." + std::to_string(k));
    EXPECT_GE(frame.size(), 5u);
    return noun::serdes::cue(noun::Atom::from_bytes(std::string_view(frame).substr(5))).value();
  }

 private:
  // Must stay ahead of path_, which the constructor builds from it.
  test::TempDir dir_;
  std::string path_;
  Child child_;
};

// [0 %fyrd %base %khan-eval %noun [%ted-eval X]]: X.
Noun ted_eval_argument(const Noun& req) {
  // n walks inside req without copying, so req has to outlive the walk; only the final return
  // makes a noun of its own.
  const Noun* n = &req;
  std::vector<std::string> tags;
  EXPECT_EQ(n->head(), Noun::atom(0));
  for (const char* want : {"fyrd", "base", "khan-eval", "noun"}) {
    n = &n->tail();
    EXPECT_EQ(n->head(), Noun::text(want));
  }
  // After the loop n stands at [%noun %ted-eval X]. One tail further is [%ted-eval X], and the
  // tail of that is X: a bare text atom, or a tuple when the thread has dependencies.
  n = &n->tail();
  EXPECT_EQ(n->head(), Noun::text("ted-eval"));
  return n->tail();
}

class ClickScript : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so an incomplete staged tree shows as a
  // missing file and not as a puzzling click error.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kResources + "/resources/click"));
    ASSERT_TRUE(fs::exists(kResources + "/resources/nounprep"));
  }
  test::TempDir data_;
  test::RecordingApp app_{std::make_shared<ShipState>(data_.path()), kResources, ""};
};

TEST_F(ClickScript, AccessCodeEndToEnd) {
  Pier pier("code lidlut-tabwed-pillex-ridrup");
  test::StderrCapture err;
  auto code = scry_access_code(app_, pier.path());
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(code.value(), "lidlut-tabwed-pillex-ridrup");
  EXPECT_EQ(ted_eval_argument(pier.request(1)), Noun::text(kClickAccessCodeThread));
  EXPECT_TRUE(err.lines().empty());
  EXPECT_TRUE(app_.events().empty());

  // The same fake process serves both calls and goes on counting, so the exit thread arrives as
  // request 2.
  EXPECT_TRUE(stop_ship_click(pier.path(), app_).ok());
  EXPECT_EQ(ted_eval_argument(pier.request(2)), Noun::text(kClickExitThread));
}

TEST_F(ClickScript, VersionsAndKelvinWithADependency) {
  auto kel = [](const char* lal, uint64_t n) { return Noun::tuple({Noun::text(lal), Noun::atom(n)}); };
  // The thread's result is a list closed by 0. The revision is sent as ~.3.1-f00d and must come
  // back as 3.1, without the prefix and the part from the hyphen on.
  Noun versions = Noun::tuple({Noun::atom(0), Noun::text("avow"), Noun::atom(0), Noun::text("noun"),
                               Noun::tuple({Noun::text("vere"), Noun::text("~.3.1-f00d"), Noun::atom(0)}),
                               kel("zuse", 409), kel("lull", 321), kel("arvo", 235), kel("hoon", 137), kel("nock", 4),
                               Noun::atom(0)});
  {
    Pier pier("body " + hex_escaped(versions));
    auto v = scry_all_versions(app_, pier.path());
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v.value(), (AllVersions{"3.1", 409, 321, 235, 137, 4}));
    // The path /sur/hood/hoon turns into the list [%sur %hood %hoon 0], and it is itself the one
    // item of the dependency list behind the thread text.
    Noun dep = Noun::tuple({Noun::text("sur"), Noun::text("hood"), Noun::text("hoon"), Noun::atom(0)});
    EXPECT_EQ(ted_eval_argument(pier.request(1)),
              Noun::tuple({Noun::text(kClickVereThread), dep, Noun::atom(0)}));
  }
  {
    Pier pier("body " + hex_escaped(Noun::tuple({Noun::atom(0), Noun::text("avow"), Noun::atom(0), Noun::text("noun"),
                                                 Noun::text("/sys/kelvin:  [%zuse 409] [%lull 321]")})));
    auto k = scry_kelvin_version(app_, pier.path());
    ASSERT_TRUE(k.ok()) << k.error();
    EXPECT_EQ(k.value(), "409");
  }
}

TEST_F(ClickScript, FailuresExitNonZero) {
  // The program puts "click failed to get access code: " in front; from the second "click: " on it
  // is the script's own stderr, whose final newline is kept.
  const std::string prefix = "click failed to get access code: click: ";
  {
    test::TempDir none;
    // The runtime is installed but not started, so the pier exists without a conn.sock.
    test::install_fake_urbit(none.sub("zod/.run"));
    auto r = scry_access_code(app_, none.sub("zod"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), prefix + "no socket at " + none.sub("zod") + "/.urb/conn.sock (is the ship running?)\n");
  }
  {
    Pier pier("early-close");
    auto r = scry_access_code(app_, pier.path());
    ASSERT_FALSE(r.ok());
    // Searching backwards from position 0 can match only at the start, so the end of the message
    // is left open.
    EXPECT_EQ(r.error().rfind(prefix + "no reply from " + conn_socket_path(pier.path()), 0), 0u) << r.error();
  }
  {
    Pier pier("short-body");
    auto r = scry_access_code(app_, pier.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), prefix + "the reply from " + conn_socket_path(pier.path()) + " ended early (15 of 105 bytes)\n");
  }
  {
    Pier pier("body \\x01");  // does not cue
    auto r = scry_access_code(app_, pier.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), prefix + "the runtime could not cue the reply: fake-urbit eval: encountered an invalid tag\n");
  }
  {
    // The ship ran the thread and reports that it failed.
    Noun failed = Noun::tuple({Noun::atom(0), Noun::text("avow"), Noun::atom(1), Noun::text("thread-fail"), Noun::atom(0)});
    // The 1 after %avow marks a failed thread, where the successful replies carry 0. The error
    // then holds the whole printed noun.
    Pier pier("body " + hex_escaped(failed));
    auto s = stop_ship_click(pier.path(), app_);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "click failed: [0 %avow 1 %thread-fail 0]\n");
  }
}

// The limit belongs to the whole process, so it is put back on scope exit; otherwise later tests
// would run under it, and one of them measures the script's waits against it.
struct ClickLimit {
  explicit ClickLimit(std::chrono::milliseconds l) : old(click_time_limit()) { set_click_time_limit(l); }
  ~ClickLimit() { set_click_time_limit(old); }
  std::chrono::milliseconds old;
};

TEST_F(ClickScript, AFloodingPeerIsCutOffAndNothingIsLeftBehind) {
  ClickLimit limit(std::chrono::seconds(30));
  // The first size is about 24 times the cap of 4194304; the second is 16 below 2^32, near the top
  // of the four-byte length field.
  for (const char* announced : {"100000000", "4294967280"}) {
    SCOPED_TRACE(announced);
    Pier pier(std::string("flood ") + announced);
    test::ScopedTmpDir tmp;
    auto r = scry_access_code(app_, pier.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "click failed to get access code: click: the reply from " + conn_socket_path(pier.path()) +
                             " is larger than 4194304 bytes (" + announced + " announced)\n");
    EXPECT_TRUE(tmp.left().empty());
  }
}

TEST_F(ClickScript, ARuntimeThatFloodsItsAnswerIsCutOffAtTheFileCap) {
  // The reply is fine; the runtime's cue of it writes without end into the script's folder.
  Pier pier("code lidlut-tabwed-pillex-ridrup");
  // Written once the pier is serving, so it concerns the later run that cues the reply. Four times
  // the cap means that an unlimited run would clearly overshoot.
  test::write_text(pier.path() + "/.run.ops", "eval--cue flood " + std::to_string(4 * kClickMaxFileBytes) + "\n");
  test::ScopedTmpDir tmp;
  auto r = scry_access_code(app_, pier.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "click failed to get access code: click: the runtime could not cue the reply: it wrote more "
                       "than the 8388608 bytes a click run may write to a file\n");
  EXPECT_LE(std::stoull(test::read_text(pier.path() + "/.run.flooded")), kClickMaxFileBytes);
  EXPECT_TRUE(tmp.left().empty());
}

TEST_F(ClickScript, AStoppedRunLeavesNoTemporaryFiles) {
  Pier pier("silent");
  test::ScopedTmpDir tmp;
  // Has to be shorter than the script's own wait for a reply, or the script would give up by
  // itself with another message.
  ClickLimit limit(std::chrono::milliseconds(1500));
  auto r = scry_access_code(app_, pier.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "click failed to get access code: click did not finish within 1.5 s and was stopped");
  EXPECT_TRUE(tmp.left().empty()) << "the script was killed before its own clean-up";
}

TEST_F(ClickScript, ItsOwnWaitsEndWellBeforeTheProgramStopsIt) {
  // The script's bounds, in twentieths of a second: three helper steps and the reply. A run that
  // reached the program's limit would be killed before its clean-up.
  std::string text = test::read_text(kResources + "/resources/click");
  // Finds an assignment only at the start of a line, and skips the newline and the "=" (+2) to
  // reach the number. A missing name yields 1e9, which makes the final comparison fail as well.
  auto value = [&](const std::string& name) {
    size_t at = text.find("\n" + name + "=");
    EXPECT_NE(at, std::string::npos) << name;
    return at == std::string::npos ? 1e9 : std::stod(text.substr(at + name.size() + 2));
  };
  // With a limit of 120 s the script may use up to 90 s, which is 1800 twentieths for all four
  // waits together.
  double seconds = (3 * value("step_limit") + value("reply_wait")) / 20.0;
  EXPECT_LE(seconds, 0.75 * static_cast<double>(click_time_limit().count()) / 1000.0);
}

}  // namespace
}  // namespace hollin::commands
