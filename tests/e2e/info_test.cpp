// End to end: the Scheduler and Server Information views in the real window, against the real
// schedule and registry commands and files.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "journey_steps.h"
#include "state/ship_info.h"
#include "support/test_support.h"
#include "window.h"

namespace hollin::e2e {
namespace {

using nlohmann::json;

// Every test starts its own window over two ships whose piers are real folders on disk. The
// helpers drive the page through window_, while schedules_file and registry_has read the program's
// files directly, so a test can check what was stored as well as what is shown.
class InfoViews : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = AppWindow::start();
    ASSERT_TRUE(w.ok()) << w.error();
    window_ = std::move(w).value();
    for (const char* name : {"zod", "bus"}) {
      ShipInfo s;
      s.name = std::string("~") + name;
      s.pierPath = window_->pier(name);
      ships_.push_back(s);
      // The .urb folder is what makes the path count as a pier: without it Delete pier refuses.
      // The log's text is compared later to show that a pier was left alone.
      std::filesystem::create_directories(s.pierPath + "/.urb");
      test::write_text(s.pierPath + "/.urb/log", "events");
    }
    // The registry has to be on disk before the window opens, so that the page finds both ships
    // from the start.
    window_->write_registry(ships_);
    ASSERT_TRUE(window_->open().ok());
  }

  // A script that fails is recorded as a test failure and gives null, so the caller carries on
  // with a value it can still compare.
  json run(const std::string& body, const json& args = json::array()) {
    auto r = window_->run(body, args);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : json();
  }
  Element element(const std::string& body, const json& args) {
    auto e = Element::from(run(body, args));
    EXPECT_TRUE(e.has_value()) << body;
    return e.value_or(Element{});
  }
  bool shows(const std::string& text) { return window_->find_text(text).ok(); }
  // The assertion leaves only this helper, not the test that called it: after a failed click the
  // test runs on to its own next check.
  void click_button(const std::string& name, const std::optional<Element>& within = std::nullopt) {
    auto c = window_->click_button(name, within);
    ASSERT_TRUE(c.ok()) << c.error();
  }
  void set_value(const Element& input, const std::string& value, const char* event) {
    auto set = window_->set_value(input, value, event);
    EXPECT_TRUE(set.ok()) << set.error();
  }

  // The schedules file, or an empty list while there is none.
  json schedules_file() {
    std::string text = test::read_text(window_->data_dir() + "/hollin_schedules.json");
    // Text that does not parse gives a discarded value instead of an exception. That value is not
    // empty(), so the wait after "Clear all" does not take it for a cleared list.
    return text.empty() ? json::array() : json::parse(text, nullptr, false);
  }
  json schedule_of(const std::string& pier, const std::string& op) {
    for (const json& s : schedules_file())
      if (s.value("pierPath", "") == pier && s.value("op", "") == op) return s;
    // Null stands for "no such schedule"; the tests wait on is_null() and also use it to show that
    // a ship has none.
    return json();
  }
  bool registry_has(const std::string& pier) {
    auto ships = registry_from_text(test::read_text(window_->data_dir() + "/hollin_ships.json"));
    if (!ships.ok()) return false;
    for (const ShipInfo& s : *ships)
      if (s.pierPath == pier) return true;
    return false;
  }

