// End to end: maintenance in the real window against the fake runtime: a pack started from the
// card's panel, and a schedule that comes due and runs by itself.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "state/memory_schedule.h"
#include "state/ship_info.h"
#include "support/test_support.h"
#include "window.h"

namespace hollin::e2e {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// A runtime that opens its pier, serves conn.c (so an online pack can talk to it) and lives until
// its stdin closes.
const char* kRunningShip =
    "mkpier\nlock\nconn code ok\nout urbit 3.1\n"
    "out mdns: zod registered on all interfaces\n"
    "out http: web interface live on http://localhost:8080\n"
    "wait-stdin\n";

class Maintenance : public ::testing::Test {
 protected:
  void start(const std::vector<ShipInfo>& ships) {
    window_->write_registry(ships);
    auto s = window_->open();
    ASSERT_TRUE(s.ok()) << s.error();
  }
  void SetUp() override {
    auto w = AppWindow::start();
    ASSERT_TRUE(w.ok()) << w.error();
    window_ = std::move(w).value();
    runtime_ = window_->pier("runtime/urbit");
    test::install_fake_urbit(runtime_, kRunningShip);
  }

  Result<Element> card(const std::string& name) { return window_->find_role("article", name); }
  void click_button(const std::string& name, const std::optional<Element>& within = std::nullopt,
                    std::chrono::milliseconds timeout = seconds(10)) {
    auto c = window_->click_button(name, within, timeout);
    ASSERT_TRUE(c.ok()) << c.error();
  }
  bool card_shows(const std::string& name, const std::string& text) {
    auto c = card(name);
    return c.ok() && window_->find_text(text, *c).ok();
  }
  std::string log_file(const std::string& pier) { return test::read_text(window_->ship_log_file(pier)); }

  std::unique_ptr<AppWindow> window_;
  std::string runtime_;
};

TEST_F(Maintenance, PackFromThePanelRunsOnlineAndTheShipRunsAfterwards) {
  start({});
  const std::string pier = window_->pier("comets/zod");
  json booted = window_->invoke("boot_comet", {{"binaryPath", runtime_},
                                               {"pierDir", window_->pier("comets")},
                                               {"cometName", "zod"},
                                               {"loomSize", "none"}});
  ASSERT_EQ(booted, json({{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(test::wait_until([&] { return card_shows("~zod", "● Running"); })) << "the comet does not run: " << log_file(pier);

  auto c = card("~zod");
  ASSERT_TRUE(c.ok()) << c.error();
  click_button("Memory Ops ▼", *c);
  auto pack = window_->find_role("group", "Pack", *c);
  ASSERT_TRUE(pack.ok()) << pack.error();
  // Every text the panel's status line shows, in order (an online pack can be over in a moment).
  ASSERT_TRUE(window_->run(R"JS(
    window.__statusTexts = [];
    const panel = document.querySelector('.memory-ops');
    new MutationObserver(() => {
      const s = panel.querySelector('[role=status]');
      const t = s ? s.textContent : null;
      const seen = window.__statusTexts;
      if (t && seen[seen.length - 1] !== t) seen.push(t);
    }).observe(panel, { subtree: true, childList: true, characterData: true });
    return true;)JS").ok());
  click_button("Run", *pack);
  // The panel shows the run, then its outcome.
  json texts;
  ASSERT_TRUE(test::wait_until([&] {
    texts = window_->run("return window.__statusTexts;").value_or(json());
    return texts.is_array() && !texts.empty() &&
           texts.back().get<std::string>().ends_with("pack complete - restart requested.");
  }, seconds(60))) << texts.dump() << "\n" << log_file(pier);
  EXPECT_TRUE(texts.front().get<std::string>().ends_with("Stopping server and running Pack…")) << texts.dump();

  const std::string started = "[hollin] Starting online pack on 'zod' via conn.sock…";
  const std::string finished = "[hollin] online pack complete ✓";
  ASSERT_TRUE(test::wait_until([&] {
    std::string file = log_file(pier);
    return file.find(started) != std::string::npos && file.find(finished) != std::string::npos;
  })) << log_file(pier);
  EXPECT_LT(log_file(pier).find(started), log_file(pier).find(finished));
  // The same lines in the card's log box.
  click_button("Terminal ▼", *c);
  ASSERT_TRUE(test::wait_until([&] { return window_->find_text(finished, *card("~zod")).ok(); }));
  EXPECT_TRUE(window_->find_text(started, *card("~zod")).ok());
  // An online pack leaves the ship up.
  EXPECT_TRUE(card_shows("~zod", "● Running"));
  json ships = window_->invoke("get_running_ships");
  ASSERT_EQ(ships["ok"], true) << ships.dump();
  ASSERT_EQ(ships["value"].size(), 1u);
  EXPECT_EQ(ships["value"][0]["status"], "running");
}

TEST_F(Maintenance, DueScheduleRunsByItselfAndItsResultShowsInTheSchedulerView) {
  // A stopped ship whose daily pack came due a minute ago, before the program started.
  ShipInfo ship;
  ship.name = "bus";
  ship.azimuthName = "~bus";
  ship.pierPath = window_->pier("bus");
  ship.binaryPath = runtime_;
  ship.status = "stopped";
  std::filesystem::create_directories(ship.pierPath + "/.urb");
  MemorySchedule due;
  due.pierPath = ship.pierPath;
  due.op = "pack";
  due.intervalDays = 1;
  due.enabled = true;
  due.startTime = "03:00";
  due.nextRunAt = static_cast<int64_t>(std::time(nullptr)) - 60;
  test::write_text(window_->data_dir() + "/hollin_schedules.json", schedules_to_pretty({due}));
  start({ship});

  // The scheduler's first pass runs it: the runtime's own pack on the stopped pier.
  ASSERT_TRUE(test::wait_until([&] {
    return log_file(ship.pierPath).find("[hollin] pack complete ✓") != std::string::npos;
  }, seconds(60))) << log_file(ship.pierPath);
  json record;
  ASSERT_TRUE(test::wait_until([&] {
    json list = window_->invoke("list_memory_schedules");
    if (list["ok"] != true || list["value"].size() != 1) return false;
    record = list["value"][0];
    return record["running"] == false && record["lastStatus"] == "success";
  }, seconds(30))) << record.dump() << "\n" << log_file(ship.pierPath);
  ASSERT_TRUE(record["nextRunAt"].is_number());
  EXPECT_GT(record["nextRunAt"].get<int64_t>(), *due.nextRunAt);

  click_button("Scheduler");
  auto row = window_->find("[aria-label=\"Pack\"]");
  ASSERT_TRUE(test::wait_until([&] {
    row = window_->find("[aria-label=\"Pack\"]");
    return row.ok() && window_->find_text("Healthy", *row).ok();
  })) << (row.ok() ? window_->text(*row).value_or("") : row.error());
}

}  // namespace
}  // namespace hollin::e2e
