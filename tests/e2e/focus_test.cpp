// End to end: where focus goes when the button a person pressed with the keys goes away or waits,
// with real key presses (Enter and Space) at the window's own 800 x 600 and at 1280 x 800. Stop and
// Restart give focus to the button that takes their place; a button that is busy after its press
// keeps focus while it waits. Every time the focused element is a control of the same card or
// view, and shows its ring.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "journey_steps.h"
#include "support/test_support.h"
#include "window.h"

namespace hollin::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A runtime that opens its pier, answers every conn.c request with "ok" and leaves on the exit
// request, reports its web interface, and runs until its input ends.
const char* kLiveShip =
    "mkpier\nlock\nout urbit 3.1\nconn until-exit ok\n"
    "out http: web interface live on http://localhost:8080\n"
    "wait-stdin\n";

const std::vector<std::pair<int, int>> kSizes = {{800, 600}, {1280, 800}};

class Focus : public WindowTest<Focus> {
 public:
  static std::vector<ShipInfo> registry(const AppWindow&) { return {}; }

 protected:
  // Boots the comet `name` with the live runtime (or the fake runtime playing `script`, installed at
  // `runtime_at` in the sandbox) and answers its running card, once it shows `shown_as` (the name
  // the runtime reports, when it does).
  static Result<Element> running_comet(const std::string& name, const std::string& script = kLiveShip,
                                       const std::string& runtime_at = "runtime/urbit",
                                       const std::string& shown_as = "") {
    const std::string shown = shown_as.empty() ? name : shown_as;
    const std::string runtime = window_->pier(runtime_at);
    test::install_fake_urbit(runtime, script);
    json booted = window_->invoke("boot_comet", {{"binaryPath", runtime},
                                                 {"pierDir", window_->pier("comets")},
                                                 {"cometName", name},
                                                 {"loomSize", "none"}});
    if (booted.value("ok", false) != true) return Err("boot_comet: " + booted.dump());
    HOLLIN_TRY(steps::wait_card_status(*window_, shown, "● Running"));
    return steps::card(*window_, shown);
  }

  // Opens Server Information on the ship `name` and answers the view.
  static Result<Element> server_information_of(const std::string& name) {
    HOLLIN_TRY(steps::open_view(*window_, "Server Information"));
    auto view = window_->find(".server-info");
    HOLLIN_TRY(view);
    auto chooser = window_->find(".server-chooser .drop-down-button");
    HOLLIN_TRY(chooser);
    HOLLIN_TRY(window_->click(*chooser));
    Result<Element> entry = Err("no entry");
    HOLLIN_TRY(steps::wait_for("the ship in the list", [&] {
      entry = window_->find_role("option", name);
      return entry.ok();
    }));
    HOLLIN_TRY(window_->click(*entry));
    HOLLIN_TRY(steps::wait_for("the ship shown", [&] { return window_->find_role("heading", name, *view).ok(); }));
    return view;
  }

  // Where focus is, seen from `scope`: whether it is on a control inside it, whether that shows
  // its ring, and the control's name.
  static json focus_in(const Element& scope) {
    return run(R"JS(
      const at = document.activeElement;
      if (!at || at === document.body) return { inside: false, name: "the page" };
      const s = getComputedStyle(at);
      return {
        inside: arguments[0].contains(at) && at !== arguments[0],
        control: at.matches("a[href], button, input, select, textarea, [tabindex]") && at.tabIndex >= 0,
        ring: at.matches(":focus-visible") && s.outlineStyle !== "none" && parseFloat(s.outlineWidth) > 0,
        name: (at.getAttribute("aria-label") || at.textContent || at.id || at.tagName).trim(),
      };
    )JS",
               json::array({scope.ref()}));
  }
  static bool ringed(const json& f) {
    return f.value("inside", false) && f.value("control", false) && f.value("ring", false);
  }
  static void expect_ring_in(const Element& scope, const std::string& when) {
    json f = focus_in(scope);
    EXPECT_TRUE(ringed(f)) << when << ": " << f.dump();
  }
  // Waits for `done`, and at every look focus is on a control of `scope` that shows its ring.
  static void wait_with_ring_in(const Element& scope, const std::string& what, const std::function<bool()>& done,
                                std::chrono::milliseconds timeout = 30s) {
    json bad;
    ASSERT_OK(steps::wait_for(what, [&] {
      json f = focus_in(scope);
      if (!ringed(f) && bad.is_null()) bad = f;
      return done();
    }, timeout));
    EXPECT_TRUE(bad.is_null()) << "while waiting for " << what << ": " << bad.dump();
  }
  // Waits for focus on the control named `name` inside `scope`, with its ring.
  static void wait_focus_on(const Element& scope, const std::string& name, const std::string& when) {
    json f;
    ASSERT_OK(steps::wait_for(when + ": focus on " + name, [&] {
      f = focus_in(scope);
      return f.value("name", "") == name;
    })) << f.dump();
    expect_ring_in(scope, when);
  }

  static void press(const std::string& key, bool shift = false) { ASSERT_OK(window_->press({key}, shift)); }
  // Reaches `e` with the keys: from it to the next control with Tab and back with Shift+Tab, so
  // that it has focus as a person's keys give it (the engine shows no ring on focus that follows
  // a click until the keys move it).
  static void reach(const Element& e) {
    run("arguments[0].focus(); return null;", json::array({e.ref()}));
    press(keys::kTab);
    press(keys::kTab, true);
    json f = run("return document.activeElement === arguments[0];", json::array({e.ref()}));
    ASSERT_EQ(f, true) << "Tab and Shift+Tab did not come back";
  }
  // Presses the button named `name` inside `scope` with `key`.
  static void press_button(const Element& scope, const std::string& name, const std::string& key) {
    auto b = window_->find_role("button", name, scope);
    ASSERT_TRUE(b.ok()) << b.error();
    reach(*b);
    if (::testing::Test::HasFatalFailure()) return;
    press(key);
  }
};