  // The Scheduler view with `ship` chosen, once its rows have loaded.
  void plan(const ShipInfo& ship) {
    const std::string& pier = ship.pierPath;
    click_button("Scheduler");
    const std::string heading = ship.name + " - " + pier;
    Result<Element> chooser = Err("no chooser");
    // The assignment inside the condition keeps the latest lookup, so chooser holds the button
    // once the wait succeeds and the last error if it does not.
    ASSERT_TRUE(test::wait_until([&] { return (chooser = window_->find(".scheduler-choice .drop-down-button")).ok(); }))
        << chooser.error();
    ASSERT_TRUE(window_->click(*chooser).ok());
    auto servers = window_->find_role("listbox", "Servers");
    ASSERT_TRUE(servers.ok()) << servers.error();
    // The search is limited to the open list, so that the same heading elsewhere on the page
    // cannot take the click.
    click_button(heading, *servers);
    // The heading alone is not enough: it can show while the schedules are still loading, and rows
    // read then would not yet hold the saved values.
    ASSERT_TRUE(test::wait_until([&] { return shows(heading) && !shows("Loading schedules..."); }));
  }
  Element row(const std::string& label) {
    auto r = window_->find("[aria-label=\"" + label + "\"]");
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Element{};
  }
  // Reads a property of the live element, not its HTML attribute, so it sees what was typed. An
  // input's value is text, hence comparisons with "3" and not 3; null means nothing matched the
  // selector.
  json field(const Element& row, const std::string& css, const std::string& prop = "value") {
    return run("const e = arguments[0].querySelector(arguments[1]); return e ? e[arguments[2]] : null;",
               json::array({row.ref(), css, prop}));
  }

  std::unique_ptr<AppWindow> window_;
  // Order matters to the tests: index 0 is ~zod and index 1 is ~bus, as SetUp adds them.
  std::vector<ShipInfo> ships_;
};

// Two hours from now on the local clock, as the start-time field takes it.
std::string local_time_in_two_hours() {
  // Far enough ahead that the time does not come round during the test. It may wrap past midnight:
  // at 23:10 the result is "01:10".
  std::time_t t = std::time(nullptr) + 2 * 3600;
  std::tm tm{};
  localtime_r(&t, &tm);
  // "HH:MM" takes five characters and the terminating zero, so eight bytes are enough.
  char buf[8];
  std::strftime(buf, sizeof buf, "%H:%M", &tm);
  return buf;
}

