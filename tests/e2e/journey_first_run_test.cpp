// End to end, a person's first run in one program run: no data folder yet, a comet booted through
// the wizard with its runtime downloaded from a loopback https server, its log and access code,
// a stop and a restart with a larger loom, a pack from the card, a daily pack that runs by itself,
// and the pier deleted from the server information view. With HOLLIN_SCREENSHOTS set the journey
// also saves pictures of the views in both themes there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "journey_steps.h"
#include "support/test_support.h"
#include "window.h"

namespace hollin::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char* kCode = "lidlut-tabwed-pillex-ridrup";
const char* kName = "~dozzod-hollin";

// How many runs of the framed encoder the runtime saw: one per online pack or meld.
size_t online_runs(const std::string& runtime) {
  std::string runs = test::read_text(runtime + ".runs");
  size_t n = 0;
  for (size_t at = runs.find("\teval\t-jn"); at != std::string::npos; at = runs.find("\teval\t-jn", at + 1)) ++n;
  return n;
}

bool has(const std::vector<std::string>& argv, const std::string& a) {
  return std::find(argv.begin(), argv.end(), a) != argv.end();
}

bool has_pair(const std::vector<std::string>& argv, const std::string& a, const std::string& b) {
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == a && argv[i + 1] == b) return true;
  return false;
}

