// A person's journey while a ship pours out output: they move between the views as at least
// 100,000 lines come, and the window keeps answering; afterwards the log file has every line and
// the ship's log box its newest ones. And a runtime that prints as fast as the pipe takes it while the page is
// too busy to take anything: what waits for the page stays within what the page would keep.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "journey_more.h"
#include "journey_steps.h"
#include "platform/fs.h"
#include "support/test_support.h"
#include "window.h"

namespace hollin::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The flood goes on until the person has made this many round trips while it ran, and at least
// this many lines have come, however long that takes on the machine.
constexpr size_t kTrips = 6;
constexpr int kLines = 100000;
constexpr int kPerSecond = 10000;  // a steady pace, so the flood lasts while the person works
constexpr int kBoxLines = 301;  // the newest 300 the buffer kept, and the one added after them

// Made by the test when the flood may end.
std::string enough_file(const AppWindow& w) { return w.pier("flood-enough"); }

std::string flood_script(const AppWindow& w) {
  return "mkpier\nlock\nout urbit 3.1\nout http: web interface live on http://localhost:8080\n"
         "stdin-until go\nout-rate-until " +
         enough_file(w) + " 1 " + std::to_string(kPerSecond) + " flood line {}\nwait-stdin\n";
}

// Whether the log file's last line is flood line n.
bool log_ends_with(const std::string& log_file, int n) {
  const std::string last = "] flood line " + std::to_string(n) + "\n";
  std::string text = test::read_text(log_file);
  return text.size() >= last.size() && text.compare(text.size() - last.size(), last.size(), last) == 0;
}

// The numbers of the flood lines in the log file, in file order.
std::vector<int> flood_numbers(const std::string& log) {
  std::vector<int> out;
  std::istringstream in(log);
  std::string line;
  const std::string mark = "] flood line ";
  while (std::getline(in, line)) {
    auto at = line.find(mark);
    if (at != std::string::npos) out.push_back(std::stoi(line.substr(at + mark.size())));
  }
  return out;
}

class Flood : public WindowTest<Flood> {
 public:
  static std::vector<ShipInfo> registry(const AppWindow& w) {
    return {journey::ship_with_runtime(w, "nec", flood_script(w))};
  }

 protected:
  // Opens the log box of the ship's card.
  static void open_terminal() {
    auto c = card("~nec");
    ASSERT_TRUE(c.ok()) << c.error();
    click_button("Terminal ▼", *c);
  }
  static json box_lines() {
    auto c = card("~nec");
    if (!c.ok()) return nullptr;
    return steps::log_box_lines(*window_, *c);
  }
};

