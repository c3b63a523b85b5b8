// The icon listing over a small asset table, and the stored icon choice.
#include "commands/icons/ship_icons.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace hollin::commands {
namespace {

using Paths = std::vector<std::string>;

// The extension must match whole, in either case, and only on the last path segment:
// "/x.svg/inner.png", "/a.svgz" and "/svg" drop out, while "/flags/Red.SVG" stays with its case as
// written. Of the sixteen entries seven match, and the repeated "/a.svg" brings the result down to
// six.
TEST(ShipIcons, ListingTakesTheSvgPathsOfTheTable) {
  const std::vector<std::string_view> table = {
      "/index.html", "/main.js", "/c.Svg", "/a.svg", "/b.SVG", "/favicon.ico", "/.svg", "/a.svgz", "/a.sv",
      "/x.svg/inner.png", "/flags/Red.SVG", "/dots.in.name.svg", "/Z.svg", "/a.svg", "/deep/.svg", "/svg",
  };
  // Byte order puts upper case first; the duplicate goes; names with only a leading '.' have no extension.
  EXPECT_EQ(list_public_svg_icons(table),
            (Paths{"/Z.svg", "/a.svg", "/b.SVG", "/c.Svg", "/dots.in.name.svg", "/flags/Red.SVG"}));
  EXPECT_EQ(list_public_svg_icons({}), Paths{});
}

// Members are destroyed in reverse order, so the app and the state go before the folder that holds
// the state's data.
struct Fixture {
  test::TempDir dir;
  std::shared_ptr<ShipState> state = std::make_shared<ShipState>(dir.sub("data"));
  std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>(state);

  Fixture() {
    ShipInfo s;
    s.name = "zod";
    s.pierPath = "/p/zod";
    s.shipIcon = "/old.svg";
    state->ships.lock()->push_back(s);
    // The same record twice under one pier path lets a test see that a change lands on the first
    // match only.
    state->ships.lock()->push_back(s);
  }
  // Reads the registry file back instead of the list in memory, so it shows what was really saved.
  // EXPECT is used because an ASSERT cannot return from a function that yields a value.
  std::vector<ShipInfo> saved() {
    auto r = registry_from_text(test::read_text(state->registry_path()));
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::vector<ShipInfo>{};
  }
};

TEST(ShipIcons, StoresTheTrimmedChoice) {
  std::string two_byte_256;
  // Each step adds one character of two bytes, so a limit counted in bytes would wrongly refuse
  // this text. One more "x" makes 257 characters and is refused.
  for (int i = 0; i < 256; ++i) two_byte_256 += "\u00e9";
  struct Case {
    std::string given;
    std::string stored;
    std::string error;  // set: refused, nothing changes
  };
  const std::vector<Case> cases = {
      {"  /1F416.svg  ", "/1F416.svg", ""},
      {"\u3000\t/2B50.svg\n", "/2B50.svg", ""},  // Unicode white space
      {two_byte_256, two_byte_256, ""},          // 512 bytes, 256 characters
      {" " + two_byte_256 + " ", two_byte_256, ""},
      {two_byte_256 + "x", "", "Ship icon path must be 256 characters or less"},
      {"   ", "", ""},  // blanks: the sigil
      {"", "", ""},
      {"C:\\any text", "C:\\any text", ""},  // not checked against the listing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // A new fixture for each case keeps the old icon and an empty event list as the starting
    // point.
    Fixture f;
    auto r = set_ship_icon(f.app, *f.state, "/p/zod", c.given);
    auto ships = *f.state->ships.lock();
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(ships[0].shipIcon, "/old.svg");
      EXPECT_TRUE(f.app->events().empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(ships[0].shipIcon, c.stored);
    EXPECT_EQ(ships[1].shipIcon, "/old.svg");  // only the first record
    EXPECT_EQ(f.saved()[0].shipIcon, c.stored);
    auto ev = f.app->events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].name, "ship-icon-updated");
    // Compared as dumped text, so key order and spacing count too.
    EXPECT_EQ(ev[0].payload, nlohmann::json({{"pier_path", "/p/zod"}, {"ship_icon", c.stored}}).dump());
  }
}

TEST(ShipIcons, PierPathMustMatchExactly) {
  // The icon text is trimmed but the pier path is not, so a blank, a closing slash or another case
  // finds no record.
  for (const std::string pier : {"/p/zod/", " /p/zod", "/p/zod ", "/p/Zod", ""}) {
    Fixture f;
    auto r = set_ship_icon(f.app, *f.state, pier, "/1F416.svg");
    ASSERT_FALSE(r.ok()) << pier;
    EXPECT_EQ(r.error(), "No server found at that path");
    EXPECT_EQ(f.state->ships.lock()->front().shipIcon, "/old.svg");
    EXPECT_TRUE(f.app->events().empty());
  }
}

TEST(ShipIcons, FailedSaveAnswersItsTextAndAnnouncesNothing) {
  test::TempDir dir;
  // A plain file stands where a parent folder would be needed, so the data folder cannot be made
  // and the save fails.
  test::write_text(dir.sub("blocker"), "");
  auto st = std::make_shared<ShipState>(dir.sub("blocker/data"));
  auto app = std::make_shared<test::RecordingApp>(st);
  ShipInfo s;
  s.pierPath = "/p/zod";
  st->ships.lock()->push_back(s);
  auto r = set_ship_icon(app, *st, "/p/zod", "/1F416.svg");
  ASSERT_FALSE(r.ok());
  // Saving again fails in the same way and gives the expected text, which spares the test from
  // spelling out a system message.
  EXPECT_EQ(r.error(), st->save().error());
  EXPECT_EQ(st->ships.lock()->front().shipIcon, "/1F416.svg");  // kept in memory
  EXPECT_TRUE(app->events().empty());
}

}  // namespace
}  // namespace hollin::commands