// Roll is saved active and Chop paused, so one pass covers both kinds of record: first in the
// file, then in the page after a restart, and last after both are cleared.
TEST_F(InfoViews, ScheduleSavedFromTheSchedulerViewIsKeptAcrossARestartAndClearAllEmptiesIt) {
  const std::string pier = ships_[1].pierPath;
  const std::string start = local_time_in_two_hours();
  plan(ships_[1]);
  EXPECT_TRUE(shows("No schedules set for this server."));

  // Roll: every 3 days at the chosen time, active.
  Element roll = row("Roll");
  Element interval = element("return arguments[0].querySelector('input[type=number]');", json::array({roll.ref()}));
  ASSERT_TRUE(window_->click(interval).ok());
  // Backspace over the 7, then the new number.
  ASSERT_TRUE(window_->type(interval, "\uE003\uE003" "3").ok());
  // Makes sure the old digit is really gone before saving; a 7 left in the field would save
  // another interval.
  ASSERT_EQ(field(roll, "input[type=number]"), "3");
  // Set as a value with an input event instead of typed, because the keys a time field accepts
  // depend on the locale.
  set_value(element("return arguments[0].querySelector('input[type=time]');", json::array({roll.ref()})), start,
            "input");
  // The listener must be in place before Save is clicked, or the event could pass uncounted and
  // the wait below would run out.
  run("window.__scheduleUpdates = 0;"
      "window.__HOLLIN__.listen('memory-schedule-updated', () => { window.__scheduleUpdates++; });"
      "return null;");
  click_button("Save", roll);
  // The reloads that follow the save rebuild every row: an edit of another row made before they
  // answer would be lost.
  ASSERT_TRUE(test::wait_until([&] {
    return run("return window.__scheduleUpdates;") >= 1 && window_->find_role("button", "Update", roll).ok() &&
           !shows("Loading schedules...");
  }));
  // Chop: daily, paused.
  Element chop = row("Chop");
  click_button("1d", chop);
  ASSERT_TRUE(window_->click(element("return arguments[0].querySelector('input[type=checkbox]');",
                                     json::array({chop.ref()})))
                  .ok());
  // The click toggles the checkbox, so the label is checked before saving to be sure it went from
  // active to paused and not the other way.
  ASSERT_TRUE(window_->find_text("Paused", chop).ok());
  click_button("Save", chop);

  ASSERT_TRUE(test::wait_until([&] { return !schedule_of(pier, "roll").is_null() && !schedule_of(pier, "chop").is_null(); }))
      << schedules_file().dump();
  json saved = schedule_of(pier, "roll");
  EXPECT_EQ(saved["intervalDays"], 3);
  EXPECT_EQ(saved["startTime"], start);
  EXPECT_EQ(saved["enabled"], true);
  ASSERT_TRUE(saved["nextRunAt"].is_number()) << saved.dump();
  json paused = schedule_of(pier, "chop");
  EXPECT_EQ(paused["intervalDays"], 1);
  EXPECT_EQ(paused["enabled"], false);
  // A missing key passes as well as an explicit null, since operator[] on a json that is not const
  // adds the key with a null value.
  EXPECT_TRUE(paused["nextRunAt"].is_null());
  // Schedules are kept by pier path: saving for ~bus must leave ~zod without one.
  EXPECT_TRUE(schedule_of(ships_[0].pierPath, "roll").is_null());

  auto restarted = window_->restart();
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  plan(ships_[1]);
  // The restart brought a new page, so the rows have to be looked up again; the old references
  // belong to the page that is gone.
  roll = row("Roll");
  // "Update" in place of "Save" tells that the stored schedule has reached the row, so the fields
  // can be read.
  ASSERT_TRUE(test::wait_until([&] { return window_->find_role("button", "Update", roll).ok(); }));
  EXPECT_EQ(field(roll, "input[type=number]"), "3");
  EXPECT_EQ(field(roll, "input[type=time]"), start);
  EXPECT_TRUE(window_->find_text("Active", roll).ok());
  EXPECT_TRUE(window_->find_text("Saved", roll).ok());
  // Its next run, in local time as the page writes it.
  json next_text = run(
      "const f = [...arguments[0].querySelectorAll('.sched-field')].find((c) => c.firstElementChild.textContent === "
      "'Next run');"
      "return f ? f.lastElementChild.textContent : null;",
      json::array({roll.ref()}));
  // The page's own engine formats the expected text, so locale and time zone match whatever
  // machine runs the test. nextRunAt is in seconds and Date takes milliseconds, hence the factor
  // of 1000.
  json expected = run("return new Date(arguments[0] * 1000).toLocaleString(undefined, "
                      "{ month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });",
                      json::array({saved["nextRunAt"]}));
  EXPECT_EQ(next_text, expected);
  EXPECT_NE(next_text, "--");
  chop = row("Chop");
  EXPECT_TRUE(window_->find_text("Paused", chop).ok());

  click_button("Clear all");
  // A file that is gone and a file with an empty list both count as cleared, because
  // schedules_file gives an empty array for either.
  ASSERT_TRUE(test::wait_until([&] { return schedules_file().empty(); })) << schedules_file().dump();
  ASSERT_TRUE(test::wait_until([&] { return shows("No schedules set for this server."); }));
  EXPECT_TRUE(window_->find_role("button", "Save", row("Roll")).ok());
}

TEST_F(InfoViews, RemoveKeepsThePierFolderAndDeleteRemovesIt) {
  const std::string removed = ships_[0].pierPath;
  const std::string deleted = ships_[1].pierPath;
  click_button("Server Information");
  ASSERT_TRUE(test::wait_until([&] { return window_->find_role("heading", "~zod").ok(); }));

  ASSERT_OK(steps::confirm(*window_, "Remove from Hollin", "Click again to remove"));
  // Wait for the record to go before looking at the folder; checked earlier, the folder would be
  // there whether or not removing spares it.
  ASSERT_TRUE(test::wait_until([&] { return !registry_has(removed); }));
  EXPECT_TRUE(std::filesystem::is_directory(removed));
  EXPECT_EQ(test::read_text(removed + "/.urb/log"), "events");
  EXPECT_TRUE(registry_has(deleted));
  // The view goes on with the ship that is left.
  ASSERT_TRUE(test::wait_until([&] { return window_->find_role("heading", "~bus").ok(); }));

  ASSERT_OK(steps::confirm(*window_, "Delete pier", "Click again to delete"));
  ASSERT_TRUE(test::wait_until([&] { return !std::filesystem::exists(deleted); }));
  // The record goes once the folder is gone.
  EXPECT_TRUE(test::wait_until([&] { return !registry_has(deleted); }));
  // Deleting ~bus must not reach the pier that was only taken off the registry before.
  EXPECT_TRUE(std::filesystem::is_directory(removed));
  ASSERT_TRUE(test::wait_until([&] { return window_->find_role("heading", "No servers available").ok(); }));
}

