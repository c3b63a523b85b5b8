// End to end: ships booted through the boot wizard in the real window, with the fake runtime. The
// file chooser's answers come from the automation hook; the comet's runtime is downloaded from a
// loopback https server that the test build trusts under --automation.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "http_server.h"
#include "journey_steps.h"
#include "platform/fs.h"
#include "support/test_support.h"
#include "window.h"

namespace hollin::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A runtime that prints its first lines, waits for "go" on its standard input, then reports its
// web interface, serves lens with `code` and goes live.
std::string runtime_script(const std::string& first_line, const std::string& code, const std::string& name,
                           bool wait_for_go) {
  return "mkpier\nlock\nout urbit 3.1\nout " + first_line + "\n" + (wait_for_go ? "stdin-until go\n" : "") +
         "out http: web interface live on http://localhost:8080\nlens " + code + " " + name +
         "\nout pier (here): live\nwait-stdin\n";
}

class Wizard : public WindowTest<Wizard> {
 public:
  static std::vector<ShipInfo> registry(const AppWindow&) { return {}; }

  static std::map<std::string, std::string> environment() {
    // Sent slowly, and half of it held until the test has seen the bar between its ends.
    server_ = steps::serve_runtime_download(20, std::chrono::milliseconds(150), 10);
    return steps::download_environment(*server_);
  }
  static void TearDownTestSuite() {
    WindowTest::TearDownTestSuite();
    server_.reset();
  }

 protected:
  static Result<Element> wizard() { return window_->find_role("dialog", "Boot New Server"); }

  // "Browse" beside the field `field_id`, with the chooser answering `path`.
  static void browse_to(const std::string& field_id, const std::string& path) {
    ASSERT_OK(steps::browse_to(*window_, field_id, path));
  }

  static bool shows(const std::string& text) {
    auto w = wizard();
    return w.ok() && window_->find_text(text, *w).ok();
  }

  static json wizard_log() {
    return run("return [...document.querySelectorAll('.boot-wizard .log-line')].map((e) => e.textContent);");
  }

  static void open_wizard() {
    click_button("+ Boot New Server");
    ASSERT_TRUE(test::wait_until([] { return wizard().ok(); }));
  }

  // The boot answered `refusal` beside its control, at 800 x 600 and at 1280 x 800, and is offered
  // again with its button `boot`; the window gets its own size back.
  static void expect_refused_at_both_sizes(const std::string& refusal, const std::string& boot) {
    for (auto [width, height] : {std::pair{800, 600}, std::pair{1280, 800}}) {
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
      ASSERT_OK(window_->resize(width, height));
      ASSERT_TRUE(test::wait_until([&] {
        auto w = wizard();
        return w.ok() && window_->find_role("alert", refusal, *w).ok();
      })) << wizard_log().dump();
      EXPECT_TRUE(window_->find_role("button", boot, *wizard()).ok()) << "the boot is offered again";
      EXPECT_FALSE(shows("⏳ Booting… this can take a few minutes."));
    }
    ASSERT_OK(window_->resize(800, 600));
  }

  // Closes the wizard and finds the ship's card running, under whichever name it shows.
  static void expect_running_card(const std::vector<std::string>& names) {
    ASSERT_OK(steps::close_wizard_to_running_card(*window_, names));
  }

  inline static std::unique_ptr<test::HttpServer> server_;
};

