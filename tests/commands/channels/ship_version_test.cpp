/*
 * Tests how a ship's version answer is read, bounded and stored, and how background queries for it
 * are run. The answer comes from a fake runtime over conn.sock; when it names no next revision,
 * the latest one is asked of a bootstrap host, played here by a local HTTP server. The result goes
 * into the ship record and the saved registry. The query thread pauses before each attempt, so its
 * tests put in a clock that records pauses or holds them at a gate. The bootstrap host and the
 * clock are settings of the whole process and have to be put back after use.
 */
#include "commands/channels/ship_version.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "commands/channels/channel_threads.h"
#include "commands/channels/conn.h"
#include "http_server.h"
#include "noun/serdes.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "support/noun_script_text.h"
#include "support/test_support.h"

namespace hollin::commands {
namespace {

using noun::Noun;
using std::chrono::milliseconds;

Noun T(std::string_view s) { return Noun::text(s); }
Noun A(uint64_t v) { return Noun::atom(v); }
Noun C(Noun h, Noun t) { return Noun::cell(std::move(h), std::move(t)); }
// A tuple nests to the right and adds no ending: three items a, b, c become [a [b c]]. Lists
// therefore spell out their closing A(0).
Noun L(std::initializer_list<Noun> items) { return Noun::tuple(items); }

// As the ship would send it: jammed, then cued (so shared subtrees come back shared).
Noun wire(const Noun& n) { return noun::serdes::cue(noun::serdes::jam(n)).value(); }
// The tags in front of the answer proper.
Noun tagged(Noun r) { return L({A(0), T("avow"), A(0), T("noun"), std::move(r)}); }

// Each entry is a cell of name and kelvin, and the atom 0 ends the list.
Noun kel_list() { return L({L({T("zuse"), A(409)}), L({T("lull"), A(321)}), A(0)}); }
Noun vere_b() { return L({T("vere"), T("~.3.1"), A(0)}); }  // [%vere [~.3.1 0]]

// Shape B is the runtime part followed by the kelvin list. Shape A wraps that pair in one more
// cell, whose tail is either 0 or a cell with head 0 holding the next revision. Parts that can't
// be read become empty text, 0 or no value; the whole reply fails only when no answer cell is
// found behind the tags.
TEST(VersionReply, Shapes) {
  const std::vector<KelEntry> kel{{"zuse", 409}, {"lull", 321}};
  // Nine bytes do not fit in 64 bits, so as a kelvin this reads as 0, while as a name it is kept
  // as text.
  const std::string big(9, '\x01');
  struct Case {
    const char* name;
    Noun reply;
    std::optional<VersionInfo> want;  // none: the extract error
  };
  const Case cases[] = {
      {"shape B", tagged(C(vere_b(), kel_list())), VersionInfo{"vere", "3.1", kel, std::nullopt}},
      {"shape A, next revision as text", tagged(C(C(vere_b(), kel_list()), C(A(0), T("~.3.2")))),
       VersionInfo{"vere", "3.1", kel, "3.2"}},
      {"shape A, next revision in a cell", tagged(C(C(vere_b(), kel_list()), C(A(0), L({T("x"), T("~.3.3-ab"), A(0)})))),
       VersionInfo{"vere", "3.1", kel, "3.3-ab"}},
      {"shape A, no unit", tagged(C(C(vere_b(), kel_list()), A(0))), VersionInfo{"vere", "3.1", kel, std::nullopt}},
      {"shape A, unit head not 0", tagged(C(C(vere_b(), kel_list()), C(A(1), T("~.3.2")))),
       VersionInfo{"vere", "3.1", kel, std::nullopt}},
      {"shape A, unit of 0", tagged(C(C(vere_b(), kel_list()), C(A(0), A(0)))), VersionInfo{"vere", "3.1", kel, std::nullopt}},
      {"shape A, unit of bad UTF-8", tagged(C(C(vere_b(), kel_list()), C(A(0), T("\xff~.")))),
       VersionInfo{"vere", "3.1", kel, std::nullopt}},
      {"revision as plain text", tagged(C(C(T("vere"), T("3.1-x")), A(0))), VersionInfo{"vere", "3.1-x", {}, std::nullopt}},
      {"no revision anywhere", tagged(C(C(T("vere"), L({T("3.1"), A(0)})), A(0))), VersionInfo{"vere", "", {}, std::nullopt}},
      {"X1 a cell, X2 bad UTF-8", tagged(C(C(C(C(A(1), A(2)), T("\xff")), A(0)), A(0))),
       VersionInfo{"", "", {}, std::nullopt}},
      {"rev of bad UTF-8", tagged(C(C(T("vere"), T("~.\xff")), A(0))), VersionInfo{"vere", "", {}, std::nullopt}},
      {"kel: big number, atoms skipped, odd names, ends at any atom",
       tagged(C(vere_b(), C(L({T(big), T(big)}), C(A(7), C(C(C(A(1), A(1)), A(5)), C(C(T("arvo"), A(235)), A(42))))))),
       VersionInfo{"vere", "3.1", {{"\x01\x01\x01\x01\x01\x01\x01\x01\x01", 0}, {"", 5}, {"arvo", 235}}, std::nullopt}},
      {"no tags at all", C(vere_b(), kel_list()), VersionInfo{"vere", "3.1", kel, std::nullopt}},
      {"bare atom", A(42), std::nullopt},
      {"tags only", L({A(0), T("avow"), A(0)}), std::nullopt},
      {"walk stops at a control-byte head", L({A(0), T("avow"), A(5), vere_b(), A(0)}), std::nullopt},
      {"walk stops at a bad UTF-8 head", L({A(0), T("\xff"), vere_b(), A(0)}), std::nullopt},
      {"answer whose head is an atom", tagged(C(T("\x01"), A(0))), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Going through the wire form checks the reader on nouns as cue builds them, not as the test
    // put them together.
    auto got = read_version_reply(wire(c.reply));
    if (!c.want) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), "Could not extract version info from response");
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got.value(), *c.want);
    }
  }
  // A missing next revision is written as null, not left out.
  EXPECT_EQ(version_info_to_json({"vere", "3.1", kel, std::nullopt}),
            R"({"non":"vere","rev":"3.1","kel":[{"lal":"zuse","num":409},{"lal":"lull","num":321}],"next_rev":null})");
  EXPECT_EQ(version_info_to_json({"", "", {}, "3.2"}), R"({"non":"","rev":"","kel":[],"next_rev":"3.2"})");
}

