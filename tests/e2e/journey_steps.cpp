/*
 * Plays a person's actions in the real program window and checks what follows from them, on the
 * page and in the program's files. Most page steps look an element up, click it and then poll
 * through wait_for until the page shows the effect, so a step can follow the one before without
 * sleeps of its own. Larger steps are built from smaller ones: boot_comet goes through browse_to,
 * and clear_schedule polls schedule_status. A fake runtime, served by a local https server and
 * driven by a script, stands in for the real one. The helpers keep no state between calls except
 * Screenshots, which holds its target folder.
 */
#include "journey_steps.h"

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <thread>

#include "platform/fs.h"
#include "support/tar_gz.h"
#include "support/test_support.h"

namespace hollin::e2e::steps {

using namespace std::chrono_literals;
using nlohmann::json;

// The condition answers only yes or no, so a lookup error inside it counts as "not yet", and only
// the timeout, with `what` in its text, reaches the journey.
Status wait_for(const std::string& what, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  if (test::wait_until(done, timeout)) return ok();
  return Err("timed out waiting for " + what);
}

// ---- set-up ----

std::unique_ptr<test::HttpServer> serve_runtime_download(size_t pieces, std::chrono::milliseconds piece_delay,
                                                         std::optional<size_t> hold_after) {
  // The server must outlive the program's download, so the caller keeps the returned pointer for
  // as long as the journey needs it.
  auto server = std::make_unique<test::HttpServer>(test::Tls::On);
  server->lifetime = 15min;
  // The archive holds a single entry named "urbit" with mode 0755; without the execute bits the
  // unpacked runtime could not be started.
  std::string archive =
      test::make_tar({{"urbit", test::read_text(test::fake_urbit_binary()), test::TarEntry::File, 0755}});
  test::HttpReply reply;
  // The + 1 rounds the step up, so there are never more than `pieces` pieces: 1000 bytes in 5
  // pieces gives a step of 201, four pieces of 201 and a last one of 196. A very small archive may
  // give fewer: 10 bytes with a step of 3 make 4. `pieces` must not be 0, as it is the divisor.
  for (size_t i = 0, step = archive.size() / pieces + 1; i < archive.size(); i += step)
    reply.pieces.push_back(archive.substr(i, step));
  reply.piece_delay = piece_delay;
  reply.hold_after_pieces = hold_after;
  server->route("/install/linux-x86_64/latest", std::move(reply));
  return server;
}

// The base URL and the CA file go together: the server speaks TLS with its own certificate, which
// a client accepts only when it is given the matching CA.
std::map<std::string, std::string> download_environment(const test::HttpServer& server) {
  return {{"HOLLIN_TEST_DOWNLOAD_HOST", server.base_url()}, {"HOLLIN_TEST_DOWNLOAD_CA", server.ca_file()}};
}

std::string live_ship_script(const std::string& args_file, const std::string& boot_line, const std::string& code,
                             const std::string& name) {
  // The script is one command a line, in the order the fake runtime is to act. The values go in
  // unescaped, so a line break in any of them would begin another command.
  return "record-args " + args_file + "\nmkpier\nlock\nout urbit 3.1\nout " + boot_line +
         "\nconn until-exit ok\nout http: web interface live on http://localhost:8080\nlens " + code + " " + name +
         "\nout pier (here): live\nwait-stdin\n";
}

// The file has one argument a line and a blank line after each run. "a", "b", blank, "c" gives the
// one run {a, b}: a run whose closing blank line is not there yet is left out, so a half-written
// record is not taken for a whole one. An absent or empty file should read as no runs.
std::vector<std::vector<std::string>> recorded_runs(const std::string& args_file) {
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> run;
  std::istringstream in(test::read_text(args_file));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) {
      run.push_back(line);
      continue;
    }
    runs.push_back(std::move(run));
    // A moved-from vector has an unspecified content; clearing it makes it a known empty one for
    // the next run.
    run.clear();
  }
  return runs;
}

