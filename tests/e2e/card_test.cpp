// End to end: the ship card in the real window: a running ship's sigil, the icon picker with the
// page's own pictures, the nickname editor, a flood of log lines that changes the log box alone,
// the access-code button, a restart beside another record's run of the same pier and a restart of a
// ship whose pier is gone or whose disk is not mounted, against the real native side.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "journey_steps.h"
#include "platform/fs.h"
#include "support/test_support.h"
#include "window.h"

namespace hollin::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The icon pictures the page ships, in byte order.
const std::vector<std::string> kIcons = {
    "/1F308.svg", "/1F31C.svg", "/1F320.svg", "/1F338.svg", "/1F339.svg", "/1F33B.svg", "/1F3B8.svg", "/1F3B9.svg",
    "/1F3BA.svg", "/1F3E5.svg", "/1F3F9.svg", "/1F411.svg", "/1F414.svg", "/1F416.svg", "/1F41D.svg", "/1F42E.svg",
    "/1F42F.svg", "/1F47B.svg", "/1F492.svg", "/1F497.svg", "/1F4A9.svg", "/1F4AA.svg", "/1F4AE.svg", "/1F525.svg",
    "/1F5FD.svg", "/1F603.svg", "/1F60A.svg", "/1F64F.svg", "/1F680.svg", "/1F681.svg", "/1F929.svg", "/1F941.svg",
    "/1F97D.svg", "/1F984.svg", "/1F98A.svg", "/1F98B.svg", "/1F99D.svg", "/1F9AE.svg", "/1F9ED.svg", "/1FA89.svg",
    "/1FA93.svg", "/23F1.svg",  "/2604.svg",  "/2696.svg",  "/26CF.svg",  "/2708.svg",  "/2B50.svg",
};

const char* kCode = "lidlut-tabwed-pillex-ridrup";

class Card : public WindowTest<Card> {
 public:
  static std::vector<ShipInfo> registry(const AppWindow& w) {
    auto make = [&](const std::string& name, const std::string& pier) {
      ShipInfo s;
      s.name = name;
      s.azimuthName = name;
      s.pierPath = w.pier(pier);
      s.binaryPath = "/nonexistent/urbit";
      return s;
    };
    ShipInfo code = make("~nec", "nec");
    code.accessCode = kCode;
    return {make("~sampel-palnet", "sampel-palnet"), make("~bus", "bus"), code};
  }

 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    // The first ship list is on screen.
    ASSERT_TRUE(test::wait_until([] { return card("~nec").ok(); })) << card("~nec").error();
  }

  // The card's picture: its image's address and whether it has been drawn, or null.
  static json picture(const std::string& name) {
    auto c = card(name);
    if (!c.ok()) return nullptr;
    return run("const img = arguments[0].querySelector('.ship-picture img');"
               "return img ? { src: img.getAttribute('src'), drawn: img.complete && img.naturalWidth > 0 } : null;",
               json::array({c->ref()}));
  }
  // Boots the existing pier, waits for its card `name` to run, then stops it and waits for that.
  static void boot_then_stop(const std::string& pier, const std::string& name) {
    json booted = window_->invoke("boot_existing", {{"pierPath", pier}});
    ASSERT_EQ(booted.value("ok", false), true) << booted.dump();
    ASSERT_OK(steps::wait_card_status(*window_, name, "● Running"));
    json stopped = window_->invoke("stop_ship_main", {{"pierPath", pier}});
    ASSERT_EQ(stopped.value("ok", false), true) << stopped.dump();
    ASSERT_OK(steps::wait_card_status(*window_, name, "○ Stopped"));
  }
  // The record of `pier` in the registry file as the program last wrote it.
  static json record(const std::string& pier) {
    std::string text = test::read_text(window_->data_dir() + "/hollin_ships.json");
    json ships = json::parse(text, nullptr, false);
    if (!ships.is_array()) return nullptr;
    for (const auto& s : ships)
      if (s.value("pierPath", "") == pier) return s;
    return nullptr;
  }
};

