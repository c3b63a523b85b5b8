// End to end: the real program under Xvfb, driven through WebKitWebDriver, with a private data
// folder and the fake runtime on PATH.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>

#include "state/ship_info.h"
#include "support/test_support.h"
#include "window.h"

namespace hollin::e2e {
namespace {

using nlohmann::json;

// Each test drives the real page through `window_`, either by running script in it or by calling a
// command through the page's bridge. Answers are compared as whole JSON objects where the text is
// fixed, so an extra key or a changed word fails the test.
class EndToEnd : public WindowTest<EndToEnd> {
 public:
  // The order matters: tests read the list by index, so the first ship must stay first. It is
  // written as "running" on purpose, so that a later "stopped" can only come from the program's
  // start and not from this data.
  static std::vector<ShipInfo> registry(const AppWindow& w) {
    ShipInfo a;
    a.name = "~sampel-palnet";
    a.nickname = "Home";
    a.pierPath = w.pier("sampel-palnet");
    a.status = "running";
    ShipInfo b;
    b.name = "~zod";
    b.pierPath = w.pier("zod");
    b.status = "stopped";
    return {a, b};
  }

 protected:
  // Gives the reply as an object: `ok` with `value` on success, `ok` with `error` on refusal. Left
  // out, `args` is JSON null, which is not the same as the empty object some tests pass.
  json invoke(const std::string& cmd, json args = json()) { return window_->invoke(cmd, args); }
};

TEST_F(EndToEnd, PageLoadsFromTheEmbeddedTable) {
  EXPECT_EQ(run("return location.href;"), "hollin://localhost/index.html");
  EXPECT_EQ(run("return document.title;"), "Hollin");
  // The style sheet applied: served with its type (the header's surface of the dark theme).
  bool styled = false;
  // The sheet may apply after the script first runs, so the colour is asked for up to 100 times.
  // Without a header the script gives false, which never equals the colour string, and the loop
  // goes on.
  for (int i = 0; i < 100 && !styled; ++i)
    styled = run("const h = document.querySelector('header');"
                 "return !!h && getComputedStyle(h).backgroundColor;") == "rgb(10, 17, 32)";
  EXPECT_TRUE(styled);
  // The script and the style sheet the page names, by their hashed names.
  auto fetched = window_->run_async(R"JS(
    const done = arguments[arguments.length - 1];
    const script = document.querySelector('script[type=module]').getAttribute('src');
    const style = document.querySelector('link[rel=stylesheet]').getAttribute('href');
    Promise.all([fetch(style), fetch(script), fetch('/no-such-file.txt')]).then(
      (rs) => done(rs.map((r, i) => [r.status, r.headers.get('Content-Type'), [style, script, ''][i]])),
      (e) => done(String(e)));
  )JS");
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  // Each row is status, content type and address. Promise.all keeps the order of its input
  // whatever finishes first, so row 0 is the style sheet, row 1 the script and row 2 the missing
  // file.
  EXPECT_EQ((*fetched)[0][0], 200);
  EXPECT_EQ((*fetched)[0][1], "text/css");
  EXPECT_TRUE(std::regex_match((*fetched)[0][2].get<std::string>(), std::regex("/assets/index-[A-Za-z0-9]+\\.css")));
  EXPECT_EQ((*fetched)[1][0], 200);
  EXPECT_EQ((*fetched)[1][1], "text/javascript");
  EXPECT_TRUE(std::regex_match((*fetched)[1][2].get<std::string>(), std::regex("/assets/index-[A-Za-z0-9]+\\.js")));
  // fetch resolves on a 404 instead of rejecting, so the missing file arrives as an ordinary row
  // beside the other two.
  EXPECT_EQ((*fetched)[2][0], 404);
}

TEST_F(EndToEnd, ShellCommandsAndTheirGrants) {
  EXPECT_EQ(invoke("plugin:app|version"), json({{"ok", true}, {"value", "0.1.6"}}));
  EXPECT_EQ(invoke("plugin:app|name"), json({{"ok", true}, {"value", "Hollin"}}));
  EXPECT_EQ(invoke("plugin:process|exit"),
            json({{"ok", false}, {"error", "Command plugin:process|exit not allowed by ACL"}}));
  // This refusal depends on the argument: the error names the address, while the one above names
  // the command and the ACL.
  EXPECT_EQ(invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            json({{"ok", false}, {"error", "Not allowed to open url file:///etc/passwd"}}));
}

TEST_F(EndToEnd, CommandErrorsReachThePageUnchanged) {
  // An empty object, not null, so the error is about the one missing key.
  EXPECT_EQ(invoke("get_memory_schedules_for_ship", json::object()),
            json({{"ok", false},
                  {"error",
                   "invalid args `pierPath` for command `get_memory_schedules_for_ship`: command "
                   "get_memory_schedules_for_ship missing required key pierPath"}}));
  // Only the capital letter differs from a real command: names are matched with their case.
  EXPECT_EQ(invoke("Get_running_ships"), json({{"ok", false}, {"error", "Command Get_running_ships not found"}}));
}

TEST_F(EndToEnd, GetRunningShipsAnswersTheRegistry) {
  json r = invoke("get_running_ships");
  ASSERT_EQ(r["ok"], true) << r.dump();
  // Asserted before the indexing below, which has nothing to read in a shorter list.
  ASSERT_EQ(r["value"].size(), 2u);
  EXPECT_EQ(r["value"][0]["name"], "~sampel-palnet");
  EXPECT_EQ(r["value"][0]["status"], "stopped");  // every ship starts stopped
  EXPECT_EQ(r["value"][1]["pierPath"], window_->pier("zod"));
  // The page shows a card for each.
  bool listed = false;
  for (int i = 0; i < 100 && !listed; ++i)
    listed = run("return document.querySelectorAll('.ship-card').length;") == 2;
  EXPECT_TRUE(listed);
}

// A failed manual update check (the test build has no update key) ends in an alert of the page.
const char* kUpdatesNotConfigured = "Couldn't check for updates: updates are not configured for this build";

TEST_F(EndToEnd, PageAlertIsAMessageDialogOfTheProgramsOwnWindow) {
  // Set before the click, so that the alert is already handled by the program's own dialog when it
  // comes up.
  EXPECT_EQ(invoke("plugin:automation|script_dialogs", {{"native", true}}), json({{"ok", true}, {"value", nullptr}}));
  // Null first: a dialog found later must come from the click below.
  EXPECT_EQ(invoke("plugin:automation|last_script_dialog"), json({{"ok", true}, {"value", nullptr}}));
  click_button("Check for Updates");
  json shown;
  // The value stays null until the dialog exists. `shown` is captured by reference, so the last
  // reply serves both the failure text and the comparison after the wait.
  ASSERT_TRUE(test::wait_until([&] {
    shown = invoke("plugin:automation|last_script_dialog");
    return shown["value"].is_object();
  })) << shown.dump();
  EXPECT_EQ(shown["value"], json({{"title", "Hollin"},
                                  {"text", kUpdatesNotConfigured},
                                  {"type", "alert"},
                                  {"transient", true},
                                  {"modal", true}}));
  // Once it is answered the page goes on: the check is over.
  ASSERT_TRUE(test::wait_until([&] { return window_->find_role("button", "Check for Updates").ok(); }));
}

TEST_F(EndToEnd, WebDriverStillAnswersThePagesAlerts) {
  click_button("Check for Updates");
  // Result needs a value from the start; an error stands for "not yet" until the driver reports an
  // alert.
  Result<std::string> text = Err("no alert");
  ASSERT_TRUE(test::wait_until([&] {
    text = window_->driver().alert_text();
    return text.ok();
  })) << text.error();
  EXPECT_EQ(*text, kUpdatesNotConfigured);
  // An open alert holds up the page's script, so it must be accepted before the button can be
  // looked for again.
  ASSERT_TRUE(window_->driver().accept_alert().ok());
  ASSERT_TRUE(test::wait_until([&] { return window_->find_role("button", "Check for Updates").ok(); }));
  // Still null: this alert went to the driver, not to the program's own dialog.
  EXPECT_EQ(invoke("plugin:automation|last_script_dialog"), json({{"ok", true}, {"value", nullptr}}));
}

// The page listens before it asks for the burst, or the first events could be missed. The script
// finishes at the thousandth event, or with a string if the call is rejected.
TEST_F(EndToEnd, ThousandEventsFromAWorkerArriveInOrder) {
  auto r = window_->run_async(R"JS(
    const done = arguments[arguments.length - 1];
    const seen = [];
    const stop = window.__HOLLIN__.listen('burst', (p) => {
      seen.push(p.n);
      if (seen.length === 1000) { stop(); done(seen); }
    });
    window.__HOLLIN__.invoke('plugin:automation|emit', { event: 'burst', count: 1000 }).catch((e) => done(String(e)));
  )JS");
  ASSERT_TRUE(r.ok()) << r.error();
  // Tells the list of events from the string of a rejected call.
  ASSERT_TRUE(r->is_array()) << r->dump();
  ASSERT_EQ(r->size(), 1000u);
  // Each number must equal its index: 0, 1, 3, 2 would fail at index 2. ASSERT stops at the first
  // mismatch instead of reporting hundreds.
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ((*r)[i], i);
}

// The frame loads the application's own page, so its origin is no reason for silence. Two things
// are checked: the bridge objects are absent, and a hand-made invoke event on the frame's document
// brings no reply event. The half second after the top frame's answer leaves time for a late one.
TEST_F(EndToEnd, ChildFrameGetsNoAnswer) {
  auto r = window_->run_async(R"JS(
    const done = arguments[arguments.length - 1];
    const frame = document.createElement('iframe');
    frame.src = '/index.html?child';
    frame.onload = () => {
      const w = frame.contentWindow;
      const noBridge = typeof w.__HOLLIN__ === 'undefined' &&
          !(w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.hollin);
      let answered = false;
      w.document.addEventListener('hollin:reply', () => { answered = true; });
      w.document.dispatchEvent(new w.CustomEvent('hollin:invoke',
          { detail: JSON.stringify({ id: 1, cmd: 'plugin:app|version', args: null }) }));
      // The top frame still answers, and by then a reply to the child would have come too.
      window.__HOLLIN__.invoke('plugin:app|version').then(() => setTimeout(() => done({ noBridge, answered }), 500));
    };
    document.body.append(frame);
  )JS");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, json({{"noBridge", true}, {"answered", false}}));
}

TEST_F(EndToEnd, NavigationOutsideTheApplicationIsRefused) {
  run("location.href = 'file:///etc/hostname'; return null;");
  // A refused navigation leaves the page where it was, bridge and all.
  EXPECT_EQ(invoke("plugin:app|name")["value"], "Hollin");
  EXPECT_EQ(run("return location.href;"), "hollin://localhost/index.html");
}

TEST_F(EndToEnd, ACallWhoseArgumentsCannotBeReadIsStillAnswered) {
  // JSON.stringify writes a lone surrogate as an escape that no JSON reader accepts.
  EXPECT_EQ(invoke("is_ship_running", {{"pierPath", "placeholder"}})["ok"], true);
  // The raw string hands the escape to JavaScript untouched, where it becomes a lone surrogate.
  // Both outcomes are turned into the shape `invoke` gives, so a rejection is compared like any
  // other reply.
  auto r = window_->run_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__HOLLIN__.invoke('is_ship_running', { pierPath: '\ud800' }).then(
      (v) => done({ ok: true, value: v }), (e) => done({ ok: false, error: e }));
  )JS");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, json({{"ok", false},
                      {"error", "invalid args for command `is_ship_running`: the call could not be read as JSON text"}}));
}