std::string midday_zone() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // Adding 12 minus the UTC hour brings the local hour to 12. At 05:30 UTC the offset is 7 and the
  // zone "Etc/GMT-7", where it is 12:30; at 23:30 UTC it is -11 and "Etc/GMT+11", again 12:30.
  int offset = 12 - utc.tm_hour;  // -11 ... +12
  // The Etc zones count the other way round: Etc/GMT-5 is five hours ahead of UTC.
  if (offset == 0) return "Etc/GMT";
  // The sign is written by hand and the number without one, because the zone name carries the
  // opposite sign of the offset.
  return std::string("Etc/GMT") + (offset > 0 ? "-" : "+") + std::to_string(std::abs(offset));
}

LocalMinute next_minute(std::chrono::seconds margin) {
  std::time_t t = std::time(nullptr) + margin.count();
  // Rounds up to a whole minute and leaves one that is whole already: 120 stays 120, while 121
  // becomes 180. Rounding down could give a time less than `margin` away.
  t = (t + 59) / 60 * 60;
  std::tm tm{};
  // Uses the time zone of the test process, so the text matches the program's clock only when both
  // run in the same zone. Near midnight the text may be "00:01" while the Unix time is already in
  // the next day.
  localtime_r(&t, &tm);
  char buf[8];
  std::strftime(buf, sizeof buf, "%H:%M", &tm);
  return {buf, static_cast<int64_t>(t)};
}

// ---- files ----

json registry(const AppWindow& w) {
  std::string text = test::read_text(w.data_dir() + "/hollin_ships.json");
  if (text.empty()) return json::array();
  // Parsing without exceptions turns malformed text into a discarded value, which is not an array;
  // record() then answers null and a polling caller can simply try again.
  return json::parse(text, nullptr, false);
}

// Reads the file anew on each call and returns a copy, so a record held by a journey does not
// follow later writes.
json record(const AppWindow& w, const std::string& pier) {
  json ships = registry(w);
  if (!ships.is_array()) return nullptr;
  for (const auto& s : ships)
    if (s.value("pierPath", "") == pier) return s;
  return nullptr;
}

json schedule(const AppWindow& w, const std::string& pier, const std::string& op) {
  // No check for an empty file is needed here: empty text parses to a discarded value, which the
  // array test below turns into null.
  json list = json::parse(test::read_text(w.data_dir() + "/hollin_schedules.json"), nullptr, false);
  if (!list.is_array()) return nullptr;
  for (const auto& s : list)
    if (s.value("pierPath", "") == pier && s.value("op", "") == op) return s;
  return nullptr;
}

std::string text_of(const json& object, const std::string& key) {
  // The checks run in this order because operator[] on a const object requires the key to exist.
  // The null that record() and schedule() answer for a missing entry is let through as "".
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return "";
  return object[key].get<std::string>();
}

int64_t number_of(const json& object, const std::string& key) {
  // A number with a fraction part or written as floating point gives 0 as well, so 0 does not tell
  // a missing key from a stored zero.
  if (!object.is_object() || !object.contains(key) || !object[key].is_number_integer()) return 0;
  return object[key].get<int64_t>();
}

bool log_file_has(const AppWindow& w, const std::string& pier, const std::string& line) {
  // The "] " that ends the prefix of a log line and the line break anchor both ends: "ship up" is
  // not found in "] ship up again". A last line still without its line break does not count.
  return test::read_text(w.ship_log_file(pier)).find("] " + line + "\n") != std::string::npos;
}

// ---- the page ----

bool shows(AppWindow& w, const std::string& text, const std::optional<Element>& within) {
  return w.find_text(text, within).ok();
}