TEST(VersionReply, Readers) {
  EXPECT_EQ(normalize_vere_revision("~.3.1"), "3.1");
  EXPECT_EQ(normalize_vere_revision("~."), "");
  // Only the two characters "~." at the very start are removed, so a lone "~" or a leading blank
  // leaves the text unchanged.
  EXPECT_EQ(normalize_vere_revision("~"), "~");
  EXPECT_EQ(normalize_vere_revision(" ~.3"), " ~.3");
  EXPECT_FALSE(unwrap_khan_response(A(0)));
  EXPECT_EQ(find_vere_revision(L({L({T("a"), T("~.1")}), T("~.2")})), "1");  // head first
  EXPECT_EQ(find_vere_revision(T("~")), std::nullopt);

  // Heavy sharing: 2^300 paths through 301 nodes, no revision; each node is looked at once.
  Noun shared = T("x");
  // Each round makes a cell whose two halves are the same node, which doubles the paths and adds
  // one node.
  for (int i = 0; i < 300; ++i) shared = C(shared, shared);
  EXPECT_EQ(find_vere_revision(wire(shared)), std::nullopt);
  // The shared half is searched first and holds nothing, so this also shows that the search goes
  // on to the tail afterwards.
  EXPECT_EQ(find_vere_revision(C(shared, T("~.9"))), "9");
  // A long list is walked without recursion; beyond the node budget the search gives up.
  Noun list = T("~.7");
  for (int i = 0; i < 100000; ++i) list = C(A(1), list);
  EXPECT_EQ(find_vere_revision(list), "7");
  size_t budget = kMaxVersionTextBytes;
  // The heads here are atoms, which are skipped and do not count as entries; otherwise 100000 of
  // them would break the limit of 256.
  EXPECT_EQ(parse_kel(list, &budget).value().size(), 0u);
  Noun longer = T("~.8");
  for (int i = 0; i < 600000; ++i) longer = C(A(1), longer);
  EXPECT_EQ(find_vere_revision(longer), std::nullopt);
}