TEST_F(Wizard, CometIsChosenDownloadedAndBootedWhileAnotherShipsEventsStayOut) {
  const std::string comets = window_->pier("comets");
  const std::string comet = comets + "/my-urbit";
  ASSERT_TRUE(fs::create_dir_all(comets).ok());
  // The downloaded runtime reads the script beside it.
  test::write_text(comets + "/urbit.script",
                   runtime_script("~ comet boot line", "lidlut-tabwed-pillex-ridrup", "~dozzod-hollin", true));
  const std::string others = window_->pier("others");
  const std::string other = others + "/bus";
  test::install_fake_urbit(others + "/urbit");
  test::install_fake_urbit(other + "/.run", runtime_script("other ship line", "other-ship-code", "~bus", false));
  ASSERT_TRUE(fs::create_dir_all(other + "/.urb").ok());

  open_wizard();
  click_button("🌑 Boot New Free Comet");
  browse_to("wizard-comet-folder", comets);
  click_button("Next →");
  click_button("Download Runtime");

  // The bar moves with the download's own progress; the rest of the download waits until the bar
  // has been seen between its ends.
  json seen = json::array();
  auto look = [&] {
    json now = run("const p = document.querySelector('.wizard-download p');"
                   "const bar = document.querySelector('.wizard-bar-fill');"
                   "return p && bar ? [p.textContent, bar.style.width] : null;");
    if (!now.is_null() && (seen.empty() || seen.back() != now)) seen.push_back(now);
    const std::string text = now.is_null() ? "" : now[0].get<std::string>();
    return text.ends_with("% downloaded") && std::atoi(text.c_str()) > 0 && std::atoi(text.c_str()) < 100;
  };
  ASSERT_TRUE(test::wait_until(look, 60s)) << seen.dump();
  server_->release_held();
  ASSERT_TRUE(test::wait_until(
      [&] {
        look();
        return shows("Boot Your Server");
      },
      60s))
      << seen.dump();
  ASSERT_GE(seen.size(), 2u) << seen.dump();
  bool between = false;
  for (const auto& s : seen) {
    std::string text = s[0];
    ASSERT_TRUE(text.ends_with("% downloaded")) << text;
    int percent = std::stoi(text);
    EXPECT_EQ(s[1], std::to_string(percent) + "%");
    between = between || (percent > 0 && percent < 100);
  }
  EXPECT_TRUE(between) << "no progress between the ends: " << seen.dump();
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_TRUE(fs::exists(comets + "/urbit"));

  ASSERT_TRUE(shows("Ready to boot my-urbit."));
  click_button("Boot Server 🚀");
  ASSERT_TRUE(test::wait_until([] { return wizard_log().dump().find("~ comet boot line") != std::string::npos; }))
      << wizard_log().dump();
  EXPECT_TRUE(shows("⏳ Booting… this can take a few minutes."));

  // A second ship boots to its end while the comet waits: its events reach the page but not the
  // wizard.
  run("window.__otherCode = false;"
      "window.__HOLLIN__.listen('ship-code', (p) => { if (p.code === 'other-ship-code') window.__otherCode = true; });"
      "return null;");
  json booted = window_->invoke("boot_existing", {{"pierPath", other}});
  ASSERT_EQ(booted.value("ok", false), true) << booted.dump();
  ASSERT_TRUE(test::wait_until([] { return run("return window.__otherCode;") == true; }, 60s));
  EXPECT_EQ(wizard_log().dump().find("other ship line"), std::string::npos) << wizard_log().dump();
  EXPECT_FALSE(shows("✅ Server is running!"));
  EXPECT_TRUE(shows("⏳ Booting… this can take a few minutes."));
  EXPECT_EQ(run("return document.querySelector('.boot-wizard').textContent.includes('other-ship-code');"), false);

  json go = window_->invoke("send_dojo", {{"pierPath", comet}, {"command", "go"}});
  ASSERT_EQ(go.value("ok", false), true) << go.dump();
  ASSERT_TRUE(test::wait_until([] { return shows("✅ Server is running!"); }, 30s));
  ASSERT_TRUE(test::wait_until([] { return shows("Access code: lidlut-tabwed-pillex-ridrup"); }, 60s));
  EXPECT_EQ(wizard_log().dump().find("other ship line"), std::string::npos);
  EXPECT_TRUE(shows("Open Landscape →"));

  expect_running_card({"my-urbit", "~dozzod-hollin"});
}

TEST_F(Wizard, ExistingPierBootsThroughItsFlowAndRuns) {
  const std::string folder = window_->pier("kept");
  const std::string pier = folder + "/nec";
  test::install_fake_urbit(folder + "/urbit");
  test::install_fake_urbit(pier + "/.run", runtime_script("nec wakes up", "nec-code", "~nec", false));
  ASSERT_TRUE(fs::create_dir_all(pier + "/.urb").ok());

  open_wizard();
  click_button("📂 Boot Existing Server");
  browse_to("wizard-pier-folder", pier);
  // The wizard's own choice: a stopped ship's card behind the modal has a "4 GiB" of its own.
  click_button("4 GiB", *wizard());
  click_button("Boot Server 🖥️");
  ASSERT_TRUE(test::wait_until([] { return shows("✅ Server is running!"); }, 30s));
  ASSERT_TRUE(test::wait_until([] { return shows("Access code: nec-code"); }, 60s));
  EXPECT_NE(wizard_log().dump().find("nec wakes up"), std::string::npos) << wizard_log().dump();

  // The chooser was asked for a folder, as the page's pier picker asks.
  json asked = window_->invoke("plugin:automation|dialog_requests");
  ASSERT_EQ(asked.value("ok", false), true) << asked.dump();
  EXPECT_EQ(asked["value"].back(),
            json({{"options", {{"directory", true}, {"title", "Select your existing Urbit pier folder"}}}}));

  expect_running_card({"nec", "~nec"});
  json ships = window_->invoke("get_running_ships");
  ASSERT_EQ(ships.value("ok", false), true);
  bool found = false;
  for (const auto& s : ships["value"])
    if (s["pierPath"] == pier) {
      found = true;
      EXPECT_EQ(s["loomSize"], "32");
    }
  EXPECT_TRUE(found) << ships.dump();
}

