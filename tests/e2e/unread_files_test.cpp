// End to end: the ship list could not be read when the program started (no permission, for a
// program without root's override). The window says which file, why, and that nothing is saved to
// it, in a banner that stays, at the window's own size and a wide one; a boot is refused before
// its runtime starts; the next start that can read the file finds it whole, with its ship.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "journey_more.h"
#include "platform/fs.h"
#include "support/test_support.h"
#include "window.h"

namespace hollin::e2e {
namespace {

using nlohmann::json;

class UnreadShipList : public WindowTest<UnreadShipList> {
 public:
  static std::vector<ShipInfo> registry(const AppWindow& w) {
    return {journey::ship_with_runtime(w, "nec", "mkpier\nlock\nout urbit 3.1\nwait-stdin\n")};
  }
};

// Where the banner lies against the window and the header, and whether its text is cut off.
const char* kBannerBox = R"JS(
  const b = document.querySelector(".unread-files-banner");
  const h = document.querySelector(".app-header");
  if (!b || !h) return null;
  const r = b.getBoundingClientRect();
  return { inside: r.left >= 0 && r.right <= innerWidth && r.top >= 0, above: r.bottom <= h.getBoundingClientRect().top + 0.5,
           cut: b.scrollWidth > b.clientWidth || b.scrollHeight > b.clientHeight };
)JS";

TEST_F(UnreadShipList, TheWindowSaysSoAndNoShipRunsUnrecorded) {
  const std::string ships = window_->data_dir() + "/hollin_ships.json";
  const std::string whole = test::read_text(ships);
  ASSERT_TRUE(window_->close().ok());
  ASSERT_EQ(::chmod(ships.c_str(), 0), 0);
  // Root passes file permissions: the program runs without that power, as a person's does.
  test::TempDir bin;
  const std::string plain = bin.sub("hollin-without-override");
  test::write_text(plain, std::string("#!/bin/sh\nexec setpriv --bounding-set=-dac_override,-dac_read_search ") +
                              HOLLIN_BINARY + " \"$@\"\n");
  ASSERT_EQ(::chmod(plain.c_str(), 0700), 0);
  ASSERT_TRUE(window_->open(plain).ok());

  const std::string said = "hollin could not read " + ships +
                           " when it started: Permission denied (os error 13). Nothing is saved to it until "
                           "hollin is started again once it can be read.";
  ASSERT_TRUE(test::wait_until([&] {
    auto b = window_->find_role("alert", "Data files not read");
    return b.ok() && window_->text(*b).value_or("") == said;
  })) << "no banner";
  EXPECT_TRUE(window_->find_text("No servers booted yet").ok());
  const char* shots = std::getenv("HOLLIN_SCREENSHOTS");
  for (auto [width, height] : {std::pair{800, 600}, std::pair{1280, 800}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    ASSERT_TRUE(window_->resize(width, height).ok());
    EXPECT_EQ(run(kBannerBox), json({{"inside", true}, {"above", true}, {"cut", false}}));
    if (shots != nullptr && *shots != '\0')
      EXPECT_TRUE(window_
                      ->save_screenshot(std::string(shots) + "/unread-ship-list-" + std::to_string(width) + "x" +
                                        std::to_string(height) + ".png")
                      .ok());
  }

  // A comet booted now would be known to no later start: refused before its runtime starts.
  const std::string runtime = window_->pier("runtime/urbit");
  test::install_fake_urbit(runtime, "mkpier\nlock\nout urbit 3.1\nsleep 600000\n");
  json booted = window_->invoke("boot_comet", {{"binaryPath", runtime},
                                               {"pierDir", window_->pier("comets")},
                                               {"cometName", "zod"},
                                               {"loomSize", "none"}});
  EXPECT_EQ(booted, json({{"ok", false},
                          {"error", "Not started: hollin could not read " + ships +
                                        " when it started (Permission denied (os error 13)), so the ship's record "
                                        "cannot be saved. Start hollin again once the file can be read."}}));
  EXPECT_FALSE(fs::exists(window_->pier("comets/zod"))) << "its runtime started";
  // The banner stays.
  EXPECT_TRUE(window_->find_role("alert", "Data files not read").ok());

  ASSERT_TRUE(window_->close().ok());
  ASSERT_EQ(::chmod(ships.c_str(), 0600), 0);
  EXPECT_EQ(test::read_text(ships), whole);
  ASSERT_TRUE(window_->open().ok());
  ASSERT_TRUE(test::wait_until([&] { return card("~nec").ok(); })) << "the ship of the whole file";
  EXPECT_FALSE(window_->find_role("alert", "Data files not read").ok());
}

}  // namespace
}  // namespace hollin::e2e