TEST_F(EndToEnd, AnOversizedCallIsRefusedAndTheOthersGoOn) {
  // Reading the counter is itself a call, so the difference at the end is held under a margin and
  // not to zero.
  auto taken = [&] { return invoke("plugin:automation|call_bytes_taken")["value"].get<uint64_t>(); };
  const uint64_t before = taken();
  // The limit is 4,194,304 bytes. `big` has 33,554,432 characters; `wide` has only 1,500,000 but
  // takes 4,500,000 bytes, so counting characters would let it through. `note` handles both
  // outcomes, so a refusal does not end Promise.all early.
  auto r = window_->run_async(R"JS(
    const done = arguments[arguments.length - 1];
    const big = 'x'.repeat(32 * 1024 * 1024);
    const answers = [];
    const note = (name) => [(v) => answers.push([name, true, v]), (e) => answers.push([name, false, e])];
    // Shorter than the limit in characters, longer in UTF-8 bytes (three to a character).
    const wide = '\u20ac'.repeat(1500 * 1000);
    Promise.all([
      window.__HOLLIN__.invoke('send_dojo', { pierPath: '/nowhere', command: big }).then(...note('big')),
      window.__HOLLIN__.invoke('send_dojo', { pierPath: '/nowhere', command: wide }).then(...note('wide')),
      window.__HOLLIN__.invoke('get_platform_info').then(...note('small')),
    ]).then(() => done(answers));
  )JS");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 3u) << r->dump();
  // Answers are pushed as they finish, in no fixed order, so they are looked up by name.
  std::map<std::string, json> by_name;
  for (const auto& a : *r) by_name[a[0].get<std::string>()] = a;
  const std::string refused = "invalid args for command `send_dojo`: the call is larger than 4194304 bytes";
  EXPECT_EQ(by_name["big"], json({"big", false, refused}));
  EXPECT_EQ(by_name["wide"], json({"wide", false, refused}));
  EXPECT_EQ(by_name["small"][1], true) << by_name["small"].dump();
  // The page measured the big calls and sent only their heads: the main thread never took them.
  EXPECT_LT(taken() - before, 64u << 10);
}

}  // namespace
}  // namespace hollin::e2e
