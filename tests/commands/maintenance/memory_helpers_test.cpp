/*
 * Checks the bookkeeping and process helpers that the maintenance jobs share. The claim tests
 * take, query and release piers through one ShipState, whose `busy_piers` holds the claims: a
 * claim must be released before the same pier can be claimed again, under whatever spelling. The
 * rest look up a ship's runtime, follow a child's output through the pumps to the page events and
 * the log file, and make a thread start fail. Every test gets a fresh state in its own temporary
 * folder, so no claim or record carries over from one to the next.
 */
#include "commands/maintenance/memory_helpers.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/maintenance/maintenance_fixtures.h"
#include "commands/ships/ship_logs.h"
#include "platform/paths.h"
#include "support/test_support.h"

namespace hollin::commands {
namespace {

// No test here creates this folder, so claims on it go by the text of the path.
const std::string kPier = "/p/zod";

// The order of the members matters: `state` is built from a folder inside `dir`, and `app` from
// `state`.
struct Helpers : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<ShipState> state = std::make_shared<ShipState>(dir.sub("data"));
  std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>(state);
};

// Every spelling of a claimed pier is the claimed pier, the pier seen through a link too; the
// claim goes with the text it was made with.
TEST_F(Helpers, EverySpellingOfAClaimedPierIsClaimed) {
  const std::string piers = dir.sub("piers"), zod = dir.sub("piers/zod");
  ASSERT_TRUE(fs::create_dir_all(zod).ok());
  ASSERT_EQ(::symlink(piers.c_str(), dir.sub("link").c_str()), 0);
  // The first three and the last differ from `zod` only in dots and slashes; the fourth is the
  // same folder only once the link is followed.
  const std::vector<std::string> spellings = {piers + "/./zod", piers + "//zod", zod + "/", dir.sub("link/zod"),
                                              piers + "/../piers/zod"};
  for (const std::string& claim : std::vector<std::string>{zod, dir.sub("link/zod/")}) {
    SCOPED_TRACE("claimed as " + claim);
    ASSERT_TRUE(begin_active_memory_op(*state, claim).ok());
    for (const std::string& other : spellings) {
      SCOPED_TRACE(other);
      // The message names the spelling that was asked for, not the one the claim was made with.
      EXPECT_EQ(test::error_text(begin_active_memory_op(*state, other)), "Maintenance already running for " + other);
      EXPECT_EQ(test::error_text(refuse_while_claimed(*state, other)), "Maintenance already running for " + other);
      EXPECT_TRUE(is_memory_op_active(*state, other));
    }
    // The refused attempts must leave no entry behind, or releasing the one claim would not free
    // the pier.
    EXPECT_EQ(state->busy_piers.lock()->size(), 1u);
    // A sibling whose path merely starts with the claimed one is another pier, so comparing by
    // prefix would be wrong here.
    EXPECT_TRUE(begin_active_memory_op(*state, zod + "2").ok());
    finish_active_memory_op(*state, zod + "2");
    finish_active_memory_op(*state, claim);
    // The next round claims the same pier under another spelling, which works only if this release
    // was complete.
    for (const std::string& other : spellings) EXPECT_FALSE(is_memory_op_active(*state, other)) << other;
  }
  // A pier that is not there: its spellings by their text alone.
  const std::string gone = dir.sub("gone/zod");
  ASSERT_TRUE(begin_active_memory_op(*state, gone).ok());
  // "gone//./zod/" comes down to "gone/zod" by dropping the empty and dot parts, with no folder on
  // disk to compare.
  EXPECT_FALSE(begin_active_memory_op(*state, dir.sub("gone//./zod/")).ok());
  EXPECT_TRUE(begin_active_memory_op(*state, dir.sub("gone/zod2")).ok());
}

// A bind mount of a claimed pier is the claimed pier, whichever of the two the claim was made by.
TEST_F(Helpers, ABindMountOfAClaimedPierIsClaimed) {
  const std::string zod = dir.sub("piers/zod"), bound = dir.sub("bound");
  ASSERT_TRUE(fs::create_dir_all(zod).ok() && fs::create_dir_all(bound).ok());
  // Neither tidying the text nor following links shows that these two paths are one folder, which
  // sets this case apart from the spellings above.
  test::TestMount mount(test::TestMount::Kind::Bind, bound, zod);
  // Mounting needs rights that the test's user may not have, so a refused mount skips the test
  // instead of failing it.
  if (!mount.ok()) GTEST_SKIP() << "cannot bind-mount here: " << mount.error();
  for (const auto& [claim, other] : std::vector<std::pair<std::string, std::string>>{
           {zod, bound}, {zod, bound + "/"}, {bound, zod}, {bound + "/", zod + "/"}}) {
    SCOPED_TRACE(claim + " claimed, " + other + " asked");
    ASSERT_TRUE(begin_active_memory_op(*state, claim).ok());
    EXPECT_EQ(test::error_text(begin_active_memory_op(*state, other)), "Maintenance already running for " + other);
    EXPECT_EQ(test::error_text(refuse_while_claimed(*state, other)), "Maintenance already running for " + other);
    // Released under `claim`, yet `other` must become free as well; the next pair claims the same
    // folder again.
    finish_active_memory_op(*state, claim);
    EXPECT_TRUE(refuse_while_claimed(*state, other).ok());
  }
}

TEST_F(Helpers, ClaimsKeepASecondJobOff) {
  ASSERT_TRUE(begin_active_memory_op(*state, kPier).ok());
  Status again = begin_active_memory_op(*state, kPier);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Maintenance already running for /p/zod");
  // Still one entry: a refused claim adds nothing.
  EXPECT_EQ(state->busy_piers.lock()->size(), 1u);
  EXPECT_EQ(test::error_text(refuse_while_claimed(*state, kPier)), "Maintenance already running for /p/zod");
  // A longer path is another pier.
  EXPECT_TRUE(refuse_while_claimed(*state, kPier + "2").ok());

  finish_active_memory_op(*state, "/p/other");  // not claimed: nothing happens
  EXPECT_TRUE(is_memory_op_active(*state, kPier));
  finish_active_memory_op(*state, kPier);
  // This query takes no claim of its own, which the successful claim right after it shows.
  EXPECT_TRUE(refuse_while_claimed(*state, kPier).ok());
  EXPECT_TRUE(begin_active_memory_op(*state, kPier).ok());
}

// Looking for a claim and entering it must be one step under the lock. Were they two, several of
// the eight threads could find the pier free and `won` would exceed 1.
TEST_F(Helpers, OfManySimultaneousClaimsExactlyOneWins) {
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { won += begin_active_memory_op(*state, kPier).ok(); });
  // The threads use `won` and the fixture by reference, so they have to end before the count is
  // read and the test returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(won, 1);
}

