// End to end: the window at the sizes people give it, from its own 800 x 600 to a wide screen and
// down to a narrow 420 px, with fourteen ships running, booting and stopped (one with a long
// folder name, one with a long nickname) and some of their panels open: every button of a card
// lies inside the card and is what a click there reaches, no control lies under a scrollbar,
// nothing scrolls sideways, the header stays small, the drop-downs open inside the window and the
// emoji draw as pictures.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "journey_more.h"
#include "journey_steps.h"
#include "support/test_support.h"
#include "window.h"

namespace hollin::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kLongFolder = "a-folder-name-much-longer-than-any-card-is-wide-" + std::string(40, 'x');
// 40 characters.
const std::string kLongNickname = "The ship with the forty-character name!!";

std::string live_script() {
  return "mkpier\nlock\nout urbit 3.1\nout http: web interface live on http://localhost:8080\nwait-stdin\n";
}
// Never reports its web interface: the ship stays booting.
std::string booting_script() { return "mkpier\nlock\nout urbit 3.1\nwait-stdin\n"; }

// Every button of every card: whether its box lies inside its card's box, and whether the point at
// its centre is the button itself, each once the button has been scrolled into view.
const char* kCardButtons = R"JS(
  const out = [];
  for (const card of document.querySelectorAll("article")) {
    for (const b of card.querySelectorAll("button")) {
      b.scrollIntoView({ block: "center", inline: "nearest" });
      const c = card.getBoundingClientRect();
      const r = b.getBoundingClientRect();
      const inside = r.left >= c.left - 0.5 && r.right <= c.right + 0.5 && r.top >= c.top - 0.5 && r.bottom <= c.bottom + 0.5;
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      const reached = hit === b || b.contains(hit);
      if (!inside || !reached)
        out.push(card.getAttribute("aria-label") + " / " + b.textContent.trim() + (inside ? " is covered" : " lies outside the card"));
    }
  }
  document.querySelector(".app-main").scrollTop = 0;
  return { cards: document.querySelectorAll("article").length, faults: out };
)JS";

// What scrolls sideways or cuts content off at the sides: the page and the frame's parts, and any
// box that scrolls, but the schedule table's, which is meant to scroll inside its box.
const char* kSidewaysScroll = R"JS(
  const frame = [document.documentElement, document.body, ...document.querySelectorAll(".app-shell, .app-header, .app-main")];
  const scrolling = [...document.querySelectorAll(".app-shell *")].filter((e) =>
    ["auto", "scroll"].includes(getComputedStyle(e).overflowX) && !e.classList.contains("sched-table-box"));
  return [...new Set([...frame, ...scrolling])]
    .filter((e) => e.scrollWidth > e.clientWidth)
    .map((e) => e.tagName + "." + e.className + " " + e.scrollWidth + ">" + e.clientWidth);
)JS";

// Every control that lies under a scrollbar, once scrolled into view. A scrollbar that takes room
// of its own ends a box's inside (clientWidth, clientHeight), which a control must not reach past;
// the window's overlay scrollbars lie over the inside instead, and a point of a control that hits
// a box around it rather than the control is that box's scrollbar. Each control is tried at the
// middle of its right edge and of its bottom edge.
const char* kUnderScrollbars = R"JS(
  const scrolls = (e) => [getComputedStyle(e).overflowX, getComputedStyle(e).overflowY].some((o) => o === "auto" || o === "scroll");
  const out = [];
  const controls = document.querySelectorAll(
    ".app-shell :is(button, input, select, textarea, a[href], [tabindex]:not([tabindex='-1']))");
  for (const c of controls) {
    if (c.getClientRects().length === 0) continue;
    c.scrollIntoView({ block: "nearest", inline: "nearest" });
    const r = c.getBoundingClientRect();
    const name = (c.getAttribute("aria-label") || c.textContent || c.value || c.tagName).trim().slice(0, 40);
    const card = c.closest("article")?.getAttribute("aria-label");
    const fault = (what, box) => out.push((card ? card + " / " : "") + name + " lies under the " + what + " of " +
                                          box.tagName + "." + box.className);
    for (let box = c.parentElement; box; box = box.parentElement) {
      if (!scrolls(box)) continue;
      const b = box.getBoundingClientRect();
      if (r.right > b.left + box.clientLeft + box.clientWidth + 0.5) fault("scrollbar", box);
      if (r.bottom > b.top + box.clientTop + box.clientHeight + 0.5) fault("sideways scrollbar", box);
      const onRight = document.elementFromPoint(r.right - 1, r.top + r.height / 2);
      const onBottom = document.elementFromPoint(r.left + r.width / 2, r.bottom - 1);
      if (onRight === box) fault("overlay scrollbar", box);
      else if (onBottom === box) fault("overlay sideways scrollbar", box);
    }
  }
  document.querySelector(".app-main").scrollTop = 0;
  return out;
)JS";