const std::vector<std::pair<std::string, std::string>> kKeys = {{"Enter", keys::kEnter}, {"Space", " "}};

// A window size and the key that presses the buttons at it, for what is pressed once a size.
struct Round {
  int width, height;
  std::string key_name, key;
  std::string trace() const { return std::to_string(width) + "x" + std::to_string(height) + ", " + key_name; }
};
const std::vector<Round> kRounds = {{800, 600, "Enter", keys::kEnter}, {1280, 800, "Space", " "}};

TEST_F(Focus, StopAndRestartGiveFocusToTheButtonThatTakesTheirPlace) {
  auto c = running_comet("zod");
  ASSERT_TRUE(c.ok()) << c.error();
  const Element card = *c;
  for (const auto& [width, height] : kSizes) {
    ASSERT_OK(window_->resize(width, height));
    for (const auto& [key_name, key] : kKeys) {
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + ", " + key_name);
      // Stop: the key arms it, the key again after a moment confirms; Restart comes in its place.
      press_button(card, "Stop", key);
      ASSERT_OK(steps::wait_for("the armed label", [&] {
        return window_->find_role("button", "Click again to stop", card).ok();
      }));
      std::this_thread::sleep_for(steps::kReadArmedLabel);
      press(key);
      wait_with_ring_in(card, "the ship to stop", [&] { return steps::shows(*window_, "○ Stopped", card); });
      wait_focus_on(card, "Restart", "after Stop");
      if (HasFatalFailure()) return;

      // Restart waits while the ship comes up, then goes; Stop comes in its place. All the while
      // focus stays on a control of the card.
      press_button(card, "Restart", key);
      wait_with_ring_in(card, "the ship to run", [&] { return window_->find_role("button", "Stop", card).ok(); });
      wait_focus_on(card, "Stop", "after Restart");
      if (HasFatalFailure()) return;
    }
  }
}