TEST_F(Wizard, ACometWhoseRuntimeDiesEndsItsBootAndOffersItAgain) {
  const std::string comets = window_->pier("dying");
  const std::string runtime = comets + "/bin/urbit";
  ASSERT_TRUE(fs::create_dir_all(comets).ok());
  test::install_fake_urbit(runtime, "out ~ mining a comet\nout bail: %meme\nexit 1\n");

  open_wizard();
  click_button("🌑 Boot New Free Comet");
  browse_to("wizard-comet-folder", comets);
  click_button("Next →");
  json answered = window_->invoke("plugin:automation|dialog_answer", {{"answer", runtime}});
  ASSERT_EQ(answered.value("ok", false), true) << answered.dump();
  click_button("Browse for existing binary");
  ASSERT_TRUE(test::wait_until([] { return shows("Ready to boot my-urbit."); }));

  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    click_button("Boot Server 🚀");
    auto count = [](const std::string& line) {
      json log = wizard_log();
      return log.is_array() ? std::count(log.begin(), log.end(), line) : 0;
    };
    ASSERT_TRUE(test::wait_until([&] { return count("[hollin] Server process ended.") == attempt; }, 30s))
        << wizard_log().dump();
    EXPECT_EQ(count("bail: %meme"), attempt);
    // The stop is told and the boot is offered again: no booting note left to wait on for good.
    ASSERT_TRUE(test::wait_until([] {
      auto w = wizard();
      return w.ok() && shows("The server stopped before it was up. Its last lines are in the log below.") &&
             window_->find_role("button", "Boot Server 🚀", *w).ok();
    })) << wizard_log().dump();
    EXPECT_FALSE(shows("⏳ Booting… this can take a few minutes."));
  }
}

// Boot Existing through a link to the folder of a registered pier: while the registered ship runs,
// the wizard shows that it is already running; once it is stopped, the boot goes on under the path
// the wizard sent, whose events it follows to the end (its address and code).
TEST_F(Wizard, ExistingPierThroughALinkToARegisteredPiersFolder) {
  const std::string folder = window_->pier("linked");
  const std::string pier = folder + "/wes";
  const std::string through_link = window_->pier("to-linked") + "/wes";
  test::install_fake_urbit(folder + "/urbit");
  test::install_fake_urbit(pier + "/.run", runtime_script("wes wakes up", "wes-code", "~wes", false));
  ASSERT_TRUE(fs::create_dir_all(pier + "/.urb").ok());
  ASSERT_EQ(::symlink(folder.c_str(), window_->pier("to-linked").c_str()), 0);
  json booted = window_->invoke("boot_existing", {{"pierPath", pier}});
  ASSERT_EQ(booted.value("ok", false), true) << booted.dump();

  auto boot_through_link = [&] {
    open_wizard();
    click_button("📂 Boot Existing Server");
    browse_to("wizard-pier-folder", through_link);
    click_button("Boot Server 🖥️");
  };
  boot_through_link();
  ASSERT_TRUE(test::wait_until([] { return shows("wes is already running"); }, 30s)) << wizard_log().dump();
  EXPECT_FALSE(shows("⏳ Booting… this can take a few minutes."));
  ASSERT_OK(steps::close_wizard(*window_));

  json stopped = window_->invoke("stop_ship_main", {{"pierPath", pier}});
  ASSERT_EQ(stopped.value("ok", false), true) << stopped.dump();
  boot_through_link();
  ASSERT_TRUE(test::wait_until([] { return shows("✅ Server is running!"); }, 30s)) << wizard_log().dump();
  ASSERT_TRUE(test::wait_until([] { return shows("Access code: wes-code"); }, 60s));
  EXPECT_NE(wizard_log().dump().find("wes wakes up"), std::string::npos) << wizard_log().dump();
  EXPECT_TRUE(shows("Open Landscape →"));

  // The run is the link's, beside the registered record.
  json ships = window_->invoke("get_running_ships");
  ASSERT_EQ(ships.value("ok", false), true);
  std::map<std::string, json> by_path;
  for (const auto& s : ships["value"]) by_path[s["pierPath"]] = s;
  ASSERT_TRUE(by_path.count(through_link)) << ships.dump();
  EXPECT_EQ(by_path[through_link]["url"], "http://localhost:8080");
  ASSERT_TRUE(by_path.count(pier)) << ships.dump();
  EXPECT_EQ(by_path[pier]["status"], "stopped");
  ASSERT_OK(steps::close_wizard(*window_));
}