// A revision starts with a digit and has at most 64 characters: "3." and 62 digits just fit, and
// one more digit is refused. A dash needs something after it, but dots are not checked, so "1..2"
// passes.
TEST(LatestRevision, Shape) {
  for (const char* good : {"3.1", "3", "3.2-abc123", "410.0.1-rc.1", "1..2"}) EXPECT_TRUE(looks_like_revision(good)) << good;
  std::string long_rev = "3." + std::string(62, '1');
  EXPECT_TRUE(looks_like_revision(long_rev));
  for (std::string bad : {std::string(""), std::string("v3.1"), std::string("3.1-"), std::string("3.1 x"),
                          std::string("<html>"), std::string("3.1-a/b"), std::string("-3"), long_rev + "1"})
    EXPECT_FALSE(looks_like_revision(bad)) << bad;
}

// A list of n entries that are all one shared node: on the wire each is a backreference.
Noun shared_entries(const Noun& entry, size_t n) {
  Noun list = A(0);
  for (size_t i = 0; i < n; ++i) list = C(entry, std::move(list));
  return list;
}

// A small reply can unfold into a huge answer: 2000 references to one 16 KiB name would be about
// 32 MB of text. The limits therefore count what is read out, not what came over the wire. Five
// such names make 81920 bytes, over the 65536 allowed, while 257 entries named "zuse" hold little
// text and fail on their number. The accepted case has 256 names of 250 bytes, 64000 in all, plus
// a few bytes for the runtime.
TEST(VersionReply, AnswerIsBounded) {
  const Noun long_name = L({T(std::string(16u << 10, 'z')), A(7)});
  const std::string too_much_text = "Version info in response is too large: more than 65536 bytes of text";
  const std::string too_many = "Version info in response is too large: more than 256 kelvin entries";
  struct Case {
    const char* name;
    Noun reply;
    std::optional<std::string> error;  // none: accepted
  };
  const Case cases[] = {
      {"entries sharing one long name", tagged(C(vere_b(), shared_entries(long_name, 2000))), too_much_text},
      {"five long names", tagged(C(vere_b(), shared_entries(long_name, 5))), too_much_text},
      {"more entries than a ship has", tagged(C(vere_b(), shared_entries(L({T("zuse"), A(1)}), 257))), too_many},
      {"a long non", tagged(C(C(T(std::string(70u << 10, 'n')), T("~.3.1")), kel_list())), too_much_text},
      {"a long revision", tagged(C(C(T("vere"), T("~." + std::string(70u << 10, '1'))), kel_list())), too_much_text},
      {"a long next revision", tagged(C(C(vere_b(), kel_list()), C(A(0), T("~." + std::string(70u << 10, '2'))))),
       too_much_text},
      {"at the bounds", tagged(C(vere_b(), shared_entries(L({T(std::string(250, 'k')), A(1)}), 256))), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Noun reply = wire(c.reply);
    EXPECT_LT(noun::serdes::jam(reply).size(), 96u << 10);  // small replies, every one
    auto got = read_version_reply(reply);
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->kel.size(), kMaxKelEntries);
    // Beyond the text itself, 64 bytes for each entry leave room for the JSON keys, quotes and
    // number.
    EXPECT_LE(version_info_to_json(got.value()).size(), kMaxVersionTextBytes + 64 * kMaxKelEntries);
  }
}

// A fake runtime that answers every conn.c request with one reply.
class FakeShip {
 public:
  // The old socket file has to go before the new process starts, or the wait below would see it
  // and return before the new fake listens.
  explicit FakeShip(const Noun& reply, const std::string& pier) : pier_(pier) {
    ::unlink(conn_socket_path(pier_).c_str());  // the socket of an earlier fake
    std::string bin = dir_.sub("bin/urbit");
    test::install_fake_urbit(bin, "mkpier\nconn body " + test::hex_escaped(reply) + "\nwait-stdin\n");
    auto c = spawn({bin, pier_}, {Stdio::Pipe, Stdio::Null, Stdio::Inherit});
    EXPECT_TRUE(c.ok());
    child_ = std::move(c.value());
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(conn_socket_path(pier_)); }));
  }
  ~FakeShip() {
    (void)child_.kill();
    (void)child_.wait();
  }

 private:
  test::TempDir dir_;
  std::string pier_;
  Child child_;
};

