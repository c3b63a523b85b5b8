// A person's journey with three ships they already had: the window shows them, they bring them
// back (one runtime gives up at once), boot a kept pier and a ship from its key file through the
// wizard, and switch to the light theme and back, which the program keeps across restarts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journey_more.h"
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
  static Result<Element> wizard() { return window_->find_role("dialog", "Boot New Server"); }
  static bool wizard_shows(const std::string& text) {
    auto w = wizard();
    return w.ok() && window_->find_text(text, *w).ok();
  }
  static bool header_counts(const std::string& text) {
    auto nav = window_->find_role("navigation", "Primary views");
    return nav.ok() && window_->find_text(text, *nav).ok();
  }
  static json theme() { return run("return document.querySelector('.app-shell').dataset.theme;"); }
  static json background() {
    return run("return getComputedStyle(document.querySelector('.app-shell')).backgroundColor;");
  }

  // "Browse" beside the wizard's field `field_id`, with the chooser answering `path`.
  static void browse_to(const std::string& field_id, const std::string& path) {
    json r = window_->invoke("plugin:automation|dialog_answer", {{"answer", path}});
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
    auto row = window_->run("return document.getElementById(arguments[0]).closest('.wizard-path-row');",
                            json::array({field_id}));
    ASSERT_TRUE(row.ok()) << row.error();
    auto element = Element::from(*row);
    ASSERT_TRUE(element.has_value()) << field_id;
    click_button("Browse", *element);
    ASSERT_TRUE(test::wait_until([&] {
      return run("return document.getElementById(arguments[0]).value;", json::array({field_id})) == path;
    })) << field_id;
  }

  // Boots through the open wizard to its success box with the access code, closes it and finds the
  // ship's card running under one of `names`.
  static void boot_and_close(const std::string& code, const std::vector<std::string>& names) {
    click_button("Boot Server 🖥️");
    ASSERT_TRUE(test::wait_until([] { return wizard_shows("✅ Server is running!"); }, 30s));
    ASSERT_TRUE(test::wait_until([&] { return wizard_shows("Access code: " + code); }, 60s));
    auto w = wizard();
    ASSERT_TRUE(w.ok());
    click_button("Close", *w);
    ASSERT_TRUE(test::wait_until([] { return !wizard().ok(); }));
    ASSERT_TRUE(test::wait_until(
        [&] {
          for (const auto& name : names)
            if (journey::card_shows(*window_, name, "● Running")) return true;
          return false;
        },
        30s))
        << "no running card for " << names.front();
  }
};

TEST_F(ThreeShips, KeptShipsComeBackNewOnesBootAndTheThemeStays) {
  // The ships of the registry, all stopped as every ship is when the program starts.
  for (const char* name : {"~nec", "~bus", "~wes"})
    ASSERT_TRUE(journey::card_comes_to(*window_, name, "○ Stopped", 10s));
  EXPECT_TRUE(header_counts("3 servers"));

  // Each is brought back from its card; the one whose runtime gives up is stopped again.
  run("window.__exited = []; window.__HOLLIN__.listen('ship-exited', (p) => window.__exited.push(p.pier_path));"
      "return null;");
  for (const char* name : {"~nec", "~bus", "~wes"}) {
    auto restarted = journey::restart_from_card(*window_, name);
    ASSERT_TRUE(restarted.ok()) << name << ": " << restarted.error();
  }
  EXPECT_TRUE(journey::card_comes_to(*window_, "~nec", "● Running"));
  EXPECT_TRUE(journey::card_comes_to(*window_, "~bus", "● Running"));
  const std::string wes = window_->pier("wes");
  ASSERT_TRUE(test::wait_until([&] { return run("return window.__exited;") == json::array({wes}); }, 30s))
      << run("return window.__exited;").dump();
  EXPECT_TRUE(journey::card_comes_to(*window_, "~wes", "○ Stopped"));
  EXPECT_NE(test::read_text(window_->ship_log_file(wes)).find("] wes gives up\n"), std::string::npos);
  EXPECT_TRUE(journey::card_shows(*window_, "~nec", "● Running")) << "a ship that ends leaves the others be";

  // A kept pier through the wizard.
  const std::string kept = window_->pier("kept");
  test::install_fake_urbit(kept + "/urbit");
  test::install_fake_urbit(kept + "/sol/.run", booted_script("sol wakes up", "sol-code", "~sol"));
  click_button("+ Boot New Server");
  ASSERT_TRUE(test::wait_until([] { return wizard().ok(); }));
  click_button("📂 Boot Existing Server");
  ASSERT_NO_FATAL_FAILURE(browse_to("wizard-pier-folder", kept + "/sol"));
  ASSERT_NO_FATAL_FAILURE(boot_and_close("sol-code", {"~sol", "sol"}));

  // A ship from its key file: the new pier goes beside the runtime in the chosen folder.
  const std::string keys = window_->pier("keys");
  test::install_fake_urbit(keys + "/urbit", booted_script("sampel wakes up", "sampel-code", "~sampel-palnet"));
  const std::string key_file = window_->pier("downloads") + "/sampel-palnet-1.key";
  ASSERT_TRUE(fs::create_dir_all(window_->pier("downloads")).ok());
  test::write_text(key_file, "0w1.secret-key-text\n");
  click_button("+ Boot New Server");
  ASSERT_TRUE(test::wait_until([] { return wizard().ok(); }));
  click_button("🔑 Boot Server from Key File");
  ASSERT_NO_FATAL_FAILURE(browse_to("wizard-key-file", key_file));
  ASSERT_TRUE(wizard_shows("Server name detected: ~sampel-palnet"));
  ASSERT_NO_FATAL_FAILURE(browse_to("wizard-key-parent", keys));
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
  ASSERT_TRUE(journey::card_comes_to(*window_, "~sampel-palnet", "○ Stopped", 10s));
  EXPECT_TRUE(header_counts("5 servers"));
  EXPECT_EQ(theme(), "light");
  EXPECT_EQ(background(), "rgb(255, 255, 255)");
  click_button("Switch to dark mode");
  EXPECT_EQ(theme(), "dark");
  restarted = window_->restart();
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  ASSERT_TRUE(journey::card_comes_to(*window_, "~sampel-palnet", "○ Stopped", 10s));
  EXPECT_EQ(theme(), "dark");
  EXPECT_EQ(background(), "rgb(6, 11, 20)");
}

}  // namespace
}  // namespace hollin::e2e
