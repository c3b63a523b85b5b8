// End to end: the page in the real window, with ships of a registry written before the start.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "journey_steps.h"
#include "support/test_support.h"
#include "window.h"
#include "window_manager.h"

namespace hollin::e2e {
namespace {

using nlohmann::json;

class Interface : public WindowTest<Interface> {
 public:
  static std::vector<ShipInfo> registry(const AppWindow& w) {
    ShipInfo home;
    home.name = "~sampel-palnet";
    home.nickname = "Home";
    home.pierPath = w.pier("sampel-palnet");
    home.status = "running";  // the program starts every ship as stopped
    ShipInfo zod;
    zod.name = "~zod";
    zod.pierPath = w.pier("zod");
    ShipInfo bus;
    bus.name = "~bus";
    bus.azimuthName = "~bus";
    bus.pierPath = w.pier("bus");
    return {home, zod, bus};
  }

 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    // The first ship list is on screen.
    ASSERT_TRUE(test::wait_until([] { return card("Home").ok(); })) << "no card for Home: " << card("Home").error();
  }

  // The lines the log box of a card holds.
  static json log_lines(const Element& c) { return steps::log_box_lines(*window_, c); }
  // The card's log box shows its last line (once a smooth scroll has ended).
  static bool log_at_bottom(const Element& c) {
    return run("const b = arguments[0].querySelector('.log-terminal');"
               "return b.scrollHeight - b.scrollTop - b.clientHeight <= 4;",
               json::array({c.ref()})) == true;
  }
  static bool file_has(const std::string& path, const std::string& line) {
    return test::read_text(path).find("] " + line + "\n") != std::string::npos;
  }
};

TEST_F(Interface, ShipsOfTheRegistryAppearWithNameAndStatus) {
  for (const char* name : {"Home", "~zod", "~bus"}) {
    auto c = card(name);
    ASSERT_TRUE(c.ok()) << c.error();
    auto status = window_->find_text("○ Stopped", *c);
    ASSERT_TRUE(status.ok()) << name << ": " << status.error();
    // Status colours are style objects; the content security policy lets them through.
    EXPECT_EQ(run("return getComputedStyle(arguments[0]).color;", json::array({status->ref()})), "rgb(107, 114, 128)");
  }
  auto nav = window_->find_role("navigation", "Primary views");
  ASSERT_TRUE(nav.ok()) << nav.error();
  EXPECT_TRUE(window_->find_text("3 servers", *nav).ok());
  EXPECT_TRUE(window_->find_text("v0.1.6", *nav).ok());
}

TEST_F(Interface, ShipLogLineShowsInTheOpenLogBoxAndIsInTheLogFile) {
  auto home = card("Home");
  ASSERT_TRUE(home.ok());
  click_button("Terminal ▼", *home);
  const std::string pier = window_->pier("sampel-palnet");
  ASSERT_TRUE(window_->send_ship_log(pier, {"[hollin] Hello from the page test", "<b>not bold</b>"}).ok());
  ASSERT_TRUE(test::wait_until([&] { return log_lines(*home).size() == 2; })) << log_lines(*home).dump();
  EXPECT_EQ(log_lines(*home), json({"[hollin] Hello from the page test", "<b>not bold</b>"}));
  EXPECT_EQ(run("return arguments[0].querySelectorAll('.log-terminal b').length;", json::array({home->ref()})), 0);
  EXPECT_EQ(run("return getComputedStyle(arguments[0].querySelector('.log-line')).color;", json::array({home->ref()})),
            "rgb(63, 185, 80)");
  EXPECT_TRUE(file_has(window_->ship_log_file(pier), "[hollin] Hello from the page test"));
  EXPECT_TRUE(file_has(window_->ship_log_file(pier), "<b>not bold</b>"));
  // Lines of other ships stay out of this box.
  ASSERT_TRUE(window_->send_ship_log(window_->pier("zod"), {"zod only"}).ok());
  ASSERT_TRUE(test::wait_until([&] { return file_has(window_->ship_log_file(window_->pier("zod")), "zod only"); }));
  EXPECT_EQ(log_lines(*home).size(), 2u);
}

TEST_F(Interface, LineSentWhileNoPageListensIsInTheLogFileToo) {
  const std::string pier = window_->pier("zod");
  ASSERT_TRUE(window_->send_ship_log(pier, {"while nobody listens"}, std::chrono::milliseconds(1500)).ok());
  // Away from the program's page: nothing receives events now.
  run("location.href = 'about:blank'; return null;");
  ASSERT_TRUE(test::wait_until([] {
    auto r = window_->run("return location.href;");
    return r.ok() && *r == "about:blank";
  }));
  ASSERT_TRUE(test::wait_until([&] { return file_has(window_->ship_log_file(pier), "while nobody listens"); }));
  EXPECT_EQ(run("return location.href;"), "about:blank");
  EXPECT_EQ(test::read_text(window_->ship_log_file(pier)).find("while nobody listens"),
            test::read_text(window_->ship_log_file(pier)).rfind("while nobody listens"))
      << "written once";
}

TEST_F(Interface, FiftyLinesLeaveThePageWhereTheReaderScrolledIt) {
  auto home = card("Home");
  ASSERT_TRUE(home.ok());
  click_button("Terminal ▼", *home);
  // Scroll the page to its end, away from the first card's log box.
  json top = run("const main = document.querySelector('.app-main'); main.scrollTop = main.scrollHeight;"
                 "return main.scrollTop;");
  ASSERT_GT(top.get<double>(), 0) << "the page must be taller than the window for this test";
  std::vector<std::string> lines;
  for (int i = 1; i <= 50; ++i) lines.push_back("line " + std::to_string(i));
  const std::string pier = window_->pier("sampel-palnet");
  const std::string main_top = "return document.querySelector('.app-main').scrollTop;";
  // A box out of view takes its lines once the reader comes back to it; the page stays meanwhile.
  auto lines_then_back = [&](const std::vector<std::string>& sent) {
    ASSERT_TRUE(window_->send_ship_log(pier, sent).ok());
    ASSERT_TRUE(test::wait_until([&] { return file_has(window_->ship_log_file(pier), sent.back()); }));
    EXPECT_EQ(run(main_top), top);
    EXPECT_EQ(run("return window.scrollY;"), 0);
    run("document.querySelector('.app-main').scrollTop = 0; return null;");
    ASSERT_TRUE(test::wait_until([&] { return log_lines(*home).back() == sent.back(); })) << log_lines(*home).dump();
    // Long enough for a smooth scroll of the box to have finished.
    ASSERT_TRUE(test::wait_until([&] { return log_at_bottom(*home); })) << "the log box follows its newest line";
    EXPECT_EQ(run(main_top), 0);
  };
  lines_then_back(lines);
  EXPECT_EQ(log_lines(*home).size(), 50u);

  // Past the buffer's size, old lines go at the top and the box keeps following.
  run("const main = document.querySelector('.app-main'); main.scrollTop = main.scrollHeight; return null;");
  lines.clear();
  for (int i = 51; i <= 400; ++i) lines.push_back("line " + std::to_string(i));
  lines_then_back(lines);
  EXPECT_EQ(log_lines(*home).size(), 301u);
  EXPECT_EQ(log_lines(*home).front(), "line 100");
}

// A window off the screen draws no frames; the lines still reach its page.
TEST_F(Interface, LinesReachThePageWhileTheWindowIsOffScreen) {
  run("window.__unseen = []; window.__HOLLIN__.listen('ship-log', (p) => window.__unseen.push(p.line)); return null;");
  ASSERT_GT(window_->program(), 0);
  const auto taken = take_windows_off_screen(window_->program());
  ASSERT_EQ(taken.size(), 1u);
  std::vector<std::string> lines;
  for (int i = 1; i <= 50; ++i) lines.push_back("unseen " + std::to_string(i));
  ASSERT_TRUE(window_->send_ship_log(window_->pier("sampel-palnet"), lines).ok());
  json got;
  const bool all = test::wait_until([&] {
    got = run("return window.__unseen;");
    return got.size() == 50;
  });
  put_windows_back(taken);
  ASSERT_TRUE(all) << got.size() << " of 50 lines reached the page";
  EXPECT_EQ(got.back(), "unseen 50");
}

// A reader who scrolled up keeps their place while new lines push the oldest out at the top.
TEST_F(Interface, AReaderWhoScrolledUpKeepsTheirPlaceWhileRowsLeave) {
  auto home = card("Home");
  ASSERT_TRUE(home.ok());
  click_button("Terminal ▼", *home);
  const std::string pier = window_->pier("sampel-palnet");
  std::vector<std::string> lines;
  for (int i = 0; i < 301; ++i) lines.push_back("ack " + std::to_string(i));
  ASSERT_TRUE(window_->send_ship_log(pier, lines).ok());
  auto last_row = [&] {
    return run("const rows = arguments[0].querySelectorAll('.log-line'); return rows[rows.length - 1]?.textContent ?? null;",
               json::array({home->ref()}));
  };
  ASSERT_TRUE(test::wait_until([&] { return last_row() == "ack 300" && log_at_bottom(*home); }));
  // The line at the top of the view (a row that shows less than a pixel does not count), once the
  // reader has scrolled the box to `arguments[1]` (when given) and the page has drawn it.
  auto top_line = [&](std::optional<int> to) {
    return window_->run_async(R"JS(
      const [card, to, done] = arguments;
      const box = card.querySelector(".log-terminal");
      if (to !== null) box.scrollTo({ top: to, behavior: "instant" });
      requestAnimationFrame(() => requestAnimationFrame(() => {
        const row = [...box.querySelectorAll(".log-line")].find((r) => r.offsetTop + r.offsetHeight > box.scrollTop + 1);
        done(row ? row.textContent : null);
      }));
    )JS",
                              json::array({home->ref(), to ? json(*to) : json()}));
  };
  auto read = top_line(2000);
  ASSERT_TRUE(read.ok() && read->is_string()) << (read.ok() ? read->dump() : read.error());