class WindowLayout : public WindowTest<WindowLayout> {
 public:
  static std::vector<ShipInfo> registry(const AppWindow& w) {
    std::vector<ShipInfo> ships;
    auto stopped = [&](const std::string& folder) {
      ShipInfo s;
      s.name = folder;
      s.azimuthName = "~" + folder;
      s.pierPath = w.pier(folder);
      s.binaryPath = "/nonexistent/urbit";
      s.pierSizeBytes = 1234567890;
      s.loomSize = "33";
      return s;
    };
    for (const char* f : {"zod", "bus", "wes", "sev", "per", "sut", "let", "ful"}) ships.push_back(stopped(f));
    ships.push_back(stopped(kLongFolder));
    for (const char* f : {"nec", "pen", "syt", "dur"}) ships.push_back(journey::ship_with_runtime(w, f, live_script()));
    ships[9].nickname = kLongNickname;
    ships.push_back(journey::ship_with_runtime(w, "wep", booting_script()));
    return ships;
  }

 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    AppWindow& w = *window_;
    ASSERT_OK(steps::wait_for("the fourteen cards", [&] { return w.find_all("article").ok() && w.find_all("article")->size() == 14; }));
    // The ships with a runtime of their own come up again.
    for (const char* f : {"nec", "pen", "syt", "dur", "wep"}) {
      json r = w.invoke("restart_ship", {{"pierPath", w.pier(f)}, {"loomSize", "none"}});
      ASSERT_EQ(r.value("ok", false), true) << r.dump();
    }
    // The frame fetches the list again on this event, so the booting ship shows without waiting
    // for the next periodic refresh.
    ASSERT_OK(w.emit("ship-icon-updated", {{"pier_path", w.pier("wep")}}));
    ASSERT_OK(steps::wait_card_status(w, kLongNickname, "● Running"));
    for (const char* n : {"~pen", "~syt", "~dur"}) ASSERT_OK(steps::wait_card_status(w, n, "● Running"));
    ASSERT_OK(steps::wait_card_status(w, "~wep", "⏳ Booting"));
    // Some panels open: a log, the maintenance panel and the schedule editor.
    auto open_panel = [&](const std::string& name, const std::string& panel) -> Status {
      auto c = steps::card(w, name);
      if (!c.ok()) return std::move(c).take_error();
      return steps::open_card_panel(w, *c, panel);
    };
    ASSERT_OK(open_panel("~pen", "Terminal"));
    ASSERT_OK(open_panel("~zod", "Memory Ops"));
    ASSERT_OK(open_panel("~bus", "Maintenance Scheduler"));
    ASSERT_OK(steps::wait_for("the schedule editor to load", [&] { return !steps::shows(w, "Loading schedules..."); }));
  }

  // The faults of the cards' buttons at the window's present size.
  static json card_faults() {
    json r = run(kCardButtons);
    EXPECT_EQ(r["cards"], 14);
    return r["faults"];
  }
};

struct Size {
  int width;
  int height;
};
void PrintTo(const Size& s, std::ostream* os) { *os << s.width << "x" << s.height; }
const Size kSizes[] = {{800, 600}, {1024, 700}, {1280, 800}, {1600, 1000}, {1900, 1040}, {560, 600}, {420, 600}};

class LayoutAtSize : public WindowLayout, public ::testing::WithParamInterface<Size> {};

TEST_P(LayoutAtSize, CardsHoldTheirButtonsAndNothingScrollsSideways) {
  const Size size = GetParam();
  ASSERT_OK(window_->resize(size.width, size.height));
  EXPECT_EQ(card_faults(), json::array()) << size.width << "x" << size.height;
  EXPECT_EQ(run(kSidewaysScroll), json::array()) << size.width << "x" << size.height;
  EXPECT_EQ(run(kUnderScrollbars), json::array()) << size.width << "x" << size.height;
}

INSTANTIATE_TEST_SUITE_P(Sizes, LayoutAtSize, ::testing::ValuesIn(kSizes), [](const auto& info) {
  return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
});

TEST_F(WindowLayout, CardsHoldTheirButtonsWhileTheWindowWidensFrom800) {
  ASSERT_OK(window_->resize(800, 600));
  for (const Size& size : {Size{800, 600}, Size{1024, 700}, Size{1280, 800}, Size{1600, 1000}, Size{1900, 1040}}) {
    ASSERT_OK(window_->resize(size.width, size.height));
    EXPECT_EQ(card_faults(), json::array()) << "widened to " << size.width << "x" << size.height;
  }
}