Status open_view(AppWindow& w, const std::string& view) {
  auto nav = w.find_role("navigation", "Primary views");
  if (!nav.ok()) return std::move(nav).take_error();
  HOLLIN_TRY(w.click_button(view, *nav));
  // A click alone does not prove that the view has changed, so this waits for the button to be
  // marked as pressed. The button is looked up again at each poll, and the attribute is the text
  // "true", not a boolean.
  return wait_for("the view " + view, [&] {
    auto b = w.find_role("button", view, *nav);
    if (!b.ok()) return false;
    auto pressed = w.run("return arguments[0].getAttribute('aria-pressed');", json::array({b->ref()}));
    return pressed.ok() && *pressed == "true";
  });
}

Status expect_no_servers(AppWindow& w) {
  // Only the heading is waited for; the picture, hint and count are then checked once, since they
  // belong to the same state of the page.
  HOLLIN_TRY(wait_for("the empty Servers view", [&] { return w.find_role("heading", "No servers booted yet").ok(); }));
  if (!shows(w, "🖥️")) return Err("the empty state has no picture");
  if (!shows(w, "Click \"Boot New Server\" to create your first comet")) return Err("the empty state has no hint");
  auto nav = w.find_role("navigation", "Primary views");
  if (!nav.ok() || !shows(w, "0 servers", *nav)) return Err("the header does not count 0 servers");
  return ok();
}

Result<Element> card(AppWindow& w, const std::string& name) {
  // Starts as an error, so that there is a result to return whatever happens; after a timeout it
  // holds the error of the last lookup.
  Result<Element> c = Err("no card");
  (void)test::wait_until([&] {
    c = w.find_role("article", name);
    return c.ok();
  });
  return c;
}

Status wait_card_status(AppWindow& w, const std::string& name, const std::string& status,
                        std::chrono::milliseconds timeout) {
  return wait_for(
      "the card of " + name + " to show " + status,
      [&] {
        // Looks the card up at each poll, so the wait also covers a card that is not there yet or
        // is drawn anew.
        auto c = w.find_role("article", name);
        return c.ok() && shows(w, status, *c);
      },
      timeout);
}

Status open_card_panel(AppWindow& w, const Element& card, const std::string& panel) {
  // The arrow in the label tells the state: ▲ is open and ▼ closed. Leaving an open panel alone
  // makes the step repeatable, since there would be no ▼ button to click.
  if (w.find_role("button", panel + " ▲", card).ok()) return ok();
  HOLLIN_TRY(w.click_button(panel + " ▼", card));
  return wait_for("the panel " + panel, [&] { return w.find_role("button", panel + " ▲", card).ok(); });
}

// Each scroll moves half the box's height, so neighbouring views overlap: a box 200 high with 500
// of content is read at 0, 100, 200 and 300. Rows seen twice fall on the same offset and are kept
// once, while equal texts at different offsets stay apart. The two animation frames give the page
// time to lay out the rows before they are read.
json log_box_lines(AppWindow& w, const Element& within) {
  // Rows are told apart by where they stand in the box, which no scrolling changes.
  auto r = w.run_async(R"JS(
    const done = arguments[arguments.length - 1];
    const box = arguments[0].querySelector(".log-terminal");
    if (!box) return done(null);
    const settled = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const go = (top) => box.scrollTo({ top, behavior: "instant" });
    (async () => {
      const rows = new Map();
      for (let top = 0; ; top += box.clientHeight / 2) {
        go(top);
        await settled();
        for (const row of box.querySelectorAll(".log-line")) rows.set(row.offsetTop, row.textContent);
        if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1) break;
      }
      go(box.scrollHeight);
      await settled();
      done([...rows.entries()].sort((a, b) => a[0] - b[0]).map((e) => e[1]));
    })();
  )JS",
                       json::array({within.ref()}));
  // A failed script gives null, the same answer as a missing box.
  return r.ok() ? *r : json();
}

json card_log_lines(AppWindow& w, const Element& card) { return log_box_lines(w, card); }

Status confirm(AppWindow& w, const std::string& button, const std::string& armed, const std::optional<Element>& within) {
  HOLLIN_TRY(w.click_button(button, within));
  HOLLIN_TRY(wait_for("the armed label " + armed, [&] { return w.find_role("button", armed, within).ok(); }));
  // A person reads the armed label before confirming; a click at once would be a double-click's.
  std::this_thread::sleep_for(kReadArmedLabel);
  return w.click_button(armed, within);
}

