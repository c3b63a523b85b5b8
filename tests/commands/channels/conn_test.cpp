#include "commands/channels/conn.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <thread>

#include "commands/channels/ship_code.h"
#include "noun/serdes.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace hollin::commands {
namespace {

using noun::Noun;
using std::chrono::milliseconds;

// The version request's thread text.
constexpr const char* kVersionThread =
    "=/  m  (strand ,vase)  ;<  our=@p  bind:m  get-our  ;<  now=@da  bind:m  get-time  =/  cur=vere  "
    ".^(vere %$ /(scot %p our)//(scot %da now)/zen/ver)  (pure:m !>(cur))";

std::string hex(const std::vector<uint8_t>& b, size_t n) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n && i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
    s += buf;
  }
  return s;
}

TEST(ConnFrame, RequestFramesAreExact) {
  EXPECT_EQ(std::strlen(kAccessCodeThread), 149u);
  EXPECT_EQ(std::strlen(kRecodeThread), 234u);
  EXPECT_EQ(std::strlen(kVersionThread), 165u);
  EXPECT_EQ(noun::Atom::from_text(kAccessCodeThread).bit_len(), 1190u);
  EXPECT_EQ(noun::Atom::from_text(kRecodeThread).bit_len(), 1870u);
  EXPECT_EQ(noun::Atom::from_text(kVersionThread).bit_len(), 1318u);

  auto code = conn_request_frame(khan_eval_request(kAccessCodeThread));
  auto re = conn_request_frame(khan_eval_request(kRecodeThread));
  auto ver = conn_request_frame(khan_eval_request(kVersionThread));
  EXPECT_EQ(noun::serdes::jam(khan_eval_request(kAccessCodeThread)).bit_len(), 1519u);
  ASSERT_EQ(code.size(), 195u);
  EXPECT_EQ(hex(code, 12), "00 BE 00 00 00 19 F0 CD F2 E4 C8 01");
  ASSERT_EQ(re.size(), 5u + 275u);
  EXPECT_EQ(hex(re, 5), "00 13 01 00 00");
  ASSERT_EQ(ver.size(), 5u + 206u);
  EXPECT_EQ(hex(ver, 5), "00 CE 00 00 00");

  // Past the headers the three agree up to where the thread text's length prefix begins.
  auto first_difference = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    size_t i = 5;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
  };
  size_t d1 = first_difference(code, re), d2 = first_difference(code, ver);
  EXPECT_GE(d1, 30u);
  EXPECT_EQ(d1, d2);

  // The request noun is the eight-element list, and cues back from the frame.
  auto back = noun::serdes::cue(noun::Atom::from_bytes(std::span<const uint8_t>(code).subspan(5)));
  ASSERT_TRUE(back.ok());
  const Noun& n = back.value();
  EXPECT_EQ(n.head(), Noun::atom(0));
  EXPECT_EQ(n.tail().head(), Noun::text("fyrd"));
  EXPECT_EQ(n.tail().tail().tail().head(), Noun::text("khan-eval"));
  EXPECT_EQ(conn_socket_path("/p/zod/"), "/p/zod//.urb/conn.sock");
}

// The fake runtime serving conn.sock on a pier of its own.
class FakeConn {
 public:
  explicit FakeConn(const std::string& mode) : pier_(dir_.sub("zod")) {
    std::string bin = dir_.sub("bin/urbit");
    test::install_fake_urbit(bin, "mkpier\nconn " + mode + "\nwait-stdin\n");
    SpawnOptions o{Stdio::Pipe, Stdio::Null, Stdio::Inherit};
    auto c = spawn({bin, pier_}, o);
    EXPECT_TRUE(c.ok());
    child_ = std::move(c.value());
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(socket()); }));
  }
  ~FakeConn() {
    (void)child_.kill();
    (void)child_.wait();
  }
  const std::string& pier() const { return pier_; }
  std::string socket() const { return conn_socket_path(pier_); }
  std::string request(int k) const { return test::read_text(pier_ + "/.urb/conn.request." + std::to_string(k)); }
  Child& child() { return child_; }

 private:
  test::TempDir dir_;
  std::string pier_;
  Child child_;
};

