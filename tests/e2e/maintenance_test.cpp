// End to end: maintenance in the real window against the fake runtime: a pack started from the
// card's panel, and a schedule that comes due and runs by itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "state/memory_schedule.h"
#include "state/ship_info.h"
#include "journey_steps.h"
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
  void SetUp() override {
    auto w = AppWindow::start();
    ASSERT_TRUE(w.ok()) << w.error();
    window_ = std::move(w).value();
    runtime_ = window_->pier("runtime/urbit");
    test::install_fake_urbit(runtime_, kRunningShip);
  }
  void start(const std::vector<ShipInfo>& ships) {
    window_->write_registry(ships);
    ASSERT_OK(window_->open());
  }
  std::string log_file(const std::string& pier) { return test::read_text(window_->ship_log_file(pier)); }

  std::unique_ptr<AppWindow> window_;
  std::string runtime_;
};

TEST_F(Maintenance, PackFromThePanelRunsOnlineAndTheShipRunsAfterwards) {
  AppWindow& w = *window_;
  start({});
  const std::string pier = w.pier("comets/zod");
  json booted = w.invoke("boot_comet", {{"binaryPath", runtime_},
                                        {"pierDir", w.pier("comets")},
                                        {"cometName", "zod"},
                                        {"loomSize", "none"}});
  ASSERT_EQ(booted, json({{"ok", true}, {"value", nullptr}}));
  ASSERT_OK(steps::wait_card_status(w, "~zod", "● Running"));
  auto card = steps::card(w, "~zod");
  ASSERT_OK(card);
  ASSERT_OK(steps::open_card_panel(w, *card, "Memory Ops"));

  // Every text the panel's status line shows, in order: an online pack can be over in a moment.
  ASSERT_OK(w.run(R"JS(
    window.__statusTexts = [];
    const panel = document.querySelector('.memory-ops');
    new MutationObserver(() => {
      const s = panel.querySelector('[role=status]');
      const t = s ? s.textContent : null;
      const seen = window.__statusTexts;
      if (t && seen[seen.length - 1] !== t) seen.push(t);
    }).observe(panel, { subtree: true, childList: true, characterData: true });
    return true;)JS"));
  ASSERT_OK(steps::run_memory_op_from_card(w, *card, "Pack")) << log_file(pier);
  json texts = w.run("return window.__statusTexts;").value_or(json());
  ASSERT_TRUE(texts.is_array() && !texts.empty()) << texts.dump();
  EXPECT_TRUE(texts.front().get<std::string>().ends_with("Stopping server and running Pack…")) << texts.dump();

  const std::string started = "[hollin] Starting online pack on 'zod' via conn.sock…";
  const std::string finished = "[hollin] online pack complete ✓";
  ASSERT_OK(steps::wait_for("the pack's lines in the log file", [&] {
    return steps::log_file_has(w, pier, started) && steps::log_file_has(w, pier, finished);
  })) << log_file(pier);
  EXPECT_LT(log_file(pier).find(started), log_file(pier).find(finished));
  // The same lines in the card's log box.
  ASSERT_OK(steps::open_card_panel(w, *card, "Terminal"));
  ASSERT_OK(steps::wait_for("the pack's lines in the log box", [&] {
    json lines = steps::card_log_lines(w, *card);
    return lines.is_array() && std::find(lines.begin(), lines.end(), started) != lines.end() &&
           std::find(lines.begin(), lines.end(), finished) != lines.end();
  }));
  // An online pack leaves the ship up.
  EXPECT_TRUE(steps::shows(w, "● Running", *card));
  json ships = w.invoke("get_running_ships");
  ASSERT_EQ(ships["ok"], true) << ships.dump();
  ASSERT_EQ(ships["value"].size(), 1u);
  EXPECT_EQ(ships["value"][0]["status"], "running");
}

TEST_F(Maintenance, DueScheduleRunsByItselfAndItsResultShowsInTheSchedulerView) {
  AppWindow& w = *window_;
  // A stopped ship whose daily pack came due a minute before the program started.
  ShipInfo ship;
  ship.name = "bus";
  ship.azimuthName = "~bus";
  ship.pierPath = w.pier("bus");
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
  test::write_text(w.data_dir() + "/hollin_schedules.json", schedules_to_pretty({due}));
  start({ship});

  // The scheduler's first pass runs it: the runtime's own pack on the stopped pier, then the
  // restart.
  ASSERT_OK(steps::wait_for("the scheduled pack", [&] {
    return steps::log_file_has(w, ship.pierPath, "[hollin] pack complete ✓");
  }, seconds(60))) << log_file(ship.pierPath);
  json record;
  ASSERT_OK(steps::wait_for("the pack's result on its schedule", [&] {
    record = steps::schedule(w, ship.pierPath, "pack");
    return record.is_object() && record["running"] == false && record["lastStatus"] == "success";
  }, seconds(30))) << record.dump() << "\n" << log_file(ship.pierPath);
  EXPECT_GT(steps::number_of(record, "nextRunAt"), *due.nextRunAt);

  ASSERT_OK(steps::open_view(w, "Scheduler"));
  std::string status;
  ASSERT_OK(steps::wait_for("the healthy pack row", [&] {
    status = steps::schedule_status(w, "Pack").value_or("");
    return status == "Healthy";
  })) << status;
}

}  // namespace
}  // namespace hollin::e2e