TEST_F(Flood, WindowAnswersDuringAFloodAndNoLineIsLost) {
  const std::string pier = window_->pier("nec");
  const std::string log_file = window_->ship_log_file(pier);
  ASSERT_OK(steps::wait_card_status(*window_, "~nec", "○ Stopped", 10s));
  ASSERT_TRUE(journey::restart_from_card(*window_, "~nec").ok());
  ASSERT_OK(steps::wait_card_status(*window_, "~nec", "● Running"));
  ASSERT_NO_FATAL_FAILURE(open_terminal());

  json go = window_->invoke("send_dojo", {{"pierPath", pier}, {"command", "go"}});
  ASSERT_EQ(go.value("ok", false), true) << go.dump();
  // Whether the flood has brought at least kLines lines to the log file.
  auto enough_lines = [&] {
    std::string text = test::read_text(log_file);
    size_t at = text.rfind("] flood line ");
    return at != std::string::npos && std::atol(text.c_str() + at + 13) >= kLines;
  };

  ASSERT_TRUE(test::wait_until([&] { return test::read_text(log_file).find("] flood line ") != std::string::npos; }, 60s))
      << "the flood did not begin";

  // Round the views while the lines come, timing every command's round trip from the page.
  const std::vector<std::string> views = {"Scheduler", "Server Information", "Servers"};
  std::vector<double> trips_ms;
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  for (size_t round = 0; trips_ms.size() < kTrips || !enough_lines(); ++round) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the flood never brought its lines to the log file";
    const std::string& view = views[round % views.size()];
    auto moved = steps::open_view(*window_, view);
    ASSERT_TRUE(moved.ok()) << moved.error();
    // The box draws the lines whenever it is on screen.
    if (view == "Servers") {
      ASSERT_NO_FATAL_FAILURE(open_terminal());
    }
    auto start = std::chrono::steady_clock::now();
    json ships = window_->invoke("get_running_ships");
    trips_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    ASSERT_EQ(ships.value("ok", false), true) << ships.dump();
  }
  test::write_text(enough_file(*window_), "");
  EXPECT_LT(*std::max_element(trips_ms.begin(), trips_ms.end()), 1000.0)
      << "slowest of " << trips_ms.size() << " round trips";

  // The runtime says which line was its last; every line is in the log file once, in order.
  const std::string printed_file = pier + "/.run.printed";
  ASSERT_TRUE(test::wait_until([&] { return !test::read_text(printed_file).empty(); }, 60s));
  const int lines = std::stoi(test::read_text(printed_file));
  ASSERT_GE(lines, kLines);
  ASSERT_TRUE(test::wait_until([&] { return log_ends_with(log_file, lines); }, 60s));
  std::vector<int> numbers = flood_numbers(test::read_text(log_file));
  ASSERT_EQ(numbers.size(), static_cast<size_t>(lines));
  for (int i = 0; i < lines; ++i) ASSERT_EQ(numbers[static_cast<size_t>(i)], i + 1) << "line " << i + 1;

  // The log box, opened again in the Servers view, holds the newest lines.
  ASSERT_TRUE(steps::open_view(*window_, "Scheduler").ok());
  ASSERT_TRUE(steps::open_view(*window_, "Servers").ok());
  ASSERT_NO_FATAL_FAILURE(open_terminal());
  json expected = json::array();
  for (int i = lines - kBoxLines + 1; i <= lines; ++i) expected.push_back("flood line " + std::to_string(i));
  ASSERT_TRUE(test::wait_until([&] { return box_lines() == expected; })) << box_lines().dump();
}

class Pour : public WindowTest<Pour> {
 public:
  // The runtime prints flat out from "go" until the test has seen what it looks at.
  static std::string enough_file(const AppWindow& w) { return w.pier("pour-enough"); }
  static std::vector<ShipInfo> registry(const AppWindow& w) {
    return {journey::ship_with_runtime(w, "bud",
                                       "mkpier\nlock\nout urbit 3.1\nout http: web interface live on "
                                       "http://localhost:8080\nstdin-until go\nout-until " +
                                           enough_file(w) + " pour {}\nwait-stdin\n")};
  }
};

TEST_F(Pour, WhatWaitsForABusyPageStaysBoundedAndTheFileGetsEveryLine) {
  const std::string pier = window_->pier("bud");
  ASSERT_OK(steps::wait_card_status(*window_, "~bud", "○ Stopped", 10s));
  ASSERT_TRUE(journey::restart_from_card(*window_, "~bud").ok());
  ASSERT_OK(steps::wait_card_status(*window_, "~bud", "● Running"));
  auto c = card("~bud");
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_NO_FATAL_FAILURE(click_button("Terminal ▼", *c));

  json go = window_->invoke("send_dojo", {{"pierPath", pier}, {"command", "go"}});
  ASSERT_EQ(go.value("ok", false), true) << go.dump();
  // The page takes nothing for a while, twice, as a page too slow for the flood would; and the
  // page asks for things meanwhile, each answer sending what waits before it.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(run("const t = Date.now(); while (Date.now() - t < 2000) {} return true;"), true);
    for (int k = 0; k < 5; ++k) ASSERT_EQ(window_->invoke("get_running_ships").value("ok", false), true);
  }
  json waiting = window_->invoke("plugin:automation|events_waiting");
  ASSERT_EQ(waiting.value("ok", false), true) << waiting.dump();
  EXPECT_GT(waiting["value"]["dropped"].get<uint64_t>(), 0u) << "the runtime never outran the page";
  EXPECT_LE(waiting["value"]["most"].get<uint64_t>(), 301u + 16u)
      << "lines the page would drop waited for it all the same";
  // What an answer sends first is what waited when it came, not the lines that keep coming.
  EXPECT_LE(waiting["value"]["mostFlushed"].get<uint64_t>(), 2u);
  test::write_text(enough_file(*window_), "");

  const std::string printed_file = pier + "/.run.printed";
  ASSERT_TRUE(test::wait_until([&] { return !test::read_text(printed_file).empty(); }, 60s));
  const uint64_t printed = std::stoull(test::read_text(printed_file));
  ASSERT_GT(printed, 0u);
  // Every line is in the log file once, in order.
  const std::string last = "] pour " + std::to_string(printed - 1) + "\n";
  const std::string log_file = window_->ship_log_file(pier);
  ASSERT_TRUE(test::wait_until([&] {
    std::string text = test::read_text(log_file);
    return text.size() >= last.size() && text.compare(text.size() - last.size(), last.size(), last) == 0;
  }, 60s));
  std::ifstream in(log_file);
  uint64_t next = 0;
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("] pour ");
    if (at == std::string::npos) continue;
    ASSERT_EQ(std::stoull(line.substr(at + 7)), next) << "line " << next;
    ++next;
  }
  EXPECT_EQ(next, printed);
  // The box ends with the newest line.
  ASSERT_TRUE(test::wait_until([&] {
    auto rows = window_->run("return [...document.querySelectorAll('.log-terminal .log-line')].map((e) => e.textContent);");
    return rows.ok() && rows->is_array() && !rows->empty() && rows->back() == "pour " + std::to_string(printed - 1);
  }));
}