TEST_F(WindowLayout, HeaderKeepsToItsLinesInTheWindowsOwnSize) {
  ASSERT_OK(window_->resize(800, 600));
  json header = run(R"JS(
    const h = document.querySelector(".app-header").getBoundingClientRect();
    const tops = [...document.querySelectorAll(".view-button")].map((b) => Math.round(b.getBoundingClientRect().top));
    return { height: h.height, tops };
  )JS");
  EXPECT_LE(header["height"].get<double>(), 110) << header.dump();
  ASSERT_EQ(header["tops"].size(), 3u);
  EXPECT_EQ(header["tops"][0], header["tops"][1]) << header.dump();
  EXPECT_EQ(header["tops"][1], header["tops"][2]) << header.dump();
}

TEST_F(WindowLayout, DropDownsOpenInsideTheWindowWithWholeNames) {
  ASSERT_OK(window_->resize(800, 600));
  // The box of the open list, and for each entry whether its whole text shows.
  const char* kOpenList = R"JS(
    const list = document.querySelector("[role=listbox]");
    if (!list) return null;
    const r = list.getBoundingClientRect();
    return { box: [r.left, r.top, r.right, r.bottom], window: [innerWidth, innerHeight],
             cut: [...list.querySelectorAll("[role=option]")].filter((o) => o.scrollWidth > o.clientWidth).map((o) => o.textContent) };
  )JS";
  struct Case {
    const char* view;
    std::string chosen;  // what the closed drop-down shows in full as its hint once chosen
  };
  for (const Case& c : {Case{"Server Information", kLongNickname},
                        Case{"Scheduler", kLongFolder + " - " + window_->pier(kLongFolder)}}) {
    ASSERT_OK(steps::open_view(*window_, c.view));
    auto toggle = window_->find(".drop-down-button");
    ASSERT_TRUE(toggle.ok()) << toggle.error();
    ASSERT_OK(window_->click(*toggle));
    json open;
    ASSERT_OK(steps::wait_for("the list of " + std::string(c.view), [&] {
      open = run(kOpenList);
      return open.is_object();
    }));
    EXPECT_GE(open["box"][0].get<double>(), 0) << c.view << open.dump();
    EXPECT_GE(open["box"][1].get<double>(), 0) << c.view << open.dump();
    EXPECT_LE(open["box"][2].get<double>(), 800) << c.view << open.dump();
    EXPECT_LE(open["box"][3].get<double>(), 600) << c.view << open.dump();
    EXPECT_EQ(open["cut"], json::array()) << c.view;
    // The long entry chosen: the closed drop-down keeps to the window and holds the whole name as
    // its hint.
    auto entry = window_->run("return [...document.querySelectorAll('[role=option]')].find((o) => o.textContent.startsWith(arguments[0])) ?? null;",
                              json::array({c.chosen.substr(0, 30)}));
    ASSERT_TRUE(entry.ok() && Element::from(*entry)) << c.view;
    ASSERT_OK(window_->click(*Element::from(*entry)));
    json closed = run("const b = document.querySelector('.drop-down-button'); const r = b.getBoundingClientRect();"
                      "return { right: r.right, hint: b.title, open: !!document.querySelector('[role=listbox]') };");
    EXPECT_EQ(closed["open"], false) << c.view;
    EXPECT_LE(closed["right"].get<double>(), 800) << c.view;
    EXPECT_EQ(closed["hint"], c.chosen) << c.view;
    EXPECT_EQ(run(kSidewaysScroll), json::array()) << c.view;
  }
}

TEST_F(WindowLayout, EmojiDrawAsPictures) {
  // Each drawn in the page's own font on a canvas: a picture has colours, a missing glyph's box
  // has none.
  json drawn = run(R"JS(
    const font = getComputedStyle(document.body).fontFamily;
    return ["☀️", "🌙", "🔑", "🚀", "📂", "🖥️"].map((e) => {
      const canvas = document.createElement("canvas");
      canvas.width = canvas.height = 64;
      const g = canvas.getContext("2d");
      g.fillStyle = "#000";
      g.font = "48px " + font;
      g.textBaseline = "top";
      g.fillText(e, 4, 4);
      const px = g.getImageData(0, 0, 64, 64).data;
      let coloured = 0;
      for (let i = 0; i < px.length; i += 4)
        if (px[i + 3] > 0 && Math.max(px[i], px[i + 1], px[i + 2]) - Math.min(px[i], px[i + 1], px[i + 2]) > 60) coloured++;
      return [e, coloured > 20];
    });
  )JS");
  for (const auto& e : drawn) EXPECT_TRUE(e[1].get<bool>()) << e[0].get<std::string>() << " draws as a box";
}

}  // namespace
}  // namespace hollin::e2e