TEST(SendConnRequest, SendsTheFrameAndCuesTheReply) {
  FakeConn fake("code lidlut-tabwed");
  auto r = send_conn_request(fake.socket(), khan_eval_request(kAccessCodeThread));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->noun, Noun::tuple({Noun::atom(0), Noun::text("avow"), Noun::text("noun"), Noun::text("lidlut-tabwed")}));
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(fake.pier() + "/.urb/conn.request.1"); }));
  auto sent = conn_request_frame(khan_eval_request(kAccessCodeThread));
  EXPECT_EQ(fake.request(1), std::string(sent.begin(), sent.end()));
}

TEST(SendConnRequest, AnyFirstReplyByteIsAccepted) {
  FakeConn fake("raw \\xff\\x01\\x00\\x00\\x00\\x0c");  // header byte 0xFF, body: jam of 1
  auto r = send_conn_request(fake.socket(), Noun::atom(0));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->noun, Noun::atom(1));
}

TEST(SendConnRequest, ErrorTexts) {
  const milliseconds quick(300);
  struct Case {
    const char* mode;
    std::string expected;
  } cases[] = {
      {"body ", "Failed to cue response: encountered an invalid tag"},
      {"body \\x07", "Failed to cue response: a key that was expected to be in the cache was missing from the cache"},
      {"body \\x04", "Failed to cue response: building an atom a bit at a time failed"},
      {"short-body", "Failed to read response body: failed to fill whole buffer"},
      {"early-close", "Failed to read response header: failed to fill whole buffer"},
      {"silent", "Failed to read response header: timed out after 300 ms"},
      {"header-only", "Failed to read response body: timed out after 300 ms"},
      {"huge", "Failed to read response body: announced length of 4294967295 bytes exceeds the limit of "
               "4194304 bytes"},
      {"announce 4194305", "Failed to read response body: announced length of 4194305 bytes exceeds the limit of "
                           "4194304 bytes"},
      {"announce 4194304", "Failed to read response body: timed out after 300 ms"},  // allowed, then waited for
  };
  for (const auto& c : cases) {
    FakeConn fake(c.mode);
    auto r = send_conn_request(fake.socket(), khan_eval_request(kAccessCodeThread), quick);
    ASSERT_FALSE(r.ok()) << c.mode;
    EXPECT_EQ(r.error(), c.expected) << c.mode;
  }
}

