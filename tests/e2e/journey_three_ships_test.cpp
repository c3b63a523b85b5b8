// A person's journey with three ships they already had: the window shows them, they bring them
// back (one runtime gives up at once), boot a kept pier and a ship from its key file through the
// wizard, and switch to the light theme and back, which the program keeps across restarts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journey_more.h"
#include "journey_steps.h"
#include "platform/fs.h"
#include "support/test_support.h"
#include "window.h"

namespace hollin::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A runtime that reports its web interface and then runs until its input ends.
std::string live_script(const std::string& first_line) {
  return "mkpier\nlock\nout urbit 3.1\nout " + first_line +
         "\nout http: web interface live on http://localhost:8080\nwait-stdin\n";
}

// A runtime that reports its web interface, serves its access code and goes live.
std::string booted_script(const std::string& first_line, const std::string& code, const std::string& name) {
  return "mkpier\nlock\nout urbit 3.1\nout " + first_line +
         "\nout http: web interface live on http://localhost:8080\nlens " + code + " " + name +
         "\nout pier (here): live\nwait-stdin\n";
}

class ThreeShips : public WindowTest<ThreeShips> {
 public:
  static std::vector<ShipInfo> registry(const AppWindow& w) {
    return {journey::ship_with_runtime(w, "nec", live_script("nec is up")),
            journey::ship_with_runtime(w, "bus", live_script("bus is up")),
            journey::ship_with_runtime(w, "wes", "mkpier\nlock\nout urbit 3.1\nout wes gives up\nexit 1\n")};
  }

 protected:
  static bool wizard_shows(const std::string& text) {
    auto d = steps::wizard(*window_);
    return d.ok() && steps::shows(*window_, text, *d);
  }
  static bool header_counts(const std::string& text) {
    auto nav = window_->find_role("navigation", "Primary views");
    return nav.ok() && window_->find_text(text, *nav).ok();
  }
  static json theme() { return run("return document.querySelector('.app-shell').dataset.theme;"); }
  static json background() {
    return run("return getComputedStyle(document.querySelector('.app-shell')).backgroundColor;");
  }

  // Boots through the open wizard to its success box with the access code, closes it and finds the
  // ship's card running under one of `names`.
  static void boot_and_close(const std::string& code, const std::vector<std::string>& names) {
    AppWindow& w = *window_;
    click_button("Boot Server 🖥️");
    ASSERT_OK(steps::wait_for("the success box", [] { return wizard_shows("✅ Server is running!"); }, 30s));
    ASSERT_OK(steps::wait_for("the access code", [&] { return wizard_shows("Access code: " + code); }, 60s));
    ASSERT_OK(steps::close_wizard_to_running_card(w, names));
  }
};

TEST_F(ThreeShips, KeptShipsComeBackNewOnesBootAndTheThemeStays) {
  // The ships of the registry, all stopped as every ship is when the program starts.
  for (const char* name : {"~nec", "~bus", "~wes"})
    ASSERT_OK(steps::wait_card_status(*window_, name, "○ Stopped", 10s));
  EXPECT_TRUE(header_counts("3 servers"));

  // Each is brought back from its card; the one whose runtime gives up is stopped again.
  run("window.__exited = []; window.__HOLLIN__.listen('ship-exited', (p) => window.__exited.push(p.pier_path));"
      "return null;");
  for (const char* name : {"~nec", "~bus", "~wes"}) {
    auto restarted = journey::restart_from_card(*window_, name);
    ASSERT_TRUE(restarted.ok()) << name << ": " << restarted.error();
  }
  EXPECT_TRUE(steps::wait_card_status(*window_, "~nec", "● Running").ok());
  EXPECT_TRUE(steps::wait_card_status(*window_, "~bus", "● Running").ok());
  const std::string wes = window_->pier("wes");
  ASSERT_TRUE(test::wait_until([&] { return run("return window.__exited;") == json::array({wes}); }, 30s))
      << run("return window.__exited;").dump();
  EXPECT_TRUE(steps::wait_card_status(*window_, "~wes", "○ Stopped").ok());
  EXPECT_NE(test::read_text(window_->ship_log_file(wes)).find("] wes gives up\n"), std::string::npos);
  EXPECT_TRUE(journey::card_shows(*window_, "~nec", "● Running")) << "a ship that ends leaves the others be";

  // A kept pier through the wizard.
  const std::string kept = window_->pier("kept");
  test::install_fake_urbit(kept + "/urbit");
  test::install_fake_urbit(kept + "/sol/.run", booted_script("sol wakes up", "sol-code", "~sol"));
  ASSERT_TRUE(fs::create_dir_all(kept + "/sol/.urb").ok());
  ASSERT_OK(steps::open_wizard(*window_));
  click_button("📂 Boot Existing Server");
  ASSERT_OK(steps::browse_to(*window_, "wizard-pier-folder", kept + "/sol"));
  ASSERT_NO_FATAL_FAILURE(boot_and_close("sol-code", {"~sol", "sol"}));

  // A ship from its key file: the new pier goes beside the runtime in the chosen folder.
  const std::string keys = window_->pier("keys");
  test::install_fake_urbit(keys + "/urbit", booted_script("sampel wakes up", "sampel-code", "~sampel-palnet"));
  const std::string key_file = window_->pier("downloads") + "/sampel-palnet-1.key";
  ASSERT_TRUE(fs::create_dir_all(window_->pier("downloads")).ok());
  test::write_text(key_file, "0w1.secret-key-text\n");
  ASSERT_OK(steps::open_wizard(*window_));
  click_button("🔑 Boot Server from Key File");
  ASSERT_OK(steps::browse_to(*window_, "wizard-key-file", key_file));
  ASSERT_TRUE(wizard_shows("Server name detected: ~sampel-palnet"));
  ASSERT_OK(steps::browse_to(*window_, "wizard-key-parent", keys));
  ASSERT_TRUE(wizard_shows("Pier will be created at: " + keys + "/sampel-palnet"));
  ASSERT_NO_FATAL_FAILURE(boot_and_close("sampel-code", {"~sampel-palnet", "sampel-palnet"}));
  EXPECT_TRUE(fs::exists(keys + "/sampel-palnet/.urb"));
  EXPECT_TRUE(test::wait_until([] { return header_counts("5 servers"); }));

  // The light theme, kept across a restart of the program, and back to dark, kept too.
  ASSERT_EQ(theme(), "dark");
  click_button("Switch to light mode");
  EXPECT_EQ(theme(), "light");
  EXPECT_EQ(background(), "rgb(255, 255, 255)");
  auto restarted = window_->restart();
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  ASSERT_OK(steps::wait_card_status(*window_, "~sampel-palnet", "○ Stopped", 10s));
  EXPECT_TRUE(header_counts("5 servers"));
  EXPECT_EQ(theme(), "light");
  EXPECT_EQ(background(), "rgb(255, 255, 255)");
  click_button("Switch to dark mode");
  EXPECT_EQ(theme(), "dark");
  restarted = window_->restart();
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  ASSERT_OK(steps::wait_card_status(*window_, "~sampel-palnet", "○ Stopped", 10s));
  EXPECT_EQ(theme(), "dark");
  EXPECT_EQ(background(), "rgb(6, 11, 20)");
}

}  // namespace
}  // namespace hollin::e2e
