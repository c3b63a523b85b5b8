// End to end: the icon commands of the real program, over the pictures built into it.
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "state/ship_state.h"
#include "support/test_support.h"
#include "window.h"

namespace hollin::e2e {
namespace {

using nlohmann::json;

class Icons : public WindowTest<Icons> {
 public:
  // The registry holds one ship, so set_ship_icon has a record to write to, and the tests can rely
  // on a size of 1 and on index 0.
  static std::vector<ShipInfo> registry(const AppWindow& w) {
    ShipInfo zod;
    zod.name = "~zod";
    zod.pierPath = w.pier("zod");
    return {zod};
  }
};

// "/<name>" for every picture of the interface's sources, in byte order.
std::vector<std::string> source_pictures() {
  std::vector<std::string> out;
  std::string dir = std::string(HOLLIN_SOURCE_DIR) + "/ui/public";
  // A folder that cannot be opened gives an empty list, which then fails the comparison with the
  // listing.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      // The size test comes first because size() - 4 would wrap round for a shorter name such as
      // "..". For "1F680.svg", nine characters, the compare starts at 5 and "/1F680.svg" is added.
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".svg") == 0) out.push_back("/" + n);
    }
    ::closedir(d);
  }
  // readdir promises no order, and the test compares the two lists element by element.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Icons, ListingIsThePicturesBuiltIntoTheProgramAndEachLoads) {
  json r = window_->invoke("list_public_svg_icons");
  ASSERT_EQ(r["ok"], true) << r.dump();
  std::vector<std::string> listed = r["value"];
  // A picture added to or taken from the sources needs this number changed too.
  EXPECT_EQ(listed.size(), 47u);
  EXPECT_EQ(listed, source_pictures());
  // A failed response yields false in place of its type, and a rejected fetch yields the error's
  // text, so neither can compare equal to true below.
  auto loads = window_->run_async(R"JS(
    const done = arguments[arguments.length - 1];
    Promise.all(arguments[0].map((p) => fetch(p).then((r) => r.ok && r.headers.get("Content-Type")))).then(
      (types) => done(types.every((t) => t === "image/svg+xml")), (e) => done(String(e)));
  )JS",
                                  json::array({listed}));
  ASSERT_TRUE(loads.ok()) << loads.error();
  EXPECT_EQ(*loads, true);
}

TEST_F(Icons, ChosenIconIsInTheRegistryAndSurvivesARestart) {
  const std::string zod = window_->pier("zod");
  // The spaces around the path are deliberate: the saved icon must come out without them.
  json r = window_->invoke("set_ship_icon", {{"pierPath", zod}, {"shipIcon", " /1F680.svg "}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  auto saved = registry_from_text(test::read_text(ShipState(window_->data_dir()).registry_path()));
  ASSERT_TRUE(saved.ok()) << saved.error();
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ(saved->front().shipIcon, "/1F680.svg");

  // The restarted program can know the icon only from what was kept on disk.
  ASSERT_TRUE(window_->restart().ok());
  json ships = window_->invoke("get_running_ships");
  ASSERT_EQ(ships["ok"], true) << ships.dump();
  EXPECT_EQ(ships["value"][0]["shipIcon"], "/1F680.svg");
}

}  // namespace
}  // namespace hollin::e2e