// Boot New Free Comet into the folder and name of a ship that has been up, whose pier is not there
// now (moved away, as from a disk that is not mounted): the wizard says so beside its boot button,
// naming the ship and what to do, and nothing is started or made; the ship stays as it was. At both
// window sizes.
TEST_F(Wizard, ACometIsNeverBootedInThePlaceOfAShipThatHasBeenUp) {
  const std::string folder = window_->pier("taken");
  const std::string pier = folder + "/ryx", runtime = folder + "/urbit", args = folder + "/comet-args";
  test::install_fake_urbit(runtime, "record-args " + args + "\nmkpier\nlock\nwait-stdin\n");
  test::install_fake_urbit(pier + "/.run", runtime_script("ryx wakes up", "ryx-code", "~ryx", false));
  ASSERT_TRUE(fs::create_dir_all(pier + "/.urb").ok());
  json booted = window_->invoke("boot_existing", {{"pierPath", pier}});
  ASSERT_EQ(booted.value("ok", false), true) << booted.dump();
  ASSERT_OK(steps::wait_card_status(*window_, "~ryx", "● Running"));
  json named = window_->invoke("set_server_nickname", {{"pierPath", pier}, {"nickname", "My main ship"}});
  ASSERT_EQ(named.value("ok", false), true) << named.dump();
  ASSERT_OK(steps::wait_card_status(*window_, "My main ship", "● Running"));
  json stopped = window_->invoke("stop_ship_main", {{"pierPath", pier}});
  ASSERT_EQ(stopped.value("ok", false), true) << stopped.dump();
  ASSERT_OK(steps::wait_card_status(*window_, "My main ship", "○ Stopped"));
  ASSERT_EQ(::rename(pier.c_str(), (folder + "/ryx-moved").c_str()), 0);

  open_wizard();
  click_button("🌑 Boot New Free Comet");
  browse_to("wizard-comet-folder", folder);
  auto name = window_->find("#wizard-comet-name");
  ASSERT_TRUE(name.ok()) << name.error();
  ASSERT_OK(window_->set_value(*name, "ryx", "input"));
  click_button("Next →");
  json answered = window_->invoke("plugin:automation|dialog_answer", {{"answer", runtime}});
  ASSERT_EQ(answered.value("ok", false), true) << answered.dump();
  click_button("Browse for existing binary");
  ASSERT_TRUE(test::wait_until([] { return shows("Ready to boot ryx."); }));
  click_button("Boot Server 🚀");

  const std::string refusal = pier + " is the pier of My main ship, which is not there now. Remove My main ship from "
                                     "the list to boot a new comet there.";
  expect_refused_at_both_sizes(refusal, "Boot Server 🚀");
  EXPECT_FALSE(fs::exists(args)) << "a runtime was started";
  struct stat st{};
  EXPECT_NE(::lstat(pier.c_str(), &st), 0) << "something was made at the ship's place";
  ASSERT_OK(steps::close_wizard(*window_));
  ASSERT_OK(steps::wait_card_status(*window_, "My main ship", "○ Stopped"));
  json ships = window_->invoke("get_running_ships");
  ASSERT_EQ(ships.value("ok", false), true) << ships.dump();
  size_t records = 0;
  for (const auto& s : ships["value"]) {
    if (s.value("pierPath", "") != pier) continue;
    ++records;
    EXPECT_EQ(s.value("status", ""), "stopped");
    EXPECT_EQ(s.value("accessCode", ""), "ryx-code");
  }
  EXPECT_EQ(records, 1u) << ships.dump();
}

// A folder of the person's own, picked by mistake, holds no pier: Boot Existing says so beside its
// control, and nothing is copied into the folder, started on it or recorded. At both window sizes.
TEST_F(Wizard, ExistingBootOfAFolderThatHoldsNoPierIsRefusedBesideItsControl) {
  const std::string parent = window_->pier("wrong-pick");
  const std::string folder = parent + "/notapier", ran = parent + "/runtime-ran";
  test::install_fake_urbit(parent + "/urbit", "touch " + ran + "\nmkpier\nlock\nwait-stdin\n");
  test::write_text(folder + "/readme.txt", "my notes");
  ASSERT_TRUE(fs::create_dir_all(folder + "/photos").ok());

  open_wizard();
  click_button("📂 Boot Existing Server");
  browse_to("wizard-pier-folder", folder);
  click_button("Boot Server 🖥️");
  const std::string refusal = "Pier not found at " + folder;
  expect_refused_at_both_sizes(refusal, "Boot Server 🖥️");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"photos", "readme.txt"})) << "something was copied into the folder";
  EXPECT_EQ(test::read_text(folder + "/readme.txt"), "my notes");
  EXPECT_TRUE(std::filesystem::is_empty(folder + "/photos"));
  EXPECT_FALSE(fs::exists(ran)) << "a runtime was started";
  ASSERT_OK(steps::close_wizard(*window_));
  json ships = window_->invoke("get_running_ships");
  ASSERT_EQ(ships.value("ok", false), true) << ships.dump();
  for (const auto& s : ships["value"]) EXPECT_NE(s.value("pierPath", ""), folder) << "a card was made";
}

}  // namespace
}  // namespace hollin::e2e