// With no record the lookup is an error that names the pier. With two records of one pier the
// earlier in the list decides, here "/opt/a/urbit".
TEST_F(Helpers, BinaryForTakesTheFirstRecord) {
  EXPECT_EQ(test::error_text(binary_for(kPier, *state)), "No ship found at /p/zod");
  ShipInfo a, b;
  a.pierPath = b.pierPath = kPier;
  a.binaryPath = "/opt/a/urbit";
  b.binaryPath = "/opt/b/urbit";
  *state->ships.lock() = {a, b};
  EXPECT_EQ(binary_for(kPier, *state).value(), "/opt/a/urbit");
}

// Each case writes to one stream only, so the order of its lines is fixed and can be compared
// exactly.
TEST_F(Helpers, PumpsCarryEveryLineToTheShipLog) {
  struct Case {
    const char* name;
    const char* script;  // printf format for the child
    std::vector<std::string> lines;
  };
  // A carriage return before the line end is dropped, and each of the two invalid bytes becomes
  // one U+FFFD. The endless line is cut at 65536 bytes: 150000 = 65536 + 65536 + 18928.
  const std::vector<Case> cases = {
      {"line ends and a last line without one", "printf 'a\\r\\nb\\n\\nlast'", {"a", "b", "", "last"}},
      {"stderr lines, an empty one too", "printf 'x\\n\\nz\\n' >&2", {"[stderr] x", "[stderr] ", "[stderr] z"}},
      {"bytes that are not UTF-8 are replaced", "printf 'ok\\n\\377\\376\\nafter\\n'",
       {"ok", "\xEF\xBF\xBD\xEF\xBF\xBD", "after"}},
      {"an endless line comes in parts", "head -c 150000 /dev/zero | tr '\\0' x",
       {std::string(65536, 'x'), std::string(65536, 'x'), std::string(18928, 'x')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the previous case's events, which would otherwise count towards the number waited
    // for below.
    app->clear();
    auto child = spawn_pumped({"/bin/sh", "-c", c.script}, {}, app, kPier);
    ASSERT_TRUE(child.ok()) << child.error();
    // The child's end does not mean that its output has been delivered, hence the wait for the
    // event count that follows.
    ASSERT_TRUE(child->wait().ok());
    // "" is skipped by the log file but still sent to the page.
    ASSERT_TRUE(test::wait_for_count(*app, "ship-log", c.lines.size()));
    EXPECT_EQ(app->log_lines(), c.lines);
    for (const auto& e : app->events_named("ship-log")) EXPECT_EQ(e.json()["pier_path"], kPier);
  }
  // All cases write to the same ship's log, so it holds lines of the first case ("last") and of
  // the second ("[stderr] z") together.
  std::string log = test::read_text(path::join(ship_logs_folder(state->app_data_dir()), ship_log_file_name(kPier)));
  EXPECT_NE(log.find("] [stderr] z\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] last\n"), std::string::npos) << log;
}

TEST_F(Helpers, RefusedThreadsAreAnErrorAndTheBodyIsDropped) {
  refuse_threads_for_tests(true);
  // The closure holds a second reference for as long as it exists. A count of 1 afterwards shows
  // it was destroyed, and the unchanged value shows its body never ran.
  auto owned = std::make_shared<int>(1);
  Status s = spawn_detached("Failed to start the maintenance worker", [owned] { *owned = 2; });
  // Switched back before the first assertion, because a failing ASSERT returns at once and would
  // leave threads refused for later tests.
  refuse_threads_for_tests(false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Failed to start the maintenance worker: Resource temporarily unavailable");
  EXPECT_EQ(owned.use_count(), 1);
  EXPECT_EQ(*owned, 1);
}

}  // namespace
}  // namespace hollin::commands