TEST_F(InfoViews, ADoubleClickOnDeletePierOnlyArmsIt) {
  const std::string pier = ships_[0].pierPath;
  click_button("Server Information");
  ASSERT_TRUE(test::wait_until([&] { return window_->find_role("heading", "~zod").ok(); }));
  auto del = window_->find_role("button", "Delete pier");
  ASSERT_TRUE(del.ok()) << del.error();

  // The armed label comes under the pointer between the two clicks of an ordinary double-click.
  ASSERT_OK(window_->double_click(*del, std::chrono::milliseconds(120)));
  ASSERT_TRUE(test::wait_until([&] { return window_->find_role("button", "Click again to delete").ok(); }));
  // Stays on the armed button for a while before checking, so that a deletion set off by the
  // double-click would have time to show in the folder or the registry.
  std::this_thread::sleep_for(steps::kReadArmedLabel);
  EXPECT_TRUE(window_->find_role("button", "Click again to delete").ok());
  EXPECT_TRUE(std::filesystem::is_directory(pier));
  EXPECT_EQ(test::read_text(pier + "/.urb/log"), "events");
  EXPECT_TRUE(registry_has(pier));

  // Still armed: a deliberate second click deletes.
  click_button("Click again to delete");
  ASSERT_TRUE(test::wait_until([&] { return !std::filesystem::exists(pier); }));
  // Only the chosen ship's folder goes; the other pier stays.
  EXPECT_TRUE(std::filesystem::is_directory(ships_[1].pierPath));
}

// A record whose folder holds no pier (a person's files where a wrong pick once booted, or the
// empty mount point of a disk not mounted) is never deleted: Delete pier says so beside the button
// and the folder and the record stay. At both window sizes.
TEST_F(InfoViews, DeleteOfAFolderThatHoldsNoPierKeepsTheFolder) {
  const std::string pier = ships_[0].pierPath;
  // The folder itself stays and only .urb goes, so the refusal must come from what the folder
  // holds and not from a missing path.
  std::filesystem::remove_all(pier + "/.urb");
  test::write_text(pier + "/readme.txt", "my notes");
  test::write_text(pier + "/photos/cat.txt", "a cat");
  click_button("Server Information");
  ASSERT_TRUE(test::wait_until([&] { return window_->find_role("heading", "~zod").ok(); }));

  const std::string refusal = "Pier not found at " + pier;
  // The second pass arms and confirms again on the same ship, which works only if the first
  // refusal left its record in place.
  for (auto [width, height] : {std::pair{800, 600}, std::pair{1280, 800}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    ASSERT_OK(window_->resize(width, height));
    ASSERT_OK(steps::confirm(*window_, "Delete pier", "Click again to delete"));
    ASSERT_TRUE(test::wait_until([&] { return window_->find_role("alert", refusal).ok(); }))
        << "no error beside the button";
    EXPECT_TRUE(window_->find_role("heading", "~zod").ok()) << "the ship is still shown";
  }
  ASSERT_OK(window_->resize(800, 600));
  // Read straight from the disk after two confirmed attempts, one at each size: neither may have
  // touched the files, the one in a subfolder included.
  EXPECT_EQ(test::read_text(pier + "/readme.txt"), "my notes");
  EXPECT_EQ(test::read_text(pier + "/photos/cat.txt"), "a cat");
  EXPECT_TRUE(registry_has(pier));
}

}  // namespace
}  // namespace hollin::e2e
