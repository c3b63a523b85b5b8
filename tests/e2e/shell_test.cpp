// End to end: the real program under Xvfb, driven through WebKitWebDriver, with a private data
// folder and the fake runtime on PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "platform/fs.h"
#include "state/ship_info.h"
#include "support/test_support.h"
#include "webdriver.h"

namespace hollin::e2e {
namespace {

using nlohmann::json;

// Invokes a command from the page; the callback gets {ok, value} or {ok:false, error}.
const char* kInvoke = R"JS(
  const done = arguments[arguments.length - 1];
  window.__HOLLIN__.invoke(arguments[0], arguments[1]).then(
    (value) => done({ ok: true, value: value === undefined ? null : value }),
    (error) => done({ ok: false, error: error }));
)JS";

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    fs::create_dir_all(dir_->sub("data/hollin")).ok();
    fs::create_dir_all(dir_->sub("bin")).ok();
    test::install_fake_urbit(dir_->sub("bin/urbit"));
    ShipInfo a;
    a.name = "~sampel-palnet";
    a.nickname = "Home";
    a.pierPath = dir_->sub("piers/sampel-palnet");
    a.status = "running";
    ShipInfo b;
    b.name = "~zod";
    b.pierPath = dir_->sub("piers/zod");
    b.status = "stopped";
    test::write_text(dir_->sub("data/hollin/hollin_ships.json"), registry_to_pretty({a, b}));
    const char* path = std::getenv("PATH");
    auto d = WebDriver::start({{"XDG_DATA_HOME", dir_->sub("data")},
                               {"XDG_CACHE_HOME", dir_->sub("cache")},
                               {"XDG_CONFIG_HOME", dir_->sub("config")},
                               {"PATH", dir_->sub("bin") + ":" + (path ? path : "/usr/bin:/bin")}});
    ASSERT_TRUE(d.ok()) << d.error();
    driver_ = new WebDriver(std::move(d).value());
  }
  static void TearDownTestSuite() {
    delete driver_;
    driver_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(driver_, nullptr);
    auto s = driver_->new_session(HOLLIN_BINARY, "Hollin");
    ASSERT_TRUE(s.ok()) << s.error();
  }
  void TearDown() override {
    if (driver_ != nullptr) (void)driver_->delete_session();
  }

  json invoke(const std::string& cmd, json args = json()) {
    auto r = driver_->execute_async(kInvoke, json::array({cmd, args}));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : json();
  }
  json run(const std::string& body) {
    auto r = driver_->execute(body);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : json();
  }

  static test::TempDir* dir_;
  static WebDriver* driver_;
};

test::TempDir* EndToEnd::dir_ = nullptr;
WebDriver* EndToEnd::driver_ = nullptr;

TEST_F(EndToEnd, PageLoadsFromTheEmbeddedTable) {
  EXPECT_EQ(run("return location.href;"), "hollin://localhost/index.html");
  EXPECT_EQ(run("return document.title;"), "Hollin");
  // The style sheet applied: served with its type.
  EXPECT_EQ(run("return getComputedStyle(document.querySelector('header')).backgroundColor;"), "rgb(31, 95, 107)");
  auto fetched = driver_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    Promise.all([fetch('/style.css'), fetch('/main.js'), fetch('/no-such-file.txt')]).then(
      (rs) => done(rs.map((r) => [r.status, r.headers.get('Content-Type')])), (e) => done(String(e)));
  )JS");
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  EXPECT_EQ((*fetched)[0], json({200, "text/css"}));
  EXPECT_EQ((*fetched)[1], json({200, "text/javascript"}));
  EXPECT_EQ((*fetched)[2][0], 404);
}

TEST_F(EndToEnd, ShellCommandsAndTheirGrants) {
  EXPECT_EQ(invoke("plugin:app|version"), json({{"ok", true}, {"value", "0.1.6"}}));
  EXPECT_EQ(invoke("plugin:app|name"), json({{"ok", true}, {"value", "Hollin"}}));
  EXPECT_EQ(invoke("plugin:process|exit"),
            json({{"ok", false}, {"error", "Command plugin:process|exit not allowed by ACL"}}));
  EXPECT_EQ(invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            json({{"ok", false}, {"error", "Not allowed to open url file:///etc/passwd"}}));
}

TEST_F(EndToEnd, CommandErrorsReachThePageUnchanged) {
  EXPECT_EQ(invoke("get_memory_schedules_for_ship", json::object()),
            json({{"ok", false},
                  {"error",
                   "invalid args `pierPath` for command `get_memory_schedules_for_ship`: command "
                   "get_memory_schedules_for_ship missing required key pierPath"}}));
  EXPECT_EQ(invoke("Get_running_ships"), json({{"ok", false}, {"error", "Command Get_running_ships not found"}}));
}

TEST_F(EndToEnd, GetRunningShipsAnswersTheRegistry) {
  json r = invoke("get_running_ships");
  ASSERT_EQ(r["ok"], true) << r.dump();
  ASSERT_EQ(r["value"].size(), 2u);
  EXPECT_EQ(r["value"][0]["name"], "~sampel-palnet");
  EXPECT_EQ(r["value"][0]["status"], "stopped");  // every ship starts stopped
  EXPECT_EQ(r["value"][1]["pierPath"], dir_->sub("piers/zod"));
  // The placeholder page lists them.
  bool listed = false;
  for (int i = 0; i < 100 && !listed; ++i)
    listed = run("return document.querySelectorAll('#ships li').length;") == 2;
  EXPECT_TRUE(listed);
}

TEST_F(EndToEnd, ThousandEventsFromAWorkerArriveInOrder) {
  auto r = driver_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const seen = [];
    const stop = window.__HOLLIN__.listen('burst', (p) => {
      seen.push(p.n);
      if (seen.length === 1000) { stop(); done(seen); }
    });
    window.__HOLLIN__.invoke('plugin:automation|emit', { event: 'burst', count: 1000 }).catch((e) => done(String(e)));
  )JS");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->is_array()) << r->dump();
  ASSERT_EQ(r->size(), 1000u);
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ((*r)[i], i);
}

TEST_F(EndToEnd, ChildFrameGetsNoAnswer) {
  auto r = driver_->execute_async(R"JS(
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
  auto r = driver_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__HOLLIN__.invoke('is_ship_running', { pierPath: '\ud800' }).then(
      (v) => done({ ok: true, value: v }), (e) => done({ ok: false, error: e }));
  )JS");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, json({{"ok", false},
                      {"error", "invalid args for command `is_ship_running`: the call could not be read as JSON text"}}));
}

TEST_F(EndToEnd, AnOversizedCallIsRefusedAndTheOthersGoOn) {
  auto r = driver_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const big = 'x'.repeat(32 * 1024 * 1024);
    const answers = [];
    const note = (name) => [(v) => answers.push([name, true, v]), (e) => answers.push([name, false, e])];
    Promise.all([
      window.__HOLLIN__.invoke('send_dojo', { pierPath: '/nowhere', command: big }).then(...note('big')),
      window.__HOLLIN__.invoke('get_platform_info').then(...note('small')),
    ]).then(() => done(answers));
  )JS");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u) << r->dump();
  json big, small;
  for (const auto& a : *r) (a[0] == "big" ? big : small) = a;
  EXPECT_EQ(big, json({"big", false, "invalid args for command `send_dojo`: the call is larger than 4194304 bytes"}));
  EXPECT_EQ(small[1], true) << small.dump();
}

}  // namespace
}  // namespace hollin::e2e