// Restart and Recode pressed with Enter, and Enter again at once: the pressed button keeps focus,
// busy, and the second Enter changes nothing (no loom choice taken, no runtime update started, no
// Stop armed); Stop takes Restart's place once the ship runs, after it has been seen booting.
TEST_F(Focus, ASecondEnterWhileAPressedButtonWaitsChangesNothing) {
  // Up some seconds after its start, so that the card shows it booting on the way.
  auto c = running_comet("fen",
                         "record-args " + window_->pier("slow-args") +
                             "\nmkpier\nlock\nout urbit 3.1\nconn until-exit ok\nsleep 10000\n"
                             "out http: web interface live on http://localhost:8080\nlens lidlut-tabwed ~fen\n"
                             "out pier (here): live\nwait-stdin\n",
                         "runtime/slow", "~fen");
  ASSERT_TRUE(c.ok()) << c.error();
  Element card = *c;
  auto chosen_loom = [&card] {
    json r = run("const b = arguments[0].querySelector('.loom-choice[aria-pressed=\"true\"]'); return b ? b.textContent : null;",
                 json::array({card.ref()}));
    return r.is_string() ? r.get<std::string>() : std::string();
  };
  auto busy_focus = [](const Element& scope, const std::string& name) {
    json f = focus_in(scope);
    json busy = run("return document.activeElement.getAttribute('aria-busy');");
    return f.value("name", "") == name && busy == "true" && ringed(f);
  };
  // The runtime's exit after a stop can reach the page after Restart is back, and ends the wait of
  // a restart pressed meanwhile: Restart is pressed once it has come.
  run("window.__exits = 0; window.__HOLLIN__.listen('ship-exited', () => { window.__exits++; }); return null;");
  auto exits = [] { return run("return window.__exits;").get<int>(); };
  size_t runs = 1;
  for (const auto& [width, height] : kSizes) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    ASSERT_OK(window_->resize(width, height));

    // The card: Stop, then Restart with Enter twice.
    const int exited = exits();
    press_button(card, "Stop", keys::kEnter);
    ASSERT_OK(steps::wait_for("the armed label", [&] { return window_->find_role("button", "Click again to stop", card).ok(); }));
    std::this_thread::sleep_for(steps::kReadArmedLabel);
    press(keys::kEnter);
    wait_with_ring_in(card, "the ship to stop", [&] { return window_->find_role("button", "Restart", card).ok(); });
    wait_focus_on(card, "Restart", "after Stop");
    ASSERT_OK(steps::wait_for("the runtime's exit", [&] { return exits() > exited; }));
    if (HasFatalFailure()) return;
    const std::string loom = chosen_loom();
    ASSERT_FALSE(loom.empty());
    auto restart = window_->find_role("button", "Restart", card);
    ASSERT_TRUE(restart.ok()) << restart.error();
    reach(*restart);
    ASSERT_OK(window_->press({keys::kEnter, keys::kEnter}));
    EXPECT_TRUE(busy_focus(card, "Starting...")) << focus_in(card).dump();
    EXPECT_EQ(chosen_loom(), loom);
    // Through the boot, focus stays on the busy button until Stop takes its place.
    bool seen_booting = false;
    json bad;
    ASSERT_OK(steps::wait_for("the ship to run", [&] {
      seen_booting = seen_booting || steps::shows(*window_, "⏳ Booting", card);
      if (busy_focus(card, "Starting...")) return false;
      if (window_->find_role("button", "Stop", card).ok()) return true;
      if (bad.is_null()) bad = focus_in(card);
      return false;
    }, 60s));
    EXPECT_TRUE(bad.is_null()) << bad.dump();
    EXPECT_TRUE(seen_booting);
    wait_focus_on(card, "Stop", "after Restart");
    EXPECT_FALSE(window_->find_role("button", "Click again to stop", card).ok()) << "Stop is not armed";
    ++runs;
    EXPECT_EQ(steps::recorded_runs(window_->pier("slow-args")).size(), runs) << "one restart";
    if (HasFatalFailure()) return;

    // Server Information: Recode with Enter twice, Update Runtime beside it untouched.
    ASSERT_OK(steps::wait_for("the access code", [&] { return window_->find_role("button", "🔑 Access Code", card).ok(); }, 30s));
    auto view = server_information_of("~fen");
    ASSERT_TRUE(view.ok()) << view.error();
    auto recode = window_->find_role("button", "Recode", *view);
    ASSERT_TRUE(recode.ok()) << recode.error();
    reach(*recode);
    ASSERT_OK(window_->press({keys::kEnter, keys::kEnter}));
    json f = focus_in(*view);
    EXPECT_TRUE(f.value("name", "") == "Recoding..." || f.value("name", "") == "Recode") << f.dump();
    EXPECT_TRUE(window_->find_role("button", "Update Runtime", *view).ok()) << "no runtime update started";
    wait_with_ring_in(*view, "the new code", [&] { return window_->find_role("button", "Recode", *view).ok(); });
    wait_focus_on(*view, "Recode", "after Recode");
    EXPECT_TRUE(window_->find_role("button", "Update Runtime", *view).ok());
    // Back to the card, which the view builds anew.
    ASSERT_OK(steps::open_view(*window_, "Servers"));
    auto again = steps::card(*window_, "~fen");
    ASSERT_TRUE(again.ok()) << again.error();
    card = *again;
    if (HasFatalFailure()) return;
  }
}

