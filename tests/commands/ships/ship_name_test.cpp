/*
 * Checks how a raw reply is cleaned into an azimuth name and how that name is then stored. The
 * first test is a pure table of replies and results; the second calls save_azimuth_name on a
 * ShipState in a temporary folder, then compares the events, the records in memory and the
 * registry file.
 */
#include "commands/ships/ship_name.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/fs.h"
#include "support/test_support.h"

namespace hollin::commands {
namespace {

TEST(ShipName, Normalize) {
  struct Case {
    std::string reply;
    std::optional<std::string> want;
  };
  // `\\n` is a backslash and the letter n, so the first reply is a quoted ~zod with that escape,
  // then a real line break.
  const std::vector<Case> cases = {
      {"\"~zod\\n\"\n", "~zod"},
      {"~sampel-palnet", "~sampel-palnet"},
      {"  \"\"~zod\"\"  ", "~zod"},
      {"\"~zod\\n\\n\" \t", "~zod"},
      {"\"\\n ~zod\"", "~zod"},           // trimmed again after the escapes go
      {"~zod\nline", "~zod\nline"},       // a real line break is kept
      {"", std::nullopt},
      {"  \n", std::nullopt},
      {"zod", std::nullopt},
      {"\"\"", std::nullopt},
      {"~zod <html>", std::nullopt},
      {"<html><body>~zod</body></html>", std::nullopt},
      {"~ syntax error at [1 2]", std::nullopt},
      {"~zod Syntax Error", "~zod Syntax Error"},  // the tests are case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_azimuth_name_response(c.reply), c.want) << c.reply;
}

struct Fixture {
  // Must stay first: state takes its path from dir and app takes state, and members are
  // initialized in declaration order.
  test::TempDir dir;
  std::shared_ptr<ShipState> state = std::make_shared<ShipState>(dir.sub("data"));
  std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>(state);
};

TEST(ShipName, SaveStoresFirstRecordAndAnnouncesOnce) {
  Fixture f;
  ShipInfo s;
  s.pierPath = "/p/zod";
  f.state->ships.lock()->push_back(s);
  // A twin record for the same pier, to show that only the first gets the name.
  f.state->ships.lock()->push_back(s);

  std::vector<std::thread> threads;
  // Four threads race with one name; a single winner gives two events, not eight.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { save_azimuth_name(f.app, "/p/zod", "~zod"); });
  for (auto& t : threads) t.join();

  auto ev = f.app->events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].name, "ship-log");
  EXPECT_EQ(ev[0].payload, R"({"line":"[hollin] Azimuth name ~zod","pier_path":"/p/zod"})");
  EXPECT_EQ(ev[1].name, "ship-azimuth-name");
  EXPECT_EQ(ev[1].payload, R"({"azimuth_name":"~zod","pier_path":"/p/zod"})");
  auto list = *f.state->ships.lock();
  EXPECT_EQ(list[0].azimuthName, "~zod");
  EXPECT_EQ(list[1].azimuthName, "");
  auto saved = registry_from_text(test::read_text(f.state->registry_path()));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value()[0].azimuthName, "~zod");

  // The same name again, or a pier without a record: nothing saved or sent.
  ::unlink(f.state->registry_path().c_str());
  save_azimuth_name(f.app, "/p/zod", "~zod");
  save_azimuth_name(f.app, "/p/other", "~bus");
  EXPECT_EQ(f.app->events().size(), 2u);
  // The file was unlinked above, so either call saving would bring it back.
  EXPECT_FALSE(fs::exists(f.state->registry_path()));
}

}  // namespace
}  // namespace hollin::commands
