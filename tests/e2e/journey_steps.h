// Steps of the journeys: what a person does in the real window, one call a step, over an
// AppWindow that is open. Each step waits for what it needs (a button that is still on its way,
// a status that is about to change) and answers an error that says which step did not happen, so
// that a journey reads as the person's story:
//
//   ASSERT_OK(steps::open_view(w, "Scheduler"));
//   ASSERT_OK(steps::confirm(w, "Stop", "Click again to stop", card));
//
// Names of buttons and texts are the page's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_server.h"
#include "platform/result.h"
#include "window.h"

// Fails the test with the step's error; more text may be streamed after it.
#define ASSERT_OK(expr)                                        \
  switch (0)                                                   \
  case 0:                                                      \
  default:                                                     \
    if (auto&& assert_ok_r_ = (expr); assert_ok_r_.ok()) {     \
    } else                                                     \
      FAIL() << assert_ok_r_.error() << " "

namespace hollin::e2e::steps {

// Waits up to `timeout` for `done`; the error names `what`.
Status wait_for(const std::string& what, const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// ---- set-up of the world around the program ----

// A loopback https server that hands out the fake runtime as the vendor's runtime archive, in
// `pieces` pieces `piece_delay` apart (so that the wizard's bar has something to show); with
// `hold_after`, the rest waits after that many pieces until the server's release_held(). The
// program reaches it through download_environment().
std::unique_ptr<test::HttpServer> serve_runtime_download(size_t pieces = 5,
                                                         std::chrono::milliseconds piece_delay = std::chrono::milliseconds(100),
                                                         std::optional<size_t> hold_after = std::nullopt);
std::map<std::string, std::string> download_environment(const test::HttpServer& server);

// A runtime that boots a ship and keeps it live: it records its arguments in `args_file`, makes
// the pier and its lock, prints `boot_line`, answers every conn.c request with "ok" and leaves on
// the exit request, reports its web interface, serves lens with the access code `code` and the
// name `name`, then runs until its input ends.
std::string live_ship_script(const std::string& args_file, const std::string& boot_line, const std::string& code,
                             const std::string& name);

// The argument vectors of the runs that live_ship_script recorded, oldest first.
std::vector<std::vector<std::string>> recorded_runs(const std::string& args_file);

// A fixed-offset zone (for TZ) whose local time is now between 11:00 and 12:59, away from the
// night hours at which a new ship's default maintenance runs: a journey that saves a schedule
// then never meets one of those by chance.
std::string midday_zone();

// The first whole minute at least `margin` from now on the local clock, as "HH:MM", and its Unix
// time.
struct LocalMinute {
  std::string hhmm;
  int64_t unix = 0;
};
LocalMinute next_minute(std::chrono::seconds margin);

// ---- files of the program ----

// The registry file as the program last wrote it (an empty list while there is none).
nlohmann::json registry(const AppWindow& w);
// The record of `pier` in it, or null.
nlohmann::json record(const AppWindow& w, const std::string& pier);
// The schedule of `op` for `pier` in the schedules file, or null.
nlohmann::json schedule(const AppWindow& w, const std::string& pier, const std::string& op);
// The text or whole number under `key` of a record or schedule; "" or 0 when there is none.
std::string text_of(const nlohmann::json& object, const std::string& key);
int64_t number_of(const nlohmann::json& object, const std::string& key);
// Whether the ship log file of `pier` has `line` as one of its lines.
bool log_file_has(const AppWindow& w, const std::string& pier, const std::string& line);

// ---- the page ----

// Whether `text` is on screen (inside `within` when given).
bool shows(AppWindow& w, const std::string& text, const std::optional<Element>& within = std::nullopt);
// A header view button: "Servers", "Scheduler" or "Server Information".
Status open_view(AppWindow& w, const std::string& view);
// The Servers view's empty state, and "0 servers" in the header.
Status expect_no_servers(AppWindow& w);

// The card of the ship shown as `name`, once it is there.
Result<Element> card(AppWindow& w, const std::string& name);
// Waits for the card of `name` to show `status` ("● Running", "○ Stopped").
Status wait_card_status(AppWindow& w, const std::string& name, const std::string& status,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Opens one of the card's panels ("Terminal", "Memory Ops", "Maintenance Scheduler").
Status open_card_panel(AppWindow& w, const Element& card, const std::string& panel);
// Every line the log box inside `within` holds, top to bottom (null when there is no box), read as
// a reader reads them: the box lays out only the rows around its view, so it is scrolled from its
// top to its end a screen at a time, and left at its end (following again).
nlohmann::json log_box_lines(AppWindow& w, const Element& within);
// The lines of the card's open log box.
nlohmann::json card_log_lines(AppWindow& w, const Element& card);

// How long a person looks at an armed label before confirming it: past the page's settling time of
// a second click (ui/src/lib/secondClick.ts).
inline constexpr std::chrono::milliseconds kReadArmedLabel{700};

// The second-click confirmation: clicks `button`, then, once it has been read, its armed label.
Status confirm(AppWindow& w, const std::string& button, const std::string& armed,
               const std::optional<Element>& within = std::nullopt);

// Copies the ship's access code from its card: the button shows the code, which is then on the
// clipboard. Answers what the clipboard holds.
Result<std::string> copy_access_code(AppWindow& w, const Element& card);

// The card's restart while the ship is stopped, with the loom choice labelled `loom` ("4 GiB").
Status restart_from_card(AppWindow& w, const Element& card, const std::string& loom);

// Runs the maintenance operation labelled `op` ("Pack") from the card's Memory Ops panel and
// waits for the panel's "✓ pack complete - restart requested." line.
Status run_memory_op_from_card(AppWindow& w, const Element& card, const std::string& op,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60));

// ---- boot wizard ----

Result<Element> wizard(AppWindow& w);
Status open_wizard(AppWindow& w);
Status close_wizard(AppWindow& w);
// Closes the boot wizard, then waits for a running card of the ship it booted, which shows under
// one of `names` (its name, or its Azimuth name once that is known).
Status close_wizard_to_running_card(AppWindow& w, const std::vector<std::string>& names,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
// The welcome page with its three ways in.
Status expect_wizard_welcome(AppWindow& w);
// "Browse" beside the wizard field `field_id`, the chooser answering `path`.
Status browse_to(AppWindow& w, const std::string& field_id, const std::string& path);
// From the welcome page to a running comet: folder `folder`, the runtime downloaded, booted with
// the default loom, until the success box shows the access code `code`. The wizard stays open.
// `on_boot_page` runs once the boot page is reached, before the boot.
Status boot_comet(AppWindow& w, const std::string& folder, const std::string& code,
                  const std::function<Status()>& on_boot_page = {});

// ---- scheduler view ----

// The Scheduler view's row (table row or card) of the op labelled `label`.
Result<Element> schedule_row(AppWindow& w, const std::string& label);
// Saves a schedule of the op labelled `label` from the Scheduler view (the ship chosen already):
// every day at `start` ("HH:MM"), active.
Status save_daily_schedule(AppWindow& w, const std::string& label, const std::string& start);
// Clears the schedule of the op labelled `label` from the Scheduler view; the row is then "Not set".
Status clear_schedule(AppWindow& w, const std::string& label);
// The row's status pill text ("Not set", "Saved", "Running", "Healthy", ...).
Result<std::string> schedule_status(AppWindow& w, const std::string& label);

// ---- pictures ----

// Screenshots when HOLLIN_SCREENSHOTS names a folder, none otherwise. take() saves what the window
// shows at its own size of 800 x 600 as "<name>-dark.png", switches to the light theme with the
// header's toggle, saves "<name>-light.png" and switches back; then the same at 1280 x 800 as
// "<name>-1280x800-dark.png" and "<name>-1280x800-light.png", and gives the window its own size
// back. A modal covers the toggle: pass how to close it and open it again, and the switch happens
// between the two.
class Screenshots {
 public:
  Screenshots();
  bool on() const { return !dir_.empty(); }
  Status take(AppWindow& w, const std::string& name, const std::function<Status()>& close_modal = {},
              const std::function<Status()>& reopen_modal = {});

 private:
  Status save(AppWindow& w, const std::string& file);
  std::string dir_;
};

}  // namespace hollin::e2e::steps