TEST_F(Card, RunningShipShowsItsSigil) {
  // A runtime of its own that reports its name and web interface, in the sandbox so that it
  // outlives the program.
  const std::string runtime = window_->pier("runtime/urbit");
  test::install_fake_urbit(runtime,
                           "mkpier\nlock\nout urbit 3.1\n"
                           "out mdns: zod registered on all interfaces\n"
                           "out http: web interface live on http://localhost:8080\n"
                           "wait-stdin\n");
  json booted = window_->invoke("boot_comet", {{"binaryPath", runtime},
                                               {"pierDir", window_->pier("comets")},
                                               {"cometName", "zod"},
                                               {"loomSize", "none"}});
  ASSERT_EQ(booted, json({{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(test::wait_until([] { return card("~zod").ok() && window_->find_text("● Running", *card("~zod")).ok(); }))
      << "the booted ship's card is not running";
  ASSERT_TRUE(test::wait_until([] {
    json p = picture("~zod");
    return p.is_object() && p["drawn"] == true;
  })) << picture("~zod").dump();
  json p = picture("~zod");
  EXPECT_EQ(p["src"].get<std::string>().rfind("data:image/svg+xml;charset=utf-8,%3Csvg", 0), 0u) << p.dump();
  auto c = card("~zod");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(run("return arguments[0].querySelector('.ship-picture img').alt;", json::array({c->ref()})), "~zod sigil");
  EXPECT_TRUE(window_->find_role("button", "Open Landscape →", *c).ok());
  EXPECT_TRUE(window_->find_role("button", "Get Access Code", *c).ok());
}

TEST_F(Card, ChosenIconShowsAndSurvivesARestart) {
  const std::string pier = window_->pier("sampel-palnet");
  // The listing is the page's own pictures.
  json listed = window_->invoke("list_public_svg_icons");
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  EXPECT_EQ(listed["value"], json(kIcons));

  auto c = card("~sampel-palnet");
  ASSERT_TRUE(c.ok()) << c.error();
  click_button("Icon", *c);
  auto dialog = window_->find_role("dialog", "Choose Server Icon");
  ASSERT_TRUE(dialog.ok()) << dialog.error();
  auto tiles = [&] {
    return run("return [...arguments[0].querySelectorAll('.icon-tile')].map((t) => t.title);",
               json::array({dialog->ref()}));
  };
  ASSERT_TRUE(test::wait_until([&] { return tiles().size() == kIcons.size(); })) << tiles().dump();
  EXPECT_EQ(tiles(), json(kIcons));
  // Every tile's picture comes from the page's own table.
  ASSERT_TRUE(test::wait_until([&] {
    return run("return [...arguments[0].querySelectorAll('.icon-tile img')].every((i) => i.complete && i.naturalWidth > 0);",
               json::array({dialog->ref()})) == true;
  }));

  click_button("2B50.svg", *dialog);
  EXPECT_FALSE(window_->find_role("dialog", "Choose Server Icon").ok());
  ASSERT_TRUE(test::wait_until([&] { return picture("~sampel-palnet") == json({{"src", "/2B50.svg"}, {"drawn", true}}); }))
      << picture("~sampel-palnet").dump();
  ASSERT_TRUE(test::wait_until([&] { return record(pier).value("shipIcon", "") == "/2B50.svg"; }))
      << record(pier).dump();

  // Without the page's own note of the choice, the record alone brings it back.
  run("localStorage.removeItem('hollin-ship-icons'); return null;");
  auto restarted = window_->restart();
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  ASSERT_TRUE(test::wait_until([&] { return picture("~sampel-palnet") == json({{"src", "/2B50.svg"}, {"drawn", true}}); }))
      << picture("~sampel-palnet").dump();

  // Back to the sigil.
  click_button("Icon", *card("~sampel-palnet"));
  click_button("Use Urbit Sigil");
  ASSERT_TRUE(test::wait_until([&] { return record(pier).value("shipIcon", "x").empty(); })) << record(pier).dump();
  ASSERT_TRUE(test::wait_until([] {
    json p = picture("~sampel-palnet");
    return p.is_object() && p["src"].get<std::string>().rfind("data:image/svg+xml", 0) == 0;
  })) << picture("~sampel-palnet").dump();
}

TEST_F(Card, NicknameSavedFromTheCardIsInTheRegistry) {
  const std::string pier = window_->pier("bus");
  auto c = card("~bus");
  ASSERT_TRUE(c.ok()) << c.error();
  click_button("Edit nickname", *c);
  auto input = window_->find("input[placeholder='Server nickname']");
  ASSERT_TRUE(input.ok()) << input.error();
  ASSERT_TRUE(window_->type(*input, "Garden").ok());
  click_button("Save", *c);
  ASSERT_TRUE(test::wait_until([&] { return record(pier).value("nickname", "") == "Garden"; })) << record(pier).dump();
  // The frame's refresh brings the new name; the Azimuth name moves to the second line.
  ASSERT_TRUE(test::wait_until([] { return card("Garden").ok(); }));
  auto garden = card("Garden");
  EXPECT_TRUE(window_->find_text("~bus", *garden).ok());
  EXPECT_FALSE(window_->find("input[placeholder='Server nickname']").ok());
}

TEST_F(Card, AFloodOfLinesChangesTheLogBoxAlone) {
  const std::string pier = window_->pier("sampel-palnet");
  auto c = card("~sampel-palnet");
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_OK(steps::open_card_panel(*window_, *c, "Terminal"));
  ASSERT_TRUE(test::wait_until([&] { return window_->find_role("log", "Ship log", *c).ok(); }));
  // Every change to the page's nodes outside the log boxes, as the engine is told of them.
  run(R"JS(
    const inBox = (n) => !!(n.nodeType === 1 ? n : n.parentElement)?.closest(".log-terminal");
    window.__outside = [];
    window.__watch = new MutationObserver((records) => {
      for (const r of records)
        if (!inBox(r.target))
          window.__outside.push(r.type + " under " + ((r.target.nodeType === 1 ? r.target : r.target.parentElement)?.className || "?"));
    });
    window.__watch.observe(document.querySelector(".app-main"),
                           { subtree: true, childList: true, characterData: true, attributes: true });
    return null;
  )JS");
  std::string last;
  for (int batch = 0; batch < 10; ++batch) {
    std::vector<std::string> lines;
    for (int i = 0; i < 50; ++i) lines.push_back("flood " + std::to_string(batch * 50 + i));
    last = lines.back();
    ASSERT_OK(window_->send_ship_log(pier, lines));
  }
  ASSERT_TRUE(test::wait_until([&] {
    return run("const rows = document.querySelectorAll('.log-terminal .log-line');"
               "return rows.length > 0 && rows[rows.length - 1].textContent === arguments[0];",
               json::array({last})) == true;
  }));
  json outside = run("window.__watch.disconnect(); return window.__outside;");
  EXPECT_EQ(outside, json::array()) << outside.dump();
}

TEST_F(Card, AccessCodeButtonCopiesTheCode) {
  auto c = card("~nec");
  ASSERT_TRUE(c.ok()) << c.error();
  click_button("🔑 Access Code", *c);
  EXPECT_TRUE(test::wait_until([&] { return window_->find_role("button", kCode, *c).ok(); }));
  auto pasted = window_->read_clipboard();
  ASSERT_TRUE(pasted.ok()) << pasted.error();
  EXPECT_EQ(*pasted, kCode);
}

// Two records of one pier: its own path, stopped, and a link to it booted as an existing pier,
// running. Restart on the stopped card finds the folder's runtime to be the other record's: it says
// so beside the button and the running ship goes on printing.
TEST_F(Card, RestartOfAPierWhoseLinkRunsLeavesThatShipRunning) {
  const std::string folder = window_->pier("twin");
  const std::string pier = folder + "/mir";
  const std::string links = window_->pier("twin-links");
  const std::string link = links + "/mir-link";
  test::install_fake_urbit(folder + "/urbit");
  test::install_fake_urbit(links + "/urbit");
  // Live until the exit request, printing a numbered line ten times a second all the while (the
  // file that would end the ticks is never made).
  test::install_fake_urbit(pier + "/.run",
                           "mkpier\nlock\nout urbit 3.1\nconn until-exit ok\n"
                           "out http: web interface live on http://localhost:8080\n"
                           "out-rate-until " + folder + "/no-more-ticks 0 10 tick {}\nwait-stdin\n");
  ASSERT_TRUE(fs::create_dir_all(pier + "/.urb").ok());
  ASSERT_EQ(::symlink(pier.c_str(), link.c_str()), 0);

  // The pier's own record, booted once and stopped: no process of its own any more.
  boot_then_stop(pier, "mir");
  if (HasFatalFailure()) return;
  json booted = window_->invoke("boot_existing", {{"pierPath", link}});
  ASSERT_EQ(booted.value("ok", false), true) << booted.dump();
  ASSERT_OK(steps::wait_card_status(*window_, "mir-link", "● Running"));

  auto running = steps::card(*window_, "mir-link");
  ASSERT_TRUE(running.ok()) << running.error();
  ASSERT_OK(steps::open_card_panel(*window_, *running, "Terminal"));
  // The highest tick the running card's log box shows, -1 before the first.
  auto last_tick = [&] {
    long n = -1;
    json lines = steps::card_log_lines(*window_, *running);
    for (const auto& l : lines.is_array() ? lines : json::array()) {
      const std::string text = l.is_string() ? l.get<std::string>() : "";
      if (size_t at = text.find("tick "); at != std::string::npos) n = std::max(n, std::atol(text.c_str() + at + 5));
    }
    return n;
  };
  long seen = -1;
  ASSERT_TRUE(test::wait_until([&] { return (seen = last_tick()) >= 0; }, 20s))
      << steps::card_log_lines(*window_, *running).dump();

  auto twin = steps::card(*window_, "mir");
  ASSERT_TRUE(twin.ok()) << twin.error();
  ASSERT_OK(window_->click_button("Restart", *twin));
  ASSERT_TRUE(test::wait_until([&] { return window_->find_role("alert", "mir is already running", *twin).ok(); }))
      << "no error beside the button; the card says: " << window_->text(*twin).value_or("");
  EXPECT_TRUE(steps::shows(*window_, "○ Stopped", *twin));
  EXPECT_TRUE(window_->find_role("button", "Restart", *twin).ok()) << "the button is back for another try";

  // The running ship is the same run, still printing.
  seen = std::max(seen, last_tick());
  ASSERT_TRUE(test::wait_until([&] { return last_tick() > seen; }, 20s))
      << "no new line after tick " << seen << ": " << steps::card_log_lines(*window_, *running).dump();
  EXPECT_TRUE(steps::shows(*window_, "● Running", *running));
  json ships = window_->invoke("get_running_ships");
  ASSERT_EQ(ships.value("ok", false), true) << ships.dump();
  std::map<std::string, std::string> status;
  for (const auto& s : ships["value"]) {
    const std::string at = s.value("pierPath", "");
    if (at == pier || at == link) status[at] = s.value("status", "");
  }
  EXPECT_EQ(status, (std::map<std::string, std::string>{{pier, "stopped"}, {link, "running"}})) << ships.dump();

  json stopped = window_->invoke("stop_ship_main", {{"pierPath", link}});
  EXPECT_EQ(stopped.value("ok", false), true) << stopped.dump();
  ASSERT_OK(steps::wait_card_status(*window_, "mir-link", "○ Stopped"));
}

// A ship booted from its pier and stopped, whose folder then goes (moved away), or whose disk is not
// mounted (an empty folder is left in its place): Restart says "Pier not found at {}" beside the
// button, the card stays stopped, and no new ship is made in its place. At both window sizes.
TEST_F(Card, RestartOfAShipWhosePierIsGoneMakesNoNewShip) {
  enum class Gone { MovedAway, DiskNotMounted };
  struct Row {
    Gone gone;
    const char* name;
    int width, height;
  };
  for (const Row& row : {Row{Gone::MovedAway, "ryx", 800, 600}, Row{Gone::DiskNotMounted, "nec", 1280, 800}}) {
    SCOPED_TRACE(row.name);
    ASSERT_OK(window_->resize(row.width, row.height));
    const std::string folder = window_->pier(std::string("gone-") + row.name);
    const std::string pier = folder + "/" + row.name;
    test::install_fake_urbit(folder + "/urbit");
    test::install_fake_urbit(pier + "/.run",
                             "mkpier\nlock\nout urbit 3.1\nconn until-exit ok\n"
                             "out http: web interface live on http://localhost:8080\nwait-stdin\n");
    ASSERT_TRUE(fs::create_dir_all(pier + "/.urb").ok());
    json booted = window_->invoke("boot_existing", {{"pierPath", pier}});
    ASSERT_EQ(booted.value("ok", false), true) << booted.dump();
    ASSERT_OK(steps::wait_card_status(*window_, row.name, "● Running"));
    json stopped = window_->invoke("stop_ship_main", {{"pierPath", pier}});
    ASSERT_EQ(stopped.value("ok", false), true) << stopped.dump();
    ASSERT_OK(steps::wait_card_status(*window_, row.name, "○ Stopped"));
    ASSERT_EQ(::rename(pier.c_str(), (folder + "/moved").c_str()), 0);
    if (row.gone == Gone::DiskNotMounted) ASSERT_EQ(::mkdir(pier.c_str(), 0755), 0);

    auto c = steps::card(*window_, row.name);
    ASSERT_TRUE(c.ok()) << c.error();
    ASSERT_OK(window_->click_button("Restart", *c));
    ASSERT_TRUE(test::wait_until([&] { return window_->find_role("alert", "Pier not found at " + pier, *c).ok(); }))
        << "no error beside the button; the card says: " << window_->text(*c).value_or("");
    EXPECT_TRUE(steps::shows(*window_, "○ Stopped", *c));
    EXPECT_TRUE(window_->find_role("button", "Restart", *c).ok()) << "the button is back for another try";
    struct stat st{};
    if (row.gone == Gone::MovedAway) {
      EXPECT_NE(::lstat(pier.c_str(), &st), 0) << "something was made at the old path";
    } else {
      EXPECT_TRUE(std::filesystem::is_empty(pier)) << "something was made in the mount point";
    }
    json ships = window_->invoke("get_running_ships");
    ASSERT_EQ(ships.value("ok", false), true) << ships.dump();
    for (const auto& s : ships["value"])
      if (s.value("pierPath", "") == pier) EXPECT_EQ(s.value("status", ""), "stopped") << ships.dump();
  }
  ASSERT_OK(window_->resize(800, 600));
}

// A ship whose disk is not mounted (an empty folder left in its place) keeps the size last
// measured: the card's Refresh and the refresh of every pier measure no folder without `.urb`, and
// the card never reads "Pier size 0 B". At both window sizes.
TEST_F(Card, ACardWhoseDiskIsNotMountedKeepsItsLastSize) {
  const std::string folder = window_->pier("unmounted");
  const std::string pier = folder + "/wes";
  test::install_fake_urbit(folder + "/urbit");
  test::install_fake_urbit(pier + "/.run",
                           "mkpier\nlock\nout urbit 3.1\nconn until-exit ok\n"
                           "out http: web interface live on http://localhost:8080\nwait-stdin\n");
  test::write_text(pier + "/.urb/log/events", std::string(30000, 'e'));
  boot_then_stop(pier, "wes");
  auto c = steps::card(*window_, "wes");
  ASSERT_TRUE(c.ok()) << c.error();
  auto size_text = [&] {
    auto t = window_->run("return arguments[0].querySelector('.ship-size span').textContent;", json::array({c->ref()}));
    return t.ok() && t->is_string() ? t->get<std::string>() : std::string();
  };
  const json measured = record(pier).value("pierSizeBytes", json());
  ASSERT_TRUE(measured.is_number()) << record(pier).dump();
  ASSERT_TRUE(test::wait_until([&] { return size_text() != "Pier size --" && !size_text().empty(); }));
  const std::string shown = size_text();
  EXPECT_NE(shown, "Pier size 0 B");

  ASSERT_EQ(::rename(pier.c_str(), (folder + "/moved").c_str()), 0);
  ASSERT_EQ(::mkdir(pier.c_str(), 0755), 0);
  for (auto [width, height] : {std::pair{800, 600}, std::pair{1280, 800}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    ASSERT_OK(window_->resize(width, height));
    ASSERT_OK(window_->click_button("Refresh", *c));
    ASSERT_TRUE(test::wait_until([&] { return window_->find_role("button", "Refresh", *c).ok(); }))
        << "the refresh never ended";
    json all = window_->invoke("refresh_all_ship_sizes");
    ASSERT_EQ(all.value("ok", false), true) << all.dump();
    EXPECT_EQ(size_text(), shown);
  }
  ASSERT_OK(window_->resize(800, 600));
  EXPECT_EQ(record(pier).value("pierSizeBytes", json()), measured) << "the registry keeps the last size";
  EXPECT_TRUE(std::filesystem::is_empty(pier)) << "something was made in the mount point";
}

}  // namespace
}  // namespace hollin::e2e