TEST_F(Focus, CardButtonsThatWaitTakeFocusBackOnceDone) {
  auto c = running_comet("bus");
  ASSERT_TRUE(c.ok()) << c.error();
  const Element card = *c;
  auto enabled = [&](const std::string& name, const std::optional<Element>& within) {
    json r = run("const b = [...arguments[0].querySelectorAll('button')].find((e) => e.textContent.trim() === arguments[1]);"
                 "return !!b && !b.disabled && b.getAttribute('aria-busy') !== 'true';",
                 json::array({(within ? *within : card).ref(), name}));
    return r == true;
  };
  for (const auto& [width, height] : kSizes) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    ASSERT_OK(window_->resize(width, height));

    // The pier size: measured at once.
    press_button(card, "Refresh", keys::kEnter);
    wait_with_ring_in(card, "the size", [&] { return enabled("Refresh", std::nullopt); });
    wait_focus_on(card, "Refresh", "after Refresh");
    if (HasFatalFailure()) return;

    // The access code, which this ship cannot give yet: the request fails and can be made again.
    press_button(card, "Get Access Code", " ");
    wait_with_ring_in(card, "the request's failure", [&] {
      return window_->find_role("alert", "Loopback dojo port is not available for this ship yet", card).ok();
    });
    wait_focus_on(card, "Get Access Code", "after Get Access Code");
    if (HasFatalFailure()) return;

    // A pack: every Run waits until it is over.
    ASSERT_OK(steps::open_card_panel(*window_, card, "Memory Ops"));
    auto pack = window_->find_role("group", "Pack", card);
    ASSERT_TRUE(pack.ok()) << pack.error();
    press_button(*pack, "Run", keys::kEnter);
    wait_with_ring_in(card, "the pack to end", [&] { return enabled("Run", *pack); }, 60s);
    wait_focus_on(*pack, "Run", "after the pack");
    if (HasFatalFailure()) return;
    ASSERT_OK(steps::open_card_panel(*window_, card, "Terminal"));

    // The icon picker's Reload waits for the list.
    press_button(card, "Icon", keys::kEnter);
    Result<Element> dialog = Err("not open");
    ASSERT_OK(steps::wait_for("the icon picker", [&] {
      dialog = window_->find_role("dialog", "Choose Server Icon");
      return dialog.ok() && enabled("Reload", *dialog);
    }));
    press_button(*dialog, "Reload", " ");
    wait_with_ring_in(*dialog, "the list", [&] { return enabled("Reload", *dialog); });
    wait_focus_on(*dialog, "Reload", "after Reload");
    if (HasFatalFailure()) return;
    press(keys::kEscape);
    ASSERT_OK(steps::wait_for("the picker to close", [] { return !window_->find_role("dialog", "Choose Server Icon").ok(); }));
  }
}

TEST_F(Focus, ScheduleButtonsLeaveFocusOnTheEditor) {
  auto c = running_comet("nec");
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_OK(steps::open_view(*window_, "Scheduler"));
  auto view = window_->find(".scheduler-view");
  ASSERT_TRUE(view.ok()) << view.error();
  auto pack_button = [&](const std::vector<std::string>& names) -> std::string {
    auto row = steps::schedule_row(*window_, "Pack");
    for (const auto& n : names)
      if (row.ok() && window_->find_role("button", n, *row).ok()) return n;
    return "";
  };
  auto loaded = [&] { return !steps::shows(*window_, "Loading schedules...", *view); };
  for (const auto& [width, height] : kSizes) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    ASSERT_OK(window_->resize(width, height));
    ASSERT_OK(steps::wait_for("the schedules", loaded));

    // Save (or Update): the row waits, then the editor loads again; focus is back on the button.
    auto row = steps::schedule_row(*window_, "Pack");
    ASSERT_TRUE(row.ok()) << row.error();
    press_button(*row, pack_button({"Save", "Update"}), keys::kEnter);
    wait_with_ring_in(*view, "the saved schedule", [&] { return pack_button({"Update"}) == "Update" && loaded(); });
    wait_focus_on(*row, "Update", "after Save");
    if (HasFatalFailure()) return;

    // Clear: the row has no schedule afterwards, and its Clear stays disabled.
    press_button(*row, "Clear", " ");
    wait_with_ring_in(*view, "the row to be unset", [&] {
      auto st = steps::schedule_status(*window_, "Pack");
      return st.ok() && *st == "Not set" && loaded();
    });
    expect_ring_in(*view, "after Clear");

    // Clear all, once there is something to clear.
    press_button(*row, "Save", keys::kEnter);
    ASSERT_OK(steps::wait_for("the saved schedule", [&] { return pack_button({"Update"}) == "Update" && loaded(); }));
    press_button(*view, "Clear all", keys::kEnter);
    wait_with_ring_in(*view, "every row to be unset", [&] {
      return steps::shows(*window_, "All schedules removed for this server.", *view) ||
             steps::shows(*window_, "No schedules set for this server.", *view);
    });
    expect_ring_in(*view, "after Clear all");
    if (HasFatalFailure()) return;
  }
}