class VersionState : public ::testing::Test {
 protected:
  void SetUp() override {
    pier_ = dir_.sub("zod");
    state_ = std::make_shared<ShipState>(dir_.sub("data"));
    ShipInfo s;
    s.name = "zod";
    s.pierPath = pier_;
    // The old kelvin and next revision are there so that a test can tell a value that was
    // overwritten or cleared from one left alone.
    s.zuseVersion = "400";
    s.nextRev = "old";
    state_->ships.lock()->push_back(s);
    // Requests for the latest revision now go to the local server; TearDown clears this, and the
    // build's own host applies again.
    set_bootstrap_host(bootstrap_.base_url());
  }
  void TearDown() override { set_bootstrap_host(""); }
  ShipInfo ship() { return *state_->find_ship(pier_); }
  size_t latest_asks() {
    size_t n = 0;
    for (const auto& r : bootstrap_.requests()) n += r.target == "/vere/edge/last";
    // Other paths are not counted, so this tells exactly how often the latest revision was asked
    // for.
    return n;
  }

  test::TempDir dir_;
  std::string pier_;
  std::shared_ptr<ShipState> state_;
  test::HttpServer bootstrap_;
};

// The next revision is stored only when the host's answer looks like a revision and its part
// before the dash differs from the ship's. In the other cases it is cleared: the record is shared
// by the cases, so the third one has to remove the "3.2" stored by the second.
TEST_F(VersionState, LatestRevisionDecidesNextRev) {
  struct Case {
    const char* name;
    std::string rev;
    test::HttpReply latest;
    std::optional<std::string> next;
  };
  const Case cases[] = {
      {"same revision with a line break", "~.3.1", test::HttpReply::text(200, "3.1\n"), std::nullopt},
      {"newer revision", "~.3.1", test::HttpReply::text(200, " 3.2\n"), "3.2"},
      {"only the part before the dash counts", "~.3.1-abc", test::HttpReply::text(200, "3.1-def"), std::nullopt},
      {"an error page is no revision", "~.3.1", test::HttpReply::text(500, "9.9"), std::nullopt},
      {"an HTML answer is no revision", "~.3.1", test::HttpReply::text(200, "<html>down</html>"), std::nullopt},
      {"silence", "~.3.1", test::HttpReply::text(200, "  \n"), std::nullopt},
      {"bad UTF-8", "~.3.1", test::HttpReply::text(200, "3.\xff"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bootstrap_.route("/vere/edge/last", c.latest);
    FakeShip ship_(tagged(C(L({T("vere"), T(c.rev), A(0)}), kel_list())), pier_);
    auto r = update_conn_version_state(pier_, *state_);
    ASSERT_TRUE(r.ok()) << r.error();
    // The returned value holds what the ship itself said; the host's answer shows up only in the
    // record.
    EXPECT_EQ(r->next_rev, std::nullopt);
    EXPECT_EQ(ship().runtimeVersion, normalize_vere_revision(c.rev));
    EXPECT_EQ(ship().zuseVersion, "409");
    EXPECT_EQ(ship().nextRev, c.next);
    auto saved = registry_from_text(test::read_text(state_->registry_path()));
    ASSERT_TRUE(saved.ok());
    // What was saved must read back as the same record, so memory and file agree after each
    // update.
    EXPECT_EQ(saved.value()[0], ship());
  }
  // Shape B never names a next revision, so each case asks the host once.
  EXPECT_EQ(latest_asks(), std::size(cases));
}

TEST_F(VersionState, ReplyNamesNextRevisionWithoutAsking) {
  bootstrap_.route("/vere/edge/last", test::HttpReply::text(200, "9.9"));
  {
    // The block ends this fake before the next one takes over the same pier's socket.
    FakeShip ship_(tagged(C(C(vere_b(), kel_list()), C(A(0), T("~.3.2")))), pier_);
    auto r = update_conn_version_state(pier_, *state_);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->next_rev, "3.2");
    EXPECT_EQ(ship().nextRev, "3.2");
    EXPECT_EQ(latest_asks(), 0u);
  }
  {
    // No zuse entry: the stored kelvin stays; the revision is overwritten even when empty.
    FakeShip ship_(tagged(C(C(T("vere"), A(0)), L({L({T("lull"), A(1)}), A(0)}))), pier_);
    auto r = update_conn_version_state(pier_, *state_);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(ship().runtimeVersion, "");
    EXPECT_EQ(ship().zuseVersion, "409");
    // The reply named no next revision, so the host's answer is used, even though the ship's own
    // revision is empty.
    EXPECT_EQ(ship().nextRev, "9.9");
  }
}

// The reply has to be read in full before the record is touched: with no socket, or with an atom
// as the answer, the record stays equal to its copy and no registry file appears.
TEST_F(VersionState, FailuresLeaveTheRecord) {
  const ShipInfo before = ship();
  auto r = update_conn_version_state(pier_, *state_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to connect to conn.sock: No such file or directory (os error 2)");
  {
    FakeShip ship_(tagged(A(3)), pier_);
    auto bad = update_conn_version_state(pier_, *state_);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Could not extract version info from response");
  }
  EXPECT_EQ(ship(), before);
  EXPECT_FALSE(fs::exists(state_->registry_path()));
}

TEST_F(VersionState, OversizedAnswerLeavesTheRecord) {
  const ShipInfo before = ship();
  FakeShip ship_(tagged(C(vere_b(), shared_entries(L({T(std::string(16u << 10, 'z')), A(7)}), 2000))), pier_);
  auto r = update_conn_version_state(pier_, *state_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Version info in response is too large: more than 65536 bytes of text");
  EXPECT_EQ(ship(), before);
  // The answer is refused before the host is asked anything.
  EXPECT_EQ(latest_asks(), 0u);
}

// The lookup runs curl, found through PATH. When it can't be started the update still succeeds,
// and the old next revision is cleared instead of being kept.
TEST_F(VersionState, MissingCurlClearsNextRev) {
  FakeShip ship_(tagged(C(vere_b(), kel_list())), pier_);
  // Copied into a string because setenv may make the pointer from getenv invalid.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", dir_.path().c_str(), 1);
  // PATH is put back before any check, since a failed ASSERT leaves the test at once.
  auto r = update_conn_version_state(pier_, *state_);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(ship().nextRev, std::nullopt);
}

// Called directly, so the query runs on the test's own thread and is over when the call returns.
// The first attempt waits 3 seconds, later ones 30, and neither three failures nor a success sends
// an event.
TEST_F(VersionState, QueryThreadAttempts) {
  FakeClock clock;
  ScopedClock use(clock);
  auto app = std::make_shared<test::RecordingApp>(state_);
  // Not running: three attempts, then silence.
  run_version_query(app, pier_);
  EXPECT_EQ(clock.sleeps(), (std::vector<milliseconds>{milliseconds(3000), milliseconds(30000), milliseconds(30000)}));
  EXPECT_TRUE(app->events().empty());

  clock.clear_sleeps();
  bootstrap_.route("/vere/edge/last", test::HttpReply::text(200, "3.1"));
  FakeShip ship_(tagged(C(vere_b(), kel_list())), pier_);
  run_version_query(app, pier_);
  EXPECT_EQ(clock.sleeps(), (std::vector<milliseconds>{milliseconds(3000)}));
  EXPECT_EQ(ship().runtimeVersion, "3.1");
  EXPECT_TRUE(app->events().empty());
}

// A clock whose pauses wait at a gate: one pause passes per pass_one(), every pause once open().
class GateClock final : public Clock {
 public:
  void sleep_for(milliseconds d) override {
    std::unique_lock<std::mutex> lock(mu_);
    // The pause is recorded and counted before it blocks, so a test can see that it has begun
    // while the thread is still held.
    sleeps_.push_back(d);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ || passes_ > 0; });
    // A pass is used up by the pause it lets through; once the gate is open, passes no longer
    // count.
    if (!open_) --passes_;
    --waiting_;
  }
  int64_t unix_now() override { return 1'700'000'000; }
  void pass_one() {
    std::lock_guard<std::mutex> lock(mu_);
    ++passes_;
    cv_.notify_all();
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until `n` pauses wait at the gate.
  bool wait_for_waiting(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The number must match exactly, and after 10 seconds the answer is false, so a stuck thread
    // fails the test instead of hanging it.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ == n; });
  }
  std::vector<milliseconds> sleeps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<milliseconds> sleeps_;
  // Passes are kept as a number, so one given before a pause begins is not lost.
  size_t waiting_ = 0, passes_ = 0;
  bool open_ = false;
};

size_t thread_count() {
  size_t n = 0;
  // Linux lists one folder here for each thread of the process.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory();
  return n;
}

// Lines that announce the web interface, however many, run one query of the pier at a time; the
// lines that come while it runs are folded into it, and its next attempt reads the ship as it is
// then.
TEST_F(VersionState, OneQueryPerShipWhateverTheLines) {
  GateClock clock;
  ScopedClock use(clock);
  bootstrap_.route("/vere/edge/last", test::HttpReply::text(200, "3.1"));
  auto app = std::make_shared<test::RecordingApp>(state_);
  // Threads that already run, such as the server's, are part of this figure, so only the
  // difference matters.
  const size_t before = thread_count();
  for (int i = 0; i < 64; ++i) spawn_version_query(app, pier_);
  EXPECT_EQ(thread_count(), before + 1);
  ASSERT_TRUE(clock.wait_for_waiting(1));  // the first 3 s

  clock.pass_one();  // the first attempt finds no ship and waits 30 s
  // The released pause may still be counted as waiting until its thread wakes up. Seeing a second
  // recorded pause first makes sure that the wait below is about the 30 second one.
  ASSERT_TRUE(test::wait_until([&] { return clock.sleeps().size() == 2; }));
  ASSERT_TRUE(clock.wait_for_waiting(1));
  FakeShip ship_(tagged(C(vere_b(), kel_list())), pier_);  // the ship comes up, and says so again
  for (int i = 0; i < 64; ++i) spawn_version_query(app, pier_);
  EXPECT_EQ(thread_count(), before + 1);
  // These 64 calls came during a pause, before the next attempt read the ship, so they start no
  // thread and ask for no further run.
  EXPECT_EQ(version_queries_running(), 1u);

  clock.open();
  // Waiting for the thread itself to end, not just the query, keeps the clock and the fake ship
  // alive for as long as it could use them.
  ASSERT_TRUE(test::wait_until([&] { return version_queries_running() == 0 && thread_count() == before; }));
  // A further run would have added another 3 second pause.
  EXPECT_EQ(clock.sleeps(), (std::vector<milliseconds>{milliseconds(3000), milliseconds(30000)}));
  EXPECT_EQ(ship().runtimeVersion, "3.1");
  EXPECT_EQ(latest_asks(), 1u);
}

// A line that comes while an attempt is under way may find the ship changed after the attempt
// read it: the query runs once more, 3 s later, and stores what the ship says then.
TEST_F(VersionState, ALineDuringAnAttemptRunsTheQueryOnceMore) {
  FakeClock clock;
  ScopedClock use(clock);
  auto app = std::make_shared<test::RecordingApp>(state_);
  // Held in an optional so that the handler can replace the runtime in the middle of an attempt;
  // emplace ends the old fake before it starts the new one.
  std::optional<FakeShip> ship_;
  ship_.emplace(tagged(C(vere_b(), kel_list())), pier_);
  std::atomic<int> asked{0};
  // The host is asked after the ship has answered, which makes this handler a sure point inside an
  // attempt. Only the first request swaps the ship; the second just gets its answer.
  bootstrap_.set_handler([&](const test::HttpRequestSeen&) {
    if (asked++ == 0) {  // the first attempt has read the ship; a new runtime comes up
      ship_.emplace(tagged(C(L({T("vere"), T("~.3.2"), A(0)}), kel_list())), pier_);
      spawn_version_query(app, pier_);
    }
    return test::HttpReply::text(200, "3.2");
  });
  spawn_version_query(app, pier_);
  ASSERT_TRUE(test::wait_until([&] { return asked == 2 && version_queries_running() == 0; }));
  // The extra run begins with the short pause again, not with the 30 seconds that follow a
  // failure.
  EXPECT_EQ(clock.sleeps(), (std::vector<milliseconds>{milliseconds(3000), milliseconds(3000)}));
  EXPECT_EQ(ship().runtimeVersion, "3.2");
  // The first attempt compared 3.1 with 3.2 and had a next revision to store; the second reads 3.2
  // from the ship, so that value has to be gone.
  EXPECT_EQ(ship().nextRev, std::nullopt);
}

// An empty host stands for the one set at build time, and the last call returns to it for the
// tests that follow.
TEST(LatestRevision, UrlFromTheBuildSetting) {
  set_bootstrap_host("");
  EXPECT_EQ(latest_revision_url(), std::string(HOLLIN_BOOTSTRAP_HOST) + "/vere/edge/last");
  set_bootstrap_host("http://127.0.0.1:1");
  EXPECT_EQ(latest_revision_url(), "http://127.0.0.1:1/vere/edge/last");
  set_bootstrap_host("");
}

}  // namespace
}  // namespace hollin::commands