Result<std::string> copy_access_code(AppWindow& w, const Element& card) {
  HOLLIN_TRY(w.click_button("🔑 Access Code", card));
  // The button shows the code itself once it has been copied.
  HOLLIN_TRY(wait_for("the copied code on the button", [&] {
    auto label = w.run("return arguments[0].querySelector('.code-button')?.textContent ?? null;",
                       json::array({card.ref()}));
    // A missing button yields null and so keeps the wait going. Reading the clipboard before the
    // label changes could give what it held earlier.
    return label.ok() && label->is_string() && *label != "🔑 Access Code";
  }));
  return w.read_clipboard();
}

Status restart_from_card(AppWindow& w, const Element& card, const std::string& loom) {
  // The loom choice comes first, because the restart takes whatever is chosen at the moment of the
  // click.
  HOLLIN_TRY(w.click_button(loom, card));
  return w.click_button("Restart", card);
}

Status run_memory_op_from_card(AppWindow& w, const Element& card, const std::string& op,
                               std::chrono::milliseconds timeout) {
  // The outcome line names the op as the native side does: in lower case.
  std::string op_id = op;
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which the
  // bytes of non-ASCII text can be where char is signed.
  for (char& c : op_id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  HOLLIN_TRY(open_card_panel(w, card, "Memory Ops"));
  auto group = w.find_role("group", op, card);
  if (!group.ok()) return std::move(group).take_error();
  // Searching inside the op's own group keeps the click off a "Run" button belonging to another
  // op.
  HOLLIN_TRY(w.click_button("Run", *group));
  return wait_for(
      op + " to complete",
      [&] { return shows(w, "✓ " + op_id + " complete - restart requested.", card); }, timeout);
}

// ---- boot wizard ----

Result<Element> wizard(AppWindow& w) { return w.find_role("dialog", "Boot New Server"); }

Status open_wizard(AppWindow& w) {
  HOLLIN_TRY(w.click_button("+ Boot New Server"));
  return wait_for("the boot wizard", [&] { return wizard(w).ok(); });
}

Status close_wizard(AppWindow& w) {
  auto d = wizard(w);
  if (!d.ok()) return std::move(d).take_error();
  HOLLIN_TRY(w.click_button("Close", *d));
  return wait_for("the boot wizard to close", [&] { return !wizard(w).ok(); });
}

Status close_wizard_to_running_card(AppWindow& w, const std::vector<std::string>& names,
                                    std::chrono::milliseconds timeout) {
  HOLLIN_TRY(close_wizard(w));
  // `names` must not be empty, as its first entry goes into the error text. Any one of the names
  // is enough, and all are tried at each poll because the card may change its name while this
  // waits.
  return wait_for(
      "a running card for " + names.front(),
      [&] {
        for (const auto& name : names) {
          auto c = w.find_role("article", name);
          if (c.ok() && shows(w, "● Running", *c)) return true;
        }
        return false;
      },
      timeout);
}

Status expect_wizard_welcome(AppWindow& w) {
  auto d = wizard(w);
  if (!d.ok()) return std::move(d).take_error();
  HOLLIN_TRY(wait_for("the welcome page", [&] { return w.find_role("heading", "Welcome to Hollin", *d).ok(); }));
  if (!shows(w, "Let's get your Urbit server running. Choose an option below:", *d))
    return Err("the welcome page has no greeting");
  // The comet button is enabled once the platform is known.
  HOLLIN_TRY(wait_for("the platform line", [&] {
    auto r = w.run("return arguments[0].textContent.includes('Detected: ');", json::array({d->ref()}));
    return r.ok() && *r == true;
  }));
  for (const char* b : {"🌑 Boot New Free Comet", "🔑 Boot Server from Key File", "📂 Boot Existing Server"})
    if (!w.find_role("button", b, *d).ok()) return Err(std::string("the welcome page has no button ") + b);
  return ok();
}

Status browse_to(AppWindow& w, const std::string& field_id, const std::string& path) {
  // The chooser's answer is set before "Browse" is clicked, so that it is ready when the chooser
  // is asked for a folder or file.
  json r = w.invoke("plugin:automation|dialog_answer", {{"answer", path}});
  if (r.value("ok", false) != true) return Err(r.dump());
  // The Browse button of that field's own row: a page may have two.
  auto row = w.run("return document.getElementById(arguments[0])?.closest('.wizard-path-row') ?? null;",
                   json::array({field_id}));
  if (!row.ok()) return std::move(row).take_error();
  auto element = Element::from(*row);
  if (!element) return Err("no field " + field_id + " in a path row");
  HOLLIN_TRY(w.click_button("Browse", *element));
  return wait_for("the chosen folder in " + field_id, [&] {
    auto v = w.run("return document.getElementById(arguments[0])?.value ?? null;", json::array({field_id}));
    return v.ok() && *v == path;
  });
}

Status boot_comet(AppWindow& w, const std::string& folder, const std::string& code,
                  const std::function<Status()>& on_boot_page) {
  // The dialog is looked up once and its element is used for the pages that follow, so this relies
  // on the wizard changing its pages inside the same dialog.
  auto d = wizard(w);
  if (!d.ok()) return std::move(d).take_error();
  HOLLIN_TRY(w.click_button("🌑 Boot New Free Comet", *d));
  HOLLIN_TRY(wait_for("the setup page", [&] { return w.find_role("heading", "Set Up Your Free Comet", *d).ok(); }));
  HOLLIN_TRY(browse_to(w, "wizard-comet-folder", folder));
  HOLLIN_TRY(w.click_button("Next →", *d));
  HOLLIN_TRY(w.click_button("Download Runtime", *d));
  HOLLIN_TRY(wait_for(
      "the boot page", [&] { return w.find_role("heading", "Boot Your Server", *d).ok(); }, 60s));
  // An error from the callback ends the step here, before anything is booted.
  if (on_boot_page) HOLLIN_TRY(on_boot_page());
  HOLLIN_TRY(w.click_button("Boot Server 🚀", *d));
  HOLLIN_TRY(wait_for(
      "the success box", [&] { return shows(w, "✅ Server is running!", *d); }, 60s));
  return wait_for(
      "the access code in the wizard", [&] { return shows(w, "Access code: " + code, *d); }, 60s);
}

// ---- scheduler view ----

Result<Element> schedule_row(AppWindow& w, const std::string& label) {
  // The label goes unescaped into a quoted CSS attribute value, so it must not contain a double
  // quote or a backslash.
  return w.find(".scheduler-view [aria-label=\"" + label + "\"]");
}

Status save_daily_schedule(AppWindow& w, const std::string& label, const std::string& start) {
  HOLLIN_TRY(wait_for("the schedules to load", [&] { return !shows(w, "Loading schedules..."); }));
  auto row = schedule_row(w, label);
  if (!row.ok()) return std::move(row).take_error();
  HOLLIN_TRY(w.click_button("1d", *row));
  auto time = w.run("return arguments[0].querySelector('input[type=time]');", json::array({row->ref()}));
  if (!time.ok()) return std::move(time).take_error();
  auto field = Element::from(*time);
  if (!field) return Err("the row " + label + " has no start time");
  // The "input" event tells the page of the new value; setting the value alone would not run its
  // handlers.
  HOLLIN_TRY(w.set_value(*field, start, "input"));
  auto active = w.run("return arguments[0].querySelector('input[type=checkbox]').checked;", json::array({row->ref()}));
  if (!active.ok() || *active != true) return Err("the row " + label + " is not active");
  // "Update" when the ship has a schedule of this op already (a new ship's defaults).
  std::string save = w.find_role("button", "Update", *row).ok() ? "Update" : "Save";
  // Returns once the button is clicked, without waiting for the schedule to be stored; a journey
  // that needs it must poll schedule() or schedule_status().
  return w.click_button(save, *row);
}

Status clear_schedule(AppWindow& w, const std::string& label) {
  HOLLIN_TRY(wait_for("the schedules to load", [&] { return !shows(w, "Loading schedules..."); }));
  auto row = schedule_row(w, label);
  if (!row.ok()) return std::move(row).take_error();
  HOLLIN_TRY(w.click_button("Clear", *row));
  // The pill is read afresh at each poll, so a row that is redrawn after the clearing is still
  // found.
  return wait_for("the row " + label + " to be unset", [&] {
    auto s = schedule_status(w, label);
    return s.ok() && *s == "Not set";
  });
}

Result<std::string> schedule_status(AppWindow& w, const std::string& label) {
  auto row = schedule_row(w, label);
  if (!row.ok()) return std::move(row).take_error();
  auto r = w.run("return arguments[0].querySelector('.sched-pill')?.textContent ?? null;", json::array({row->ref()}));
  if (!r.ok()) return std::move(r).take_error();
  if (!r->is_string()) return Err("the row " + label + " has no status");
  return r->get<std::string>();
}

// ---- pictures ----

Screenshots::Screenshots() {
  const char* dir = std::getenv("HOLLIN_SCREENSHOTS");
  // An unset and an empty variable both leave the folder empty, which makes on() false and take()
  // do nothing.
  if (dir != nullptr && *dir != '\0') dir_ = dir;
}

Status Screenshots::save(AppWindow& w, const std::string& file) {
  // Long enough for the theme's colour transitions, then two frames, so that what is on the page
  // has been painted.
  std::this_thread::sleep_for(400ms);
  HOLLIN_TRY(w.run_async("const done = arguments[arguments.length - 1];"
                         "requestAnimationFrame(() => requestAnimationFrame(() => done(null)));"));
  HOLLIN_TRY(fs::create_dir_all(dir_));
  return w.save_screenshot(dir_ + "/" + file);
}

Status Screenshots::take(AppWindow& w, const std::string& name, const std::function<Status()>& close_modal,
                         const std::function<Status()>& reopen_modal) {
  if (!on()) return ok();
  auto theme_is = [&](const char* theme) {
    return wait_for(std::string("the ") + theme + " theme", [&] {
      auto r = w.run("return document.querySelector('.app-shell').dataset.theme;");
      return r.ok() && *r == theme;
    });
  };
  auto switch_to = [&](const char* theme) -> Status {
    // The order matters: the modal must be gone before the toggle can be clicked, and the theme
    // must have changed before the modal comes back and the next picture is taken.
    if (close_modal) HOLLIN_TRY(close_modal());
    HOLLIN_TRY(w.click_button(std::string("Switch to ") + theme + " mode"));
    HOLLIN_TRY(theme_is(theme));
    if (reopen_modal) HOLLIN_TRY(reopen_modal());
    return ok();
  };
  // The window's own size, then a larger one; the window is left at its own size.
  struct Size {
    int width, height;
    const char* suffix;
  };
  // With the name "home" this saves home-dark.png, home-light.png, home-1280x800-dark.png and
  // home-1280x800-light.png. The window must be in the dark theme at the start, or the first wait
  // times out. An error on the way returns at once, with size and theme left as they are at that
  // point.
  for (const Size& size : {Size{800, 600, ""}, Size{1280, 800, "-1280x800"}}) {
    HOLLIN_TRY(w.resize(size.width, size.height));
    HOLLIN_TRY(theme_is("dark"));
    HOLLIN_TRY(save(w, name + size.suffix + "-dark.png"));
    HOLLIN_TRY(switch_to("light"));
    HOLLIN_TRY(save(w, name + size.suffix + "-light.png"));
    HOLLIN_TRY(switch_to("dark"));
  }
  return w.resize(800, 600);
}

}  // namespace hollin::e2e::steps