TEST(SendConnRequest, NounBudgetOfTheReply) {
  // Half a byte per noun: a reply well inside the size cap can still hold millions of them.
  const uint64_t n = kConnMaxReplyNodes / 2;  // n zeros and n cells, then the final zero
  {
    FakeConn fake("zeros " + std::to_string(n - 1));  // 2n - 1 nouns: within the budget
    auto r = send_conn_request(fake.socket(), Noun::atom(0));
    ASSERT_TRUE(r.ok()) << r.error();
    uint64_t length = 0;
    for (const Noun* p = &r->noun; p->is_cell(); p = &p->tail()) ++length;
    EXPECT_EQ(length, n - 1);
  }
  {
    FakeConn fake("zeros " + std::to_string(n));  // 2n + 1 nouns: one past it
    auto r = send_conn_request(fake.socket(), Noun::atom(0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to cue response: encountered more nouns than allowed");
  }
}

// Replies alive at once, whichever threads cued them, share one budget: three replies of 700,001
// nouns, kept together, would take 2.1 million. Two fit, the third fails with the cap's error, and
// once the replies are dropped the budget is whole again. The calls come one after another, each on
// a thread of its own (side by side, which of them fails would be a matter of timing).
TEST(SendConnRequest, RepliesSideBySideShareOneBudget) {
  FakeConn fake("zeros 350000");
  auto& budget = conn_reply_budget();
  ASSERT_EQ(budget.limit(), kConnMaxReplyNodes);
  ASSERT_EQ(budget.in_use(), 0u);
  std::vector<std::optional<Result<ConnReply>>> replies(3);
  {
    for (auto& r : replies) std::thread([&] { r = send_conn_request(fake.socket(), Noun::atom(0)); }).join();
  }
  size_t answered = 0;
  uint64_t held = 0;
  for (auto& r : replies) {
    ASSERT_TRUE(r.has_value());
    if (r->ok()) {
      ++answered;
      held += (*r)->hold.count();
      EXPECT_EQ((*r)->hold.count(), 700'001u);
    } else {
      EXPECT_EQ(r->error(), "Failed to cue response: encountered more nouns than allowed");
    }
  }
  EXPECT_EQ(answered, 2u);
  EXPECT_FALSE(replies[2]->ok());
  EXPECT_EQ(budget.in_use(), held);
  EXPECT_GE(budget.peak(), held);
  EXPECT_LE(budget.peak(), kConnMaxReplyNodes);

  replies.clear();
  EXPECT_EQ(budget.in_use(), 0u);
  auto again = send_conn_request(fake.socket(), Noun::atom(0));
  ASSERT_TRUE(again.ok()) << again.error();
}

// The bodies being read and decoded at once share the program's room for them: a reply that finds
// no room waits for it within its time limit, and goes on once room is given back.
TEST(SendConnRequest, BodiesShareTheProgramsRoom) {
  FakeConn fake("code lidlut-tabwed");
  auto& room = conn_reply_room();
  ASSERT_EQ(room.in_use(), 0u);
  ASSERT_TRUE(room.take(kConnReplyBytesAtOnce, std::chrono::steady_clock::now()));  // all of it
  auto r = send_conn_request(fake.socket(), khan_eval_request(kAccessCodeThread), milliseconds(300));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to read response body: timed out after 300 ms");
  EXPECT_EQ(room.in_use(), kConnReplyBytesAtOnce);

  std::optional<Result<ConnReply>> late;
  std::thread call([&] { late = send_conn_request(fake.socket(), khan_eval_request(kAccessCodeThread)); });
  room.give(kConnReplyBytesAtOnce);
  call.join();
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE(late->ok()) << late->error();
  EXPECT_EQ(late->value().noun.tail().tail().tail(), Noun::text("lidlut-tabwed"));
  EXPECT_EQ(room.in_use(), 0u);
}

TEST(SendConnRequest, WriteFailures) {
  // A request far larger than the socket buffer.
  std::string big(8 << 20, 'a');
  {
    FakeConn fake("stall");
    auto r = send_conn_request(fake.socket(), Noun::text(big), milliseconds(300));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to write to socket: timed out after 300 ms");
  }
  {
    FakeConn fake("drop");
    auto r = send_conn_request(fake.socket(), Noun::text(big), milliseconds(3000));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error() == "Failed to write to socket: Broken pipe (os error 32)" ||
                r.error() == "Failed to write to socket: Connection reset by peer (os error 104)")
        << r.error();
  }
}

TEST(SendConnRequest, ConnectErrors) {
  test::TempDir dir;
  // A socket file with nobody listening.
  std::string dead = dir.sub("dead.sock");
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, dead.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(s);

  std::string pier107 = "/" + std::string(107 - std::strlen("/.urb/conn.sock") - 1, 'p');
  std::string pier108 = pier107 + "q";
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {conn_socket_path(dir.sub("nopier")), "Failed to connect to conn.sock: No such file or directory (os error 2)"},
      {dead, "Failed to connect to conn.sock: Connection refused (os error 111)"},
      {conn_socket_path(pier108), "Failed to connect to conn.sock: path must be shorter than SUN_LEN"},
      {conn_socket_path(std::string("/a\0b", 4)),
       "Failed to connect to conn.sock: paths must not contain interior null bytes"},
  };
  EXPECT_EQ(conn_socket_path(pier107).size(), 107u);
  EXPECT_EQ(conn_socket_path(pier108).size(), 108u);
  auto r107 = send_conn_request(conn_socket_path(pier107), Noun::atom(0));
  EXPECT_EQ(r107.error(), "Failed to connect to conn.sock: No such file or directory (os error 2)");
  for (const auto& c : cases) {
    auto r = send_conn_request(c.path, Noun::atom(0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expected);
  }
}

}  // namespace
}  // namespace hollin::commands
