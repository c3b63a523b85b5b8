// The icon commands reached through the real command table, over a small embedded table.
#include <gtest/gtest.h>

#include "bridge/assets.h"
#include "support/bridge_harness.h"

namespace hollin::bridge {

namespace {
const uint8_t kNoData[] = {0};
const EmbeddedAsset kEntries[] = {
    {"/1F416.svg", "image/svg+xml", kNoData, 1}, {"/2B50.svg", "image/svg+xml", kNoData, 1},
    {"/favicon.ico", "image/x-icon", kNoData, 1}, {"/flags/Red.SVG", "image/svg+xml", kNoData, 1},
    {"/index.html", "text/html", kNoData, 1},
};
}  // namespace

// This program's own table, in place of the empty one of builds without the interface.
const AssetTable& embedded_assets() {
  static const AssetTable table{kEntries, std::size(kEntries)};
  return table;
}

namespace {

using nlohmann::json;

TEST(IconCommandsBridge, ListsTheTablePicturesAndStoresTheChoice) {
  test::Bridge b;
  EXPECT_EQ(b.call("list_public_svg_icons", json::object()),
            Answer::value_json(R"(["/1F416.svg","/2B50.svg","/flags/Red.SVG"])"));

  ShipInfo s;
  s.name = "zod";
  s.pierPath = "/s/zod";
  b.state->ships.lock()->push_back(s);
  EXPECT_EQ(b.call("set_ship_icon", {{"pierPath", "/s/zod"}, {"shipIcon", " /2B50.svg "}}), Answer::value_json("null"));
  EXPECT_EQ(b.state->find_ship("/s/zod")->shipIcon, "/2B50.svg");
  auto ev = b.app->events_named("ship-icon-updated");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].json(), json({{"pier_path", "/s/zod"}, {"ship_icon", "/2B50.svg"}}));
  // The record travels with its icon.
  EXPECT_EQ(json::parse(b.call("get_running_ships", json::object()).body)[0]["shipIcon"], "/2B50.svg");

  EXPECT_EQ(b.call("set_ship_icon", {{"pierPath", "/s/bus"}, {"shipIcon", ""}}),
            Answer::error("No server found at that path"));
  EXPECT_EQ(b.call("set_ship_icon", {{"pierPath", "/s/zod"}}),
            Answer::error("invalid args `shipIcon` for command `set_ship_icon`: command set_ship_icon missing required "
                          "key shipIcon"));
  EXPECT_EQ(b.call("set_ship_icon", {{"pierPath", "/s/zod"}, {"shipIcon", 5}}).ok, false);
}

}  // namespace
}  // namespace hollin::bridge
