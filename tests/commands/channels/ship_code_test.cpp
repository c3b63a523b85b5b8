/*
 * Tests fetching and resetting a ship's access code over conn.sock, against a fake runtime that
 * answers with a scripted reply. A call sends a thread, takes the code out of the answering noun,
 * stores it in the matching ship record and saves the registry. The fake keeps each request it
 * gets under the pier, which lets a test compare the exact bytes sent.
 */
#include "commands/channels/ship_code.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace hollin::commands {
namespace {

using noun::Noun;

// The search follows tails down to the last atom and judges that one alone. It must be text made
// of characters from "!" to "~", the two ends of the accepted range; a blank, a tab, DEL, a
// non-ASCII letter or atom 0 gives no code, even when an earlier atom would do.
TEST(ExtractCode, RightmostAtomDecides) {
  Noun A0 = Noun::atom(0);
  struct Case {
    Noun reply;
    std::optional<std::string> code;
  } cases[] = {
      {Noun::tuple({A0, Noun::text("avow"), Noun::text("noun"), Noun::text("lidlut-tabwed-pillex")}),
       "lidlut-tabwed-pillex"},
      {Noun::text("abc"), "abc"},
      {Noun::cell(Noun::cell(Noun::text("has space"), Noun::atom(0x1f)), Noun::text("!~")), "!~"},
      {Noun::cell(Noun::text("x"), Noun::text("has space")), std::nullopt},
      {Noun::cell(Noun::text("x"), Noun::text("caf\xc3\xa9")), std::nullopt},
      {Noun::cell(Noun::text("x"), Noun::text("tab\there")), std::nullopt},
      {Noun::cell(Noun::text("x"), Noun::text("del\x7f")), std::nullopt},
      {Noun::cell(Noun::text("code"), A0), std::nullopt},
      {A0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_code_from_response(c.reply), c.code) << c.reply.debug_text();
}

class ShipCodeTest : public ::testing::Test {
 protected:
  void start(const std::string& mode) {
    std::string bin = dir_.sub("bin/urbit");
    test::install_fake_urbit(bin, "mkpier\nconn " + mode + "\nwait-stdin\n");
    auto c = spawn({bin, pier_}, SpawnOptions{Stdio::Pipe, Stdio::Null, Stdio::Inherit});
    ASSERT_TRUE(c.ok());
    child_ = std::move(c.value());
    // The socket file appears some time after the process starts, and a call made sooner would
    // fail to connect.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(conn_socket_path(pier_)); }));
  }
  void TearDown() override {
    (void)child_.kill();
    (void)child_.wait();
  }
  void add_ship(const std::string& pier, const std::string& code) {
    ShipInfo s;
    s.name = "zod";
    s.pierPath = pier;
    s.status = "running";
    s.accessCode = code;
    state_->ships.lock()->push_back(s);
  }
  // The fake numbers the requests it saves from 1.
  std::string request_thread(int k) {
    std::string f = test::read_text(pier_ + "/.urb/conn.request." + std::to_string(k));
    return f;
  }

  // Has to stay ahead of pier_ and state_, whose initialisers use it.
  test::TempDir dir_;
  std::string pier_ = dir_.sub("zod");
  std::shared_ptr<ShipState> state_ = ShipState::create(dir_.sub("data"));
  Child child_;
};

TEST_F(ShipCodeTest, GetAccessCodeStoresAndSaves) {
  start("code sampel-palnet");
  // A second record shows that only the one for the asked pier changes.
  add_ship(dir_.sub("other"), "keep");
  add_ship(pier_, "old-code");
  auto r = conn_get_access_code(*state_, pier_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "sampel-palnet");
  EXPECT_EQ(state_->find_ship(pier_)->accessCode, "sampel-palnet");
  EXPECT_EQ(state_->find_ship(dir_.sub("other"))->accessCode, "keep");
  std::string saved = test::read_text(state_->registry_path());
  EXPECT_NE(saved.find("\"accessCode\": \"sampel-palnet\""), std::string::npos) << saved;
  auto sent = conn_request_frame(khan_eval_request(kAccessCodeThread));
  // The saved request may show up later than the answer, so it is waited for.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(pier_ + "/.urb/conn.request.1"); }));
  EXPECT_EQ(request_thread(1), std::string(sent.begin(), sent.end()));
}

TEST_F(ShipCodeTest, RecodeSendsTheResetThread) {
  start("code new-code");
  add_ship(pier_, "old-code");
  auto r = recode(*state_, pier_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "new-code");
  EXPECT_EQ(state_->find_ship(pier_)->accessCode, "new-code");
  auto sent = conn_request_frame(khan_eval_request(kRecodeThread));
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(pier_ + "/.urb/conn.request.1"); }));
  EXPECT_EQ(request_thread(1), std::string(sent.begin(), sent.end()));
}

// Without a record there is nowhere to store the code, yet the call succeeds and the registry file
// is still written.
TEST_F(ShipCodeTest, UnregisteredPierStillAnswersAndSaves) {
  start("code abc");
  auto r = conn_get_access_code(*state_, pier_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "abc");
  EXPECT_TRUE(state_->ships.lock()->empty());
  EXPECT_TRUE(fs::exists(state_->registry_path()));
}

// Once the escape is undone the reply contains a space, so neither call finds a code.
TEST_F(ShipCodeTest, ErrorsLeaveTheRecordAlone) {
  start("code has\\x20space");
  add_ship(pier_, "old-code");
  for (auto* fn : {&conn_get_access_code, &recode}) {
    auto r = (*fn)(*state_, pier_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Could not extract access code from response");
  }
  EXPECT_EQ(state_->find_ship(pier_)->accessCode, "old-code");
  auto none = conn_get_access_code(*state_, dir_.sub("nopier"));
  EXPECT_EQ(none.error(), "Failed to connect to conn.sock: No such file or directory (os error 2)");
  // The registry is saved only after a code was found, so these failures leave no file at all.
  EXPECT_FALSE(fs::exists(state_->registry_path()));
}

}  // namespace
}  // namespace hollin::commands