// The program ends while a runtime prints as fast as the pipe takes it: by a close of its window,
// by SIGTERM and by SIGINT. Every line a reader had taken from the pipe is in the log file first;
// what the file lacks of what the runtime wrote is only what the pipe (one page) and the reader's
// own buffer still held.
class EndDuringAFlood : public WindowTest<EndDuringAFlood> {
 public:
  static std::vector<ShipInfo> registry(const AppWindow&) { return {}; }
};

TEST_F(EndDuringAFlood, TheEndWritesEveryLineTheReadersHeld) {
  enum class End { Close, Term, Int };
  const std::pair<End, const char*> ends[] = {{End::Close, "close"}, {End::Term, "term"}, {End::Int, "int"}};
  // Long lines, so that the lines a reader holds for its file (up to 64 KiB) are many more than
  // the pipe and the reader's buffer hold.
  const std::string padding(1000, 'x');
  constexpr size_t kNotYetRead = (4096 + 8192) / 1000 + 2;
  for (const auto& [end, name] : ends) {
    SCOPED_TRACE(name);
    if (window_->program() == 0) ASSERT_TRUE(window_->open().ok());
    const pid_t program = window_->program();
    ASSERT_GT(program, 0);
    const Fd program_end(static_cast<int>(::syscall(SYS_pidfd_open, program, 0)));
    const std::string runtime = window_->pier(std::string("runtime-") + name + "/urbit");
    test::install_fake_urbit(runtime, "mkpier\nlock\nout urbit 3.1\nout-counted flood line {} " + padding + "\n");
    json booted = window_->invoke("boot_comet", {{"binaryPath", runtime},
                                                 {"pierDir", window_->pier("comets")},
                                                 {"cometName", name},
                                                 {"loomSize", "none"}});
    ASSERT_EQ(booted, json({{"ok", true}, {"value", nullptr}}));
    const std::string log_file = window_->ship_log_file(window_->pier(std::string("comets/") + name));
    ASSERT_TRUE(test::wait_until([&] { return flood_numbers(test::read_text(log_file)).size() > 1000; }, 60s))
        << "the flood did not begin";

    switch (end) {
      case End::Close: ASSERT_TRUE(window_->close().ok()); break;
      case End::Term:
      case End::Int: {
        ASSERT_EQ(::kill(program, end == End::Term ? SIGTERM : SIGINT), 0);
        pollfd p{program_end.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 60000), 1) << "the program did not end";
        (void)window_->close();  // the driver's session
        break;
      }
    }
    const std::string printed_file = runtime + ".printed";
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(printed_file); }, 60s)) << "the runtime still prints";
    const size_t printed = std::stoul(test::read_text(printed_file));
    const std::vector<int> numbers = flood_numbers(test::read_text(log_file));
    for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], static_cast<int>(i)) << "line " << i;
    EXPECT_GE(numbers.size() + kNotYetRead, printed)
        << "the file has " << numbers.size() << " of the " << printed << " lines the runtime wrote";
  }
}

}  // namespace
}  // namespace hollin::e2e
