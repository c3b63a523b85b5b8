// End to end: the Servers view with as many ships as the registry holds (2,000). The page fetches the whole list every 10 s and after
// each ship event; refreshes that bring the same list, or one renamed ship, leave the page's memory
// where it was once the list was shown, instead of drawing every card again each time.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "window.h"

namespace hollin::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kShips = static_cast<int>(kMaxShips);
constexpr int kRounds = 30;
const char* const kNames[] = {"zod", "nec", "bud", "wes", "sev", "per", "sut", "let", "ful", "pen",
                              "syt", "dur", "wep", "ser", "wyl", "sun", "ryp", "syx", "dyr", "nup"};

// Parent and name of every process.
std::map<pid_t, std::pair<pid_t, std::string>> processes() {
  std::map<pid_t, std::pair<pid_t, std::string>> all;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return all;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > s.size()) continue;
    std::istringstream rest(s.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    all[pid] = {ppid, s.substr(open + 1, close - open - 1)};
  }
  ::closedir(d);
  return all;
}

// The page's process: the engine's web process under this test.
pid_t web_process() {
  auto all = processes();
  for (const auto& [pid, pn] : all) {
    if (pn.second.rfind("WebKitWebProc", 0) != 0) continue;
    for (pid_t p = pn.first; p > 1;) {
      if (p == ::getpid()) return pid;
      auto it = all.find(p);
      if (it == all.end()) break;
      p = it->second.first;
    }
  }
  return -1;
}

// The anonymous memory of a process in MiB (its heaps: what the page has made), -1 when unreadable.
double anonymous_mib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  while (f >> key) {
    if (key == "Anonymous:") {
      double kib = 0;
      f >> kib;
      return kib / 1024;
    }
    std::string rest;
    std::getline(f, rest);
  }
  return -1;
}

class ManyShips : public WindowTest<ManyShips> {
 public:
  // Stopped ships whose folders are not there, so the program's start measures no pier.
  static std::vector<ShipInfo> registry(const AppWindow& w) {
    std::vector<ShipInfo> ships;
    for (int i = 0; i < kShips; ++i) {
      ShipInfo s;
      s.name = "ship" + std::to_string(i);
      s.azimuthName = std::string("~") + kNames[i % 20];
      s.pierPath = w.pier(s.name);
      s.binaryPath = "/nonexistent/urbit";
      ships.push_back(std::move(s));
    }
    return ships;
  }

 protected:
  static bool card_named(const std::string& name) {
    auto r = window_->run("return [...document.querySelectorAll('article h3')].some((h) => h.textContent === arguments[0]);",
                          json::array({name}));
    return r.ok() && *r == true;
  }
};

TEST_F(ManyShips, RefreshesOfTheListLeaveThePageMemoryWhereItWas) {
  // Every card is there with its sigil.
  ASSERT_TRUE(test::wait_until(
      [] {
        auto r = window_->run("return document.querySelectorAll('article .ship-picture img').length;");
        return r.ok() && *r == kShips;
      },
      90s));
  pid_t web = web_process();
  ASSERT_GT(web, 0);
  // Two frames later the list has been laid out and painted.
  ASSERT_TRUE(window_->run_async("const done = arguments[arguments.length - 1];"
                                 "requestAnimationFrame(() => requestAnimationFrame(() => done(null)));")
                  .ok());
  const double shown = anonymous_mib(web);
  ASSERT_GT(shown, 0);
  std::vector<double> after{shown};  // the memory after each round
  for (int i = 0; i < kRounds; ++i) {
    // One refresh that brings the same list, and one that brings a renamed ship.
    ASSERT_TRUE(window_->emit("ship-ready", json::object()).ok());
    const std::string nickname = "renamed " + std::to_string(i);
    json r = window_->invoke("set_server_nickname", {{"pierPath", window_->pier("ship" + std::to_string(i))},
                                                     {"nickname", nickname}});
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
    ASSERT_TRUE(test::wait_until([&] { return card_named(nickname); }, 30s)) << nickname;
    after.push_back(anonymous_mib(web));
  }
  // What a refresh leaves grows the memory until the collector takes it back, which it does at a
  // time that the machine's load decides: the figure is the growth of a typical round, which is
  // what a refresh leaves whenever the collector comes. Drawing every card again each time left
  // about 8 % of the page's memory a round; a refresh that draws only the renamed card, under 2 %.
  std::vector<double> growth;
  for (size_t i = 1; i < after.size(); ++i) growth.push_back(after[i] - after[i - 1]);
  std::sort(growth.begin(), growth.end());
  const double typical = growth[growth.size() / 2];
  EXPECT_LT(typical, shown / 25) << "shown " << shown << " MiB, a round typically adds " << typical
                                 << " MiB, at most " << *std::max_element(after.begin(), after.end()) << " MiB";
  EXPECT_TRUE(card_named("renamed 0"));
}

}  // namespace
}  // namespace hollin::e2e