  // 3.5 s of lines at 20 a second, each pushing one out at the top: the box moves up by their
  // rows (about 14 px each), and the reader's line stays at the top of the view.
  std::vector<std::string> more;
  for (int i = 301; i < 371; ++i) more.push_back("ack " + std::to_string(i));
  json sent = window_->invoke("plugin:automation|ship_log", {{"pierPath", pier}, {"lines", more}, {"perSecond", 20}});
  ASSERT_EQ(sent.value("ok", false), true) << sent.dump();
  auto scrolled = [&] {
    return run("return arguments[0].querySelector('.log-terminal').scrollTop;", json::array({home->ref()})).get<double>();
  };
  ASSERT_TRUE(test::wait_until([&] { return file_has(window_->ship_log_file(pier), "ack 370") && scrolled() < 2000 - 900; }))
      << scrolled();
  auto now = top_line(std::nullopt);
  ASSERT_TRUE(now.ok()) << now.error();
  EXPECT_EQ(*now, *read);
}

TEST_F(Interface, ThemeChosenSurvivesARestart) {
  auto shell_theme = [] { return run("return document.querySelector('.app-shell').dataset.theme;"); };
  EXPECT_EQ(shell_theme(), "dark");
  click_button("Switch to light mode");
  EXPECT_EQ(shell_theme(), "light");
  EXPECT_EQ(run("return getComputedStyle(document.querySelector('.app-shell')).backgroundColor;"),
            "rgb(255, 255, 255)");

  auto restarted = window_->restart();
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  ASSERT_TRUE(test::wait_until([] { return card("Home").ok(); }));
  EXPECT_EQ(shell_theme(), "light");
  EXPECT_EQ(run("return localStorage.getItem('hollin-theme');"), "light");
  click_button("Switch to dark mode");
  EXPECT_EQ(run("return getComputedStyle(document.querySelector('.app-shell')).backgroundColor;"), "rgb(6, 11, 20)");
}