TEST(JourneyFirstRun, FromAnEmptyStartToADeletedComet) {
  // The program and this test read the same local clock, at midday (before any thread starts).
  const std::string zone = steps::midday_zone();
  ::setenv("TZ", zone.c_str(), 1);
  ::tzset();

  auto server = steps::serve_runtime_download();
  auto env = steps::download_environment(*server);
  env["TZ"] = zone;
  env["HOLLIN_TEST_SCHEDULER_PAUSE_MS"] = "1000";
  auto started = AppWindow::start(env);
  ASSERT_TRUE(started.ok()) << started.error();
  AppWindow& w = **started;
  steps::Screenshots pictures;

  // First run: no data folder.
  std::filesystem::remove_all(w.data_dir());
  ASSERT_OK(w.open());
  ASSERT_OK(steps::expect_no_servers(w));

  ASSERT_OK(steps::open_wizard(w));
  ASSERT_OK(steps::expect_wizard_welcome(w));
  ASSERT_OK(pictures.take(
      w, "wizard", [&] { return steps::close_wizard(w); },
      [&]() -> Status {
        HOLLIN_TRY(steps::open_wizard(w));
        return steps::expect_wizard_welcome(w);
      }));

  // The comet's folder; the runtime downloaded into it reads its script there.
  const std::string comets = w.pier("comets");
  const std::string comet = comets + "/my-urbit";
  const std::string runtime = comets + "/urbit";
  const std::string args = comets + "/runtime.args";
  ASSERT_TRUE(std::filesystem::create_directories(comets));
  test::write_text(runtime + ".script", steps::live_ship_script(args, "boot: mining a comet", kCode, kName));
  ASSERT_OK(steps::boot_comet(w, comets, kCode));
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_TRUE(std::filesystem::is_regular_file(runtime));
  ASSERT_OK(steps::close_wizard(w));

  // Its card, running, under the name the ship reported.
  ASSERT_OK(steps::wait_card_status(w, kName, "● Running"));
  EXPECT_TRUE(std::filesystem::is_directory(w.data_dir()));
  auto card = [&] { return steps::card(w, kName); };
  ASSERT_TRUE(card().ok()) << card().error();
  auto nav = w.find_role("navigation", "Primary views");
  ASSERT_TRUE(nav.ok());
  EXPECT_TRUE(steps::shows(w, "1 server", *nav));

  // The log box shows the ship's lines, and each is in the ship's log file.
  ASSERT_OK(steps::open_card_panel(w, *card(), "Terminal"));
  json lines;
  ASSERT_OK(steps::wait_for("the boot lines in the log box", [&] {
    lines = steps::card_log_lines(w, *card());
    std::string all = lines.dump();
    return all.find("boot: mining a comet") != std::string::npos &&
           all.find("http: web interface live on http://localhost:8080") != std::string::npos;
  })) << lines.dump();
  for (const auto& line : lines) EXPECT_TRUE(steps::log_file_has(w, comet, line)) << line;
  ASSERT_OK(pictures.take(w, "servers"));

  auto copied = steps::copy_access_code(w, *card());
  ASSERT_TRUE(copied.ok()) << copied.error();
  EXPECT_EQ(*copied, kCode);

  // Stop: the card and the record say stopped.
  ASSERT_OK(steps::confirm(w, "Stop", "Click again to stop", *card()));
  ASSERT_OK(steps::wait_card_status(w, kName, "○ Stopped", 60s));
  ASSERT_OK(steps::wait_for("the stopped record", [&] { return steps::text_of(steps::record(w, comet), "status") == "stopped"; }));

  // Restart with a 4 GiB loom.
  ASSERT_OK(steps::restart_from_card(w, *card(), "4 GiB"));
  ASSERT_OK(steps::wait_card_status(w, kName, "● Running", 60s));
  auto runs = steps::recorded_runs(args);
  ASSERT_EQ(runs.size(), 2u) << test::read_text(args);
  EXPECT_FALSE(has(runs[0], "--loom")) << test::read_text(args);
  EXPECT_TRUE(has_pair(runs[1], "--loom", "32")) << test::read_text(args);
  EXPECT_TRUE(has(runs[1], comet)) << test::read_text(args);

  // Pack from the card's maintenance panel: done, and the ship runs on.
  ASSERT_OK(steps::run_memory_op_from_card(w, *card(), "Pack"));
  EXPECT_EQ(online_runs(runtime), 1u);
  EXPECT_TRUE(steps::log_file_has(w, comet, "[hollin] online pack complete ✓"));
  ASSERT_OK(steps::wait_card_status(w, kName, "● Running"));

  // A daily pack at the next minute (with some margin) runs by itself.
  ASSERT_OK(steps::open_view(w, "Scheduler"));
  ASSERT_OK(steps::wait_for("the ship in the scheduler view",
                            [&] { return steps::shows(w, std::string(kName) + " - " + comet) ||
                                         steps::shows(w, "my-urbit - " + comet); }));
  // The pack just run counts as today's run of the new ship's default daily pack, whose next run is
  // then tomorrow: a fresh schedule takes its place.
  ASSERT_OK(steps::clear_schedule(w, "Pack"));
  EXPECT_TRUE(steps::schedule(w, comet, "pack").is_null());
  const steps::LocalMinute at = steps::next_minute(20s);
  ASSERT_OK(steps::save_daily_schedule(w, "Pack", at.hhmm));
  ASSERT_OK(steps::wait_for("the saved schedule", [&] {
    json s = steps::schedule(w, comet, "pack");
    return steps::text_of(s, "startTime") == at.hhmm && steps::number_of(s, "nextRunAt") == at.unix;
  })) << steps::schedule(w, comet, "pack").dump();
  EXPECT_EQ(steps::schedule(w, comet, "pack")["intervalDays"], 1);
  ASSERT_OK(steps::wait_for(
      "the scheduled pack", [&] {
        json s = steps::schedule(w, comet, "pack");
        return steps::text_of(s, "lastStatus") == "success" && steps::number_of(s, "lastRunAt") >= at.unix;
      },
      150s))
      << steps::schedule(w, comet, "pack").dump();
  EXPECT_EQ(online_runs(runtime), 2u);
  EXPECT_GT(steps::number_of(steps::schedule(w, comet, "pack"), "nextRunAt"), at.unix);
  ASSERT_OK(steps::wait_for("the healthy row", [&] {
    auto s = steps::schedule_status(w, "Pack");
    return s.ok() && *s == "Healthy";
  }));
  EXPECT_TRUE(steps::log_file_has(w, comet, "[hollin] Scheduled maintenance due: pack every 1 day(s)"));
  ASSERT_OK(pictures.take(w, "scheduler"));

  // Delete from the server information view: stop first, then the pier goes and the registry is
  // empty.
  ASSERT_OK(steps::open_view(w, "Server Information"));
  ASSERT_OK(steps::wait_for("the ship's information", [&] { return w.find_role("heading", kName).ok(); }));
  ASSERT_OK(pictures.take(w, "server-info"));
  ASSERT_OK(steps::confirm(w, "Stop", "Click again to stop"));
  ASSERT_OK(steps::wait_for(
      "the stopped record", [&] { return steps::text_of(steps::record(w, comet), "status") == "stopped"; }, 60s));
  ASSERT_OK(steps::confirm(w, "Delete pier", "Click again to delete"));
  ASSERT_OK(steps::wait_for("the pier to go", [&] { return !std::filesystem::exists(comet); }, 30s));
  ASSERT_OK(steps::wait_for("an empty registry", [&] { return steps::registry(w) == json::array(); }));
  ASSERT_OK(steps::wait_for("the empty information view",
                            [&] { return w.find_role("heading", "No servers available").ok(); }));
  ASSERT_OK(w.close());
}

}  // namespace
}  // namespace hollin::e2e