TEST_F(Focus, ServerInformationButtonsKeepFocusInTheView) {
  const std::string runtime = window_->pier("runtime/coded");
  test::install_fake_urbit(runtime, steps::live_ship_script(window_->pier("wes-args"), "wes is up", "lidlut-tabwed", "~wes"));
  json booted = window_->invoke("boot_comet", {{"binaryPath", runtime},
                                               {"pierDir", window_->pier("comets")},
                                               {"cometName", "wes"},
                                               {"loomSize", "none"}});
  ASSERT_EQ(booted.value("ok", false), true) << booted.dump();
  ASSERT_OK(steps::wait_for("the ship's access code", [] {
    auto c = window_->find_role("article", "~wes");
    return c.ok() && window_->find_role("button", "🔑 Access Code", *c).ok();
  }, 30s));
  auto view = server_information_of("~wes");
  ASSERT_TRUE(view.ok()) << view.error();
  for (const Round& round : kRounds) {
    SCOPED_TRACE(round.trace());
    ASSERT_OK(window_->resize(round.width, round.height));
    const std::string& key = round.key;

    // Recode waits for the new code.
    press_button(*view, "Recode", key);
    wait_with_ring_in(*view, "the new code", [&] { return window_->find_role("button", "Recode", *view).ok(); });
    wait_focus_on(*view, "Recode", "after Recode");
    if (HasFatalFailure()) return;

    // Stop, then Restart, as on the card.
    press_button(*view, "Stop", key);
    ASSERT_OK(steps::wait_for("the armed label", [&] { return window_->find_role("button", "Click again to stop", *view).ok(); }));
    std::this_thread::sleep_for(steps::kReadArmedLabel);
    press(key);
    wait_with_ring_in(*view, "the ship to stop", [&] { return window_->find_role("button", "Restart", *view).ok(); });
    wait_focus_on(*view, "Restart", "after Stop");
    if (HasFatalFailure()) return;
    press_button(*view, "Restart", key);
    wait_with_ring_in(*view, "the ship to run", [&] { return window_->find_role("button", "Stop", *view).ok(); });
    wait_focus_on(*view, "Stop", "after Restart");
    if (HasFatalFailure()) return;
  }
}

TEST_F(Focus, WizardBootGivesFocusToTheSuccessBoxButton) {
  const std::string runtime = window_->pier("runtime/wizard");
  test::install_fake_urbit(runtime, kLiveShip);
  for (const Round& round : kRounds) {
    SCOPED_TRACE(round.trace());
    ASSERT_OK(window_->resize(round.width, round.height));
    ASSERT_OK(steps::open_wizard(*window_));
    auto dialog = steps::wizard(*window_);
    ASSERT_TRUE(dialog.ok()) << dialog.error();
    auto answer_chooser = [](const std::string& path) {
      json r = window_->invoke("plugin:automation|dialog_answer", {{"answer", path}});
      ASSERT_EQ(r.value("ok", false), true) << r.dump();
    };
    press_button(*dialog, "🌑 Boot New Free Comet", keys::kEnter);
    ASSERT_OK(steps::wait_for("the setup page", [&] { return window_->find_role("button", "Next →", *dialog).ok(); }));
    answer_chooser(window_->pier("wizard-comets"));
    press_button(*dialog, "Browse", keys::kEnter);
    ASSERT_OK(steps::wait_for("the folder", [&] {
      return run("return document.getElementById('wizard-comet-folder').value;") == window_->pier("wizard-comets");
    }));
    auto name = window_->find("#wizard-comet-name");
    ASSERT_TRUE(name.ok()) << name.error();
    ASSERT_OK(window_->set_value(*name, "moon-" + std::to_string(round.width), "input"));
    press_button(*dialog, "Next →", keys::kEnter);
    answer_chooser(runtime);
    ASSERT_OK(steps::wait_for("the download page", [&] {
      return window_->find_role("button", "Browse for existing binary", *dialog).ok();
    }));
    press_button(*dialog, "Browse for existing binary", keys::kEnter);
    ASSERT_OK(steps::wait_for("the boot page", [&] { return window_->find_role("button", "Boot Server 🚀", *dialog).ok(); }));

    // The boot button goes while the ship boots; the success box's button takes its place.
    press_button(*dialog, "Boot Server 🚀", round.key);
    wait_with_ring_in(*dialog, "the ship to run", [&] {
      return window_->find_role("button", "Open Landscape →", *dialog).ok();
    });
    wait_focus_on(*dialog, "Open Landscape →", "after the boot");
    if (HasFatalFailure()) return;
    ASSERT_OK(steps::close_wizard(*window_));
  }
}

}  // namespace
}  // namespace hollin::e2e