TEST_F(Interface, PageHasItsContentSecurityPolicy) {
  EXPECT_EQ(run("return document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]').content;"),
            "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'");
  // Script and style markup slipped into the page do nothing.
  auto r = window_->run_async(R"JS(
    const done = arguments[arguments.length - 1];
    const refused = [];
    document.addEventListener("securitypolicyviolation", (e) => refused.push(e.violatedDirective));
    const s = document.createElement("script");
    s.textContent = "window.__probe = 1;";
    document.body.append(s);
    const d = document.createElement("div");
    d.setAttribute("style", "color: rgb(1, 2, 3)");
    document.body.append(d);
    setTimeout(() => done({ ran: window.__probe === 1, color: getComputedStyle(d).color, refused }), 200);
  )JS");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["ran"], false);
  EXPECT_NE((*r)["color"], "rgb(1, 2, 3)");
  EXPECT_GE((*r)["refused"].size(), 2u) << r->dump();
}

TEST_F(Interface, EventsOfTheNativeSideReachThePage) {
  run("window.__seen = []; window.__HOLLIN__.listen('memory-op-done', (p) => window.__seen.push(p)); return null;");
  json payload = {{"error", nullptr}, {"op", "pack"}, {"pier_path", window_->pier("zod")}, {"success", true}};
  ASSERT_TRUE(window_->emit("memory-op-done", payload, 2).ok());
  ASSERT_TRUE(test::wait_until([] { return run("return window.__seen.length;") == 2; }));
  EXPECT_EQ(run("return window.__seen;"), json({payload, payload}));
  // Ship-log lines have their own way, which writes the log file first.
  EXPECT_FALSE(window_->emit("ship-log", {{"line", "x"}, {"pier_path", window_->pier("zod")}}).ok());
}

TEST_F(Interface, PageIconAndIconPicturesComeFromTheEmbeddedTable) {
  auto r = window_->run_async(R"JS(
    const done = arguments[arguments.length - 1];
    Promise.all(["/favicon.ico", "/2B50.svg", "/1F680.svg"].map((p) => fetch(p))).then(
      (rs) => done(rs.map((r) => [r.status, r.headers.get("Content-Type")])), (e) => done(String(e)));
  )JS");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, json({{200, "image/x-icon"}, {200, "image/svg+xml"}, {200, "image/svg+xml"}}));
  EXPECT_EQ(run("return document.querySelector('.app-logo').src.startsWith('data:image/svg+xml;base64,');"), true);
  EXPECT_EQ(run("return document.querySelector('.app-logo').naturalWidth > 0;"), true);
}

}  // namespace
}  // namespace hollin::e2e
