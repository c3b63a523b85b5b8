// The window against the engine's own small browser and against itself idle, in the same run, rounds
// taken in turn (ours, the reference, ours, ...):
//  - start: the program as a person starts it against MiniBrowser opening a local page of the
//    same background, both without GPU compositing (as the window runs): the time from the spawn
//    until the window shows the page (for us also the ship list), seen from outside through the X
//    server's damage reports and the window's pixels; how often the window is drawn in the 5 s
//    after, and in the 5 s after it was taken off the screen and shown again, also against
//    MiniBrowser showing a page whose list scrolls as ours does (the engine's overlay scrollbar
//    fades in and out by itself); then the total PSS of the program and every process under it;
//  - flood: the card's Restart starts a fake runtime that prints 10,000 numbered lines a second for
//    10 s into the open log box of its card, through the runtime's own pipe, against the engine's
//    floor (MiniBrowser with the same compositing setting, its page taking the same lines each
//    frame into a box of the newest 301 that has only the rows in view in the page) and against the
//    same window idle just before: the gaps between the window's draws seen from outside (X Damage,
//    on a thread of its own), draws per second, the area the draws covered, CPU time of the UI
//    process and of the web process, and the UI process's a line against what `cat` spends copying
//    the same lines, printed at the same pace, into a file (by thread, as a diagnostic); every line
//    checked in the ship log file and the newest in the box; the page's own frame gaps only as a
//    diagnostic, timed in a second flood (the script that times them costs the page enough to
//    spoil the figures);
//  - ten: ten ships with their boxes open each print 1,000 lines a second, against the same window
//    with the first one printing 10,000: the area repainted, what of it lay outside the boxes and
//    the share of damage reports larger than a box, also with the list scrolled during the flood;
//  - pour: the runtime prints as fast as the pipe takes it for 30 s: the UI process's resident
//    memory (peak, and 10 s after) against its own just before, the window's worst gap between
//    draws against the floor's, every line in the file.
//  - busy: the program sends 1,000,000 download-progress events from a thread of its own while the
//    page's script is busy for 30 s and takes nothing: the UI process's resident memory (peak, and
//    10 s after the page is free again) against its own just before, and the most events that
//    waited at once.
// Everything runs under an X server of its own when DISPLAY is unset, with private data folders.
//
//   bench_window [--rounds N] [--ships N[,N...]] [--only start|flood|ten|pour|busy] [--program PATH] [--against PATH]
//                [--load N]
// The flood's rounds run on the machine as it is, and again (ours, the floor's and cat's alike) beside
// busy loops that bring the machine's tasks that run or wait to run to about 30, a load average of
// 30; with --load N only beside loops that bring it to N (0: none).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "../bench_support.h"
#include "sandbox.h"
#include "paint_watch.h"
#include "commands/ships/ship_logs.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "state/ship_info.h"
#include "webdriver.h"

namespace {

using hollin::Child;
using hollin::Result;
using hollin::Status;
using hollin::Fd;
using hollin::SpawnOptions;
using hollin::Stdio;
using nlohmann::json;
using bench::Clock;

// The program measured: this build's, or another build of it given with --program. With --against
// another build (an older one, say) is measured in turn with it, round by round, with the same
// harness, and each figure is also given as ours over that build's.
std::string g_program = HOLLIN_BENCH_BINARY;
std::string g_against;

constexpr auto kSettle = std::chrono::seconds(5);  // from the paint to the memory reading
constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr unsigned kFloodPerSecond = 10000;
constexpr unsigned kFloodSeconds = 10;

const char* const kNames[] = {"zod", "nec", "bud", "wes", "sev", "per", "sut", "let", "ful", "pen",
                              "syt", "dur", "wep", "ser", "wyl", "sun", "ryp", "syx", "dyr", "nup"};

// ---- the X server ----

class Display {
 public:
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;
  Display() = default;
  ~Display() {
    if (server_.pid() > 0 && !server_.reaped()) {
      (void)server_.kill();
      (void)server_.wait();
    }
  }
  // The DISPLAY to use: the caller's, else one of a server started here.
  std::optional<std::string> open() {
    if (const char* d = std::getenv("DISPLAY"); d != nullptr && *d != '\0') return std::string(d);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    Fd read_end(fds[0]), write_end(fds[1]);
    SpawnOptions o{Stdio::Null, Stdio::Null, Stdio::Null};
    o.inherit_fds = {write_end.get()};
    auto c = hollin::spawn({"Xvfb", "-displayfd", std::to_string(write_end.get()), "-screen", "0", "1280x1024x24",
                            "-nolisten", "tcp"},
                           o);
    if (!c.ok()) {
      std::printf("  (no X server: Xvfb: %s)\n", c.error().c_str());
      return std::nullopt;
    }
    server_ = std::move(c.value());
    write_end.reset();
    std::string number;
    char ch;
    while (::read(read_end.get(), &ch, 1) == 1 && ch != '\n') number += ch;
    if (number.empty()) return std::nullopt;
    return ":" + number;
  }
  // The server started here, -1 when there is none.
  pid_t pid() const { return server_.pid() > 0 && !server_.reaped() ? server_.pid() : -1; }

 private:
  Child server_;
};

// ---- a private home: data folders, a registry, the fake runtime on PATH ----

class Sandbox : public bench::SandboxHome {
 public:
  Sandbox() : SandboxHome("hollin-bench-window-", {"piers"}) {}

  std::string pier(unsigned i) const { return sub("piers/" + std::string(kNames[i % 20]) + std::to_string(i / 20)); }
  // A file of the sandbox's own, for pages written here.
  std::string scratch(const std::string& name) const { return sub(name); }
  std::string log_file(const std::string& pier) const {
    return hollin::commands::ship_logs_folder(data()) + "/" + hollin::commands::ship_log_file_name(pier);
  }
  // `ships` stopped ships; each of the first ones that has a script in `scripts` has the fake
  // runtime, which plays it when the card restarts it.
  void write_registry(unsigned ships, const std::vector<std::string>& scripts = {}) const {
    std::vector<hollin::ShipInfo> list;
    for (unsigned i = 0; i < ships; ++i) {
      hollin::ShipInfo s;
      s.pierPath = pier(i);
      s.name = s.pierPath.substr(s.pierPath.rfind('/') + 1);  // a restart boots "<parent>/<name>"
      s.azimuthName = "~" + std::string(kNames[i % 20]);
      s.status = "stopped";
      s.binaryPath = "/nonexistent/urbit";
      (void)hollin::fs::remove_all(s.pierPath);
      (void)hollin::fs::create_dir_all(s.pierPath + "/.urb");  // a pier, as a ship that has been up has
      if (i < scripts.size() && !scripts[i].empty()) {
        s.binaryPath = s.pierPath + "/.run";
        (void)::symlink(HOLLIN_BENCH_FAKE_URBIT, s.binaryPath.c_str());
        (void)hollin::fs::write_file_atomic(s.binaryPath + ".script", scripts[i]);
      }
      list.push_back(std::move(s));
    }
    (void)hollin::fs::write_file_atomic(data() + "/hollin_ships.json", hollin::registry_to_pretty(list));
    (void)hollin::fs::remove_all(hollin::commands::ship_logs_folder(data()));
  }
  std::map<std::string, std::string> env(const std::string& display, bool reference = false) const {
    const char* path = std::getenv("PATH");
    auto e = SandboxHome::env(display);
    e["PATH"] = sub("bin") + ":" + (path ? path : "/usr/bin:/bin");
    // The window draws without GPU compositing (its own setting); the reference is told the same.
    if (reference) e["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    return e;
  }
};

// ---- memory: PSS of a process and everything under it ----

struct Memory {
  double total_mib = 0;  // PSS
  // Pages of these processes alone (unlike PSS it does not depend on how many others map the same
  // library pages right now, though a page stops counting while another process shares it).
  double private_mib = 0;
  // Anonymous pages (heaps, stacks, buffers): what the programs made themselves, whatever else runs.
  double anon_mib = 0;
  std::map<std::string, double> by_name;  // MiB per process role (ui, web, network)
};

std::optional<std::pair<pid_t, std::string>> parent_and_name(pid_t pid) {
  // A process that has just ended is no failure here: its file reads as nothing.
  std::string s = hollin::fs::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  size_t open = s.find('('), close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > s.size()) return std::nullopt;
  std::istringstream rest(s.substr(close + 2));
  char state;
  pid_t ppid;
  rest >> state >> ppid;
  return std::make_pair(ppid, s.substr(open + 1, close - open - 1));
}

struct Pages {
  double pss = 0, priv = 0, anon = 0;  // KiB
};

// The numbers of a /proc file of "Key:   value kB" lines, by key ("Pss"); lines that hold no
// number are left out.
std::map<std::string, double> kib_fields(const std::string& path) {
  std::ifstream f(path);
  std::map<std::string, double> out;
  for (std::string l; std::getline(f, l);) {
    size_t colon = l.find(':');
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    double v = std::strtod(l.c_str() + colon + 1, &end);
    if (end != l.c_str() + colon + 1) out[l.substr(0, colon)] = v;
  }
  return out;
}

// Pss, the private part (Private_Clean + Private_Dirty) and the anonymous pages of a process.
Pages pages_of(pid_t pid) {
  auto m = kib_fields("/proc/" + std::to_string(pid) + "/smaps_rollup");
  return {m["Pss"], m["Private_Clean"] + m["Private_Dirty"], m["Anonymous"]};
}

// The engine's helpers by their (cut short) program names; the rest is the program itself.
std::string role_of(const std::string& comm) {
  if (comm.starts_with("WebKitWebProc")) return "web";
  if (comm.starts_with("WebKitNetwork")) return "network";
  if (comm.starts_with("WebKitGPU")) return "gpu";
  return "ui";
}

std::map<pid_t, std::pair<pid_t, std::string>> all_processes() {
  std::map<pid_t, std::pair<pid_t, std::string>> all;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      if (auto pn = parent_and_name(pid)) all[pid] = *pn;
    }
    ::closedir(d);
  }
  return all;
}

// The processes under `root` (itself included), with their names.
std::map<pid_t, std::string> tree_of(pid_t root) {
  auto all = all_processes();
  std::map<pid_t, std::string> tree;
  for (const auto& [pid, pn] : all) {
    for (pid_t p = pid; p > 1;) {
      if (p == root) {
        tree[pid] = pn.second;
        break;
      }
      auto it = all.find(p);
      if (it == all.end()) break;
      p = it->second.first;
    }
  }
  return tree;
}

Memory memory_of_tree(pid_t root) {
  Memory m;
  for (const auto& [pid, name] : tree_of(root)) {
    Pages p = pages_of(pid);
    double mib = p.pss / 1024.0;
    m.total_mib += mib;
    m.private_mib += p.priv / 1024.0;
    m.anon_mib += p.anon / 1024.0;
    m.by_name[role_of(name)] += mib;
  }
  return m;
}

// CPU seconds (user and system) that a process has used so far; 0 when it is gone.
double cpu_seconds(pid_t pid) {
  std::string s = hollin::fs::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  for (int i = 3; i < 14; ++i) rest >> field;  // state ... cmajflt
  double utime = 0, stime = 0;
  rest >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of each thread of a process so far, by the thread's name ("main" for the first one):
// where a process's time goes, a diagnostic.
std::map<std::string, double> cpu_by_thread(pid_t pid) {
  std::map<std::string, double> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(tasks.c_str())) {
    while (dirent* e = ::readdir(d)) {
      pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
      if (tid <= 0) continue;
      // A thread that ends meanwhile reads as nothing.
      std::string s = hollin::fs::read_file(tasks + "/" + e->d_name + "/stat").value_or("");
      size_t open = s.find('('), close = s.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(s.substr(close + 2));
      std::string field;
      for (int i = 3; i < 14; ++i) rest >> field;
      double utime = 0, stime = 0;
      rest >> utime >> stime;
      std::string name = tid == pid ? "main" : s.substr(open + 1, close - open - 1);
      out[name] += (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    ::closedir(d);
  }
  return out;
}

// The CPU seconds a child used in all, read once it has ended and before it is reaped.
double cpu_at_end(Child& child) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  double cpu = cpu_seconds(child.pid());
  (void)child.wait();
  return cpu;
}

// The load average of the last minute.
double load_now() {
  std::ifstream f("/proc/loadavg");
  double one = -1;
  f >> one;
  return one;
}

// Ends what a round started and left behind as the round ends (MiniBrowser's helpers outlive it
// now and then), so that none of it runs on into the next round.
struct EndsWithRound {
  EndsWithRound() = default;
  EndsWithRound(const EndsWithRound&) = delete;
  EndsWithRound& operator=(const EndsWithRound&) = delete;
  ~EndsWithRound();
};

// ---- a started program ----

class Started {
 public:
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  Started(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) : t0_(Clock::now()) {
    SpawnOptions o{Stdio::Null, Stdio::Null, Stdio::Null};
    o.env_set = env;
    o.own_process_group = true;
    auto c = hollin::spawn(argv, o);
    if (!c.ok()) {
      error_ = argv[0] + ": " + c.error();
      return;
    }
    child_ = std::move(c.value());
  }
  ~Started() {
    if (child_.pid() > 0 && !child_.reaped()) {
      (void)child_.kill_group();
      (void)child_.wait();
    }
  }
  const std::string& error() const { return error_; }
  pid_t pid() const { return child_.pid(); }
  // Seconds from the spawn to `t`.
  double at(Clock::time_point t) const { return std::chrono::duration<double>(t - t0_).count(); }

 private:
  Clock::time_point t0_;
  Child child_;
  std::string error_;
};

// ---- figures ----

std::string spread_text(const std::vector<double>& v, const char* unit, double scale, int digits = 0) {
  if (v.empty()) return "-";
  bench::Spread s = bench::spread_of(v);
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.*f %s [%.*f-%.*f]", digits, s.median * scale, unit, digits, s.low * scale, digits,
                s.high * scale);
  return buf;
}

// Ours over the reference, below 1 when ours is quicker or smaller: the ratio of the medians, and
// the range of the rounds' own ratios.
std::string over_text(const std::vector<double>& ours, const std::vector<double>& ref) {
  if (ours.empty() || ref.empty()) return "ratio not measured";
  std::vector<double> per;
  for (size_t i = 0; i < ours.size() && i < ref.size(); ++i)
    if (ref[i] > 0) per.push_back(ours[i] / ref[i]);
  bench::Spread r = bench::spread_of(per);
  double ref_median = bench::spread_of(ref).median;
  if (ref_median <= 0) return "ratio not measured";
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.2fx [%.2f-%.2f]", bench::spread_of(ours).median / ref_median, r.low, r.high);
  return buf;
}

// One figure of ours against a reference: both spreads in the same unit, and the ratio.
void row(const std::string& what, const std::vector<double>& ours, const char* ref_name, const std::vector<double>& ref,
         const char* unit, double scale, int digits = 0) {
  std::printf("  %-38s ours %-26s %s %-26s ours/ref %s\n", what.c_str(), spread_text(ours, unit, scale, digits).c_str(),
              ref_name, spread_text(ref, unit, scale, digits).c_str(), over_text(ours, ref).c_str());
  std::fflush(stdout);
}

double median(const std::vector<double>& v) { return bench::spread_of(v).median; }

// ---- start: time to paint, repaints and memory ----

// The page's background (the reference's page has the same) and the colour of the header and
// the ship cards, in the dark theme a new profile starts with.
constexpr uint32_t kPageColour = 0x060b14;
constexpr uint32_t kCardColour = 0x0a1120;

// The page is shown: its background fills most of the window below the top third (above it are
// our header and the reference's tool bar).
bool page_shown(const bench::Pixels& p) { return p.share(kPageColour, p.height / 3) >= 0.5; }
// The ship list is shown: ship cards cover a good part of the window below the header.
bool ships_shown(const bench::Pixels& p) { return p.share(kCardColour, p.height / 3) >= 0.3; }

struct StartRound {
  double mapped = -1, page = -1, ships = -1;  // seconds after the spawn; -1 when not seen
  double repaints = 0;                        // window draws in the 5 s after the page
  double shown_again = 0;                     // and in the 5 s after the window was shown again
  Memory memory;
};

StartRound start_one(bench::PaintWatch& watch, const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env, bool ours) {
  EndsWithRound ends;
  StartRound r;
  Started p(argv, env);
  if (!p.error().empty()) {
    std::printf("  (did not start: %s)\n", p.error().c_str());
    return r;
  }
  std::vector<std::function<bool(const bench::Pixels&)>> probes = {page_shown};
  if (ours) probes.push_back(ships_shown);
  watch.follow(p.pid(), probes);
  watch.run(Clock::now() + kStartLimit, [&] {
    for (const auto& probe : watch.probes())
      if (!probe.at) return false;
    return true;
  });
  if (watch.mapped()) r.mapped = p.at(*watch.mapped());
  if (const auto& t = watch.probes()[0].at) r.page = p.at(*t);
  if (ours)
    if (const auto& t = watch.probes()[1].at) r.ships = p.at(*t);
  if (r.page < 0) {
    std::printf("  (%s never showed its page)\n", argv[0].c_str());
    return r;
  }
  watch.count_repaints();
  watch.run(Clock::now() + kSettle);
  r.repaints = watch.repaints();
  r.memory = memory_of_tree(p.pid());
  // Off the screen for a second and back, as minimising the window and bringing it back does.
  watch.hide();
  watch.run(Clock::now() + std::chrono::seconds(1));
  watch.count_repaints();
  watch.show();
  watch.run(Clock::now() + kSettle);
  r.shown_again = watch.repaints();
  return r;
}

std::vector<std::string> reference_argv(const std::string& page) {
  return {HOLLIN_BENCH_MINIBROWSER, "file://" HOLLIN_BENCH_WINDOW_DIR "/" + page};
}

struct StartFigures {
  std::vector<double> mapped, page, ships, pss, priv, anon, repaints, shown_again;
  std::map<std::string, std::vector<double>> parts;
  void add(const StartRound& r) {
    if (r.mapped >= 0) mapped.push_back(r.mapped);
    if (r.page < 0) return;
    page.push_back(r.page);
    if (r.ships >= 0) ships.push_back(r.ships);
    pss.push_back(r.memory.total_mib);
    priv.push_back(r.memory.private_mib);
    anon.push_back(r.memory.anon_mib);
    repaints.push_back(r.repaints);
    shown_again.push_back(r.shown_again);
    for (const auto& [name, mib] : r.memory.by_name) parts[name].push_back(mib);
  }
};

void bench_start(const Sandbox& box, const std::string& display, unsigned ships, int rounds) {
  bench::PaintWatch watch(display);
  if (!watch.ok()) {
    std::printf("  (start not measured: %s)\n", watch.error().c_str());
    return;
  }
  StartFigures ours, ref, scrolling, other;
  for (int i = 0; i < rounds; ++i) {
    box.write_registry(ships);
    ours.add(start_one(watch, {g_program}, box.env(display), true));
    ref.add(start_one(watch, reference_argv("blank.html"), box.env(display, true), false));
    scrolling.add(start_one(watch, reference_argv("scroll.html"), box.env(display, true), false));
    if (!g_against.empty()) other.add(start_one(watch, {g_against}, box.env(display), true));
  }
  const char* mb = "MiniBrowser";
  std::string n = std::to_string(ships) + " ships";
  row("start to the window mapped, " + n, ours.mapped, mb, ref.mapped, "ms", 1e3);
  row("start to the page shown, " + n, ours.page, mb, ref.page, "ms", 1e3);
  row("start to the ship list shown, " + n, ours.ships, mb, ref.page, "ms", 1e3);
  row("total PSS 5 s after, " + n, ours.pss, mb, ref.pss, "MiB", 1);
  row("private memory 5 s after, " + n, ours.priv, mb, ref.priv, "MiB", 1);
  row("anonymous memory 5 s after, " + n, ours.anon, mb, ref.anon, "MiB", 1);
  row("draws in 5 s after the paint, " + n, ours.repaints, mb, ref.repaints, "", 1);
  row("draws in 5 s after shown again", ours.shown_again, mb, ref.shown_again, "", 1);
  const char* ms = "MiniBrowser, a list that scrolls";
  row("draws in 5 s after the paint, " + n, ours.repaints, ms, scrolling.repaints, "", 1);
  row("draws in 5 s after shown again", ours.shown_again, ms, scrolling.shown_again, "", 1);
  auto parts_text = [](const StartFigures& f) {
    std::string out;
    for (const auto& [name, v] : f.parts) out += " " + name + " " + std::to_string(static_cast<int>(median(v) + 0.5));
    return out;
  };
  std::printf("    PSS by process, MiB (medians): ours%s; MiniBrowser%s\n", parts_text(ours).c_str(),
              parts_text(ref).c_str());
  if (!g_against.empty()) {
    const char* o = "other build";
    row("  against: start to the page shown", ours.page, o, other.page, "ms", 1e3);
    row("  against: start to the ship list shown", ours.ships, o, other.ships, "ms", 1e3);
    row("  against: total PSS 5 s after", ours.pss, o, other.pss, "MiB", 1);
    row("  against: anonymous memory 5 s after", ours.anon, o, other.anon, "MiB", 1);
  }
  std::fflush(stdout);
}

// ---- flood ----

constexpr const char* kFloodText = "flood {} the quick brown fox jumps over the lazy dog";
constexpr unsigned kPourSeconds = 30;  // the runtime prints as fast as it can for this long
constexpr const char* kPourText = "pour {}";
constexpr double kRssBoundMib = 200;  // what the UI process may take while a runtime pours out lines
constexpr double kRssCapMib = 2048;   // past this the program is ended: it would only grow on

std::string numbered(const char* text, uint64_t n) {
  std::string t = text;
  return t.replace(t.find("{}"), 2, std::to_string(n));
}
std::string flood_line(unsigned n) { return numbered(kFloodText, n); }

constexpr const char* kComesUp = "mkpier\nlock\nout urbit 3.1\nout http: web interface live on http://localhost:8080\n";

// The runtime comes up and prints the numbered lines twice, from 0 to total - 1 and on to
// 2 total - 1, each time after "go" on its standard input.
std::string flood_script(unsigned total, unsigned per_second = kFloodPerSecond) {
  auto lines = [per_second](unsigned from, unsigned to) {
    return "stdin-until go\nout-rate " + std::to_string(from) + " " + std::to_string(to) + " " +
           std::to_string(per_second) + " " + kFloodText + "\n";
  };
  return kComesUp + lines(0, total - 1) + lines(total, 2 * total - 1) + "wait-stdin\n";
}
// The runtime comes up and prints nothing more.
std::string quiet_script() { return std::string(kComesUp) + "stdin-until go\nstdin-until go\nwait-stdin\n"; }
std::string pour_script() {
  return std::string(kComesUp) + "stdin-until go\nout-for " + std::to_string(kPourSeconds) + " " + kPourText +
         "\nwait-stdin\n";
}

// A button of the card of `arguments[0]` whose text starts with `arguments[1]`.
const char* kCardButton = R"JS(
  const card = [...document.querySelectorAll("article")].find((a) => a.getAttribute("aria-label") === arguments[0]);
  if (!card) return null;
  return [...card.querySelectorAll("button")].find((b) => b.textContent.trim().startsWith(arguments[1])) || null;
)JS";

const char* kCardShows = R"JS(
  const card = [...document.querySelectorAll("article")].find((a) => a.getAttribute("aria-label") === arguments[0]);
  return !!card && card.textContent.includes(arguments[1]);
)JS";

// The rows the log box shows.
const char* kBoxRows = R"JS(
  const box = document.querySelector(".log-terminal");
  return box ? [...box.querySelectorAll(".log-line")].map((e) => e.textContent) : null;
)JS";

// A diagnostic only: the page's own animation frames (which also run when nothing is drawn) until
// the log box's last row is `arguments[0]`; the figures land in window.__bench.result.
const char* kWatchFrames = R"JS(
  const [lastText, seconds] = arguments;
  const limitMs = (seconds + 40) * 1000;
  const state = { gaps: [], last: null, on: true, t0: performance.now(), result: null };
  window.__bench = state;
  const tick = (t) => {
    if (!state.on) return;
    if (state.last !== null) state.gaps.push(t - state.last);
    state.last = t;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  const check = () => {
    const elapsed = performance.now() - state.t0;
    const rows = document.querySelectorAll(".log-terminal .log-line");
    const finished = rows.length > 0 && rows[rows.length - 1].textContent === lastText;
    if (!finished && elapsed < limitMs) return setTimeout(check, 50);
    state.on = false;
    const gaps = state.gaps.slice().sort((a, b) => a - b);
    state.result = {
      finished,
      seconds: elapsed / 1000,
      p99: gaps[Math.min(gaps.length - 1, Math.floor(gaps.length * 0.99))],
      max: gaps[gaps.length - 1],
    };
  };
  setTimeout(check, 50);
  return true;
)JS";

double p99_of(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * 0.99))];
}

// What a person sees of a stretch: the window's draws from outside, and the CPU time that the
// UI process and the web process spent meanwhile.
// `mpx`: the area that the window's draws covered, added up, in millions of pixels.
// `commonest`: the bounds that most damage reports had, and how many had them (a diagnostic).
struct Seen {
  double p99 = -1, worst = -1, per_second = 0, mpx = -1, ui_cpu = -1, web_cpu = -1;
  std::map<std::string, double> ui_threads;  // CPU seconds of the UI process's threads, by name
  std::string commonest;
};

std::string commonest_bounds(const std::vector<bench::Damaged>& damage, Clock::time_point from, Clock::time_point to) {
  std::map<std::tuple<int, int, int, int>, unsigned> seen;
  unsigned all = 0;
  for (const auto& d : damage)
    if (d.at >= from && d.at <= to) {
      ++seen[{d.width, d.height, d.x, d.y}];
      ++all;
    }
  if (seen.empty()) return "-";
  auto most = std::max_element(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  auto [w, h, x, y] = most->first;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%dx%d at %d,%d in %u of %u reports", w, h, x, y, most->second, all);
  return buf;
}

// Ends the recording and reads what it saw within [from, to].
Seen seen_of(bench::DrawRecorder& recorder, Clock::time_point from, Clock::time_point to) {
  Seen s;
  const auto draws = recorder.stop();
  s.mpx = bench::pixels_within(recorder.damage(), from, to) / 1e6;
  s.commonest = commonest_bounds(recorder.damage(), from, to);
  auto gaps = bench::draw_gaps(draws, from, to);
  s.p99 = p99_of(gaps);
  s.worst = *std::max_element(gaps.begin(), gaps.end());
  s.per_second = static_cast<double>(bench::draws_within(draws, from, to)) /
                 std::max(0.1, std::chrono::duration<double>(to - from).count());
  return s;
}

// CPU seconds of two processes from the moment of construction.
struct CpuSince {
  pid_t a, b;
  double a0, b0;
  std::map<std::string, double> threads0;
  CpuSince(pid_t ui, pid_t web)
      : a(ui), b(web), a0(cpu_seconds(ui)), b0(cpu_seconds(web)), threads0(cpu_by_thread(ui)) {}
  void into(Seen& s) const {
    s.ui_cpu = cpu_seconds(a) - a0;
    s.web_cpu = cpu_seconds(b) - b0;
    for (const auto& [name, cpu] : cpu_by_thread(a)) {
      auto before = threads0.find(name);
      s.ui_threads[name] = cpu - (before == threads0.end() ? 0 : before->second);
    }
  }
};

// Resident memory of a process now, MiB (0 when it is gone): all of it, and its anonymous part
// (heaps, stacks: what the program made itself). The rest is pages of files it maps, which count
// more or less as other programs have those files in memory.
struct Resident {
  double all = 0, anon = 0;
};

Resident resident_of(pid_t pid) {
  auto m = kib_fields("/proc/" + std::to_string(pid) + "/status");
  return {m["VmRSS"] / 1024.0, m["RssAnon"] / 1024.0};
}

// Whether the ship log file holds `prefix`0 ... `prefix`(total-1) (the rest of each line after the
// number is not looked at), each exactly once and in order (the reason in `*why` when not).
bool file_holds_all(const std::string& file, const std::string& prefix, uint64_t total, std::string* why) {
  std::ifstream f(file);
  std::string l;
  uint64_t next = 0, out_of_order = 0;
  const std::string mark = "] " + prefix;
  while (std::getline(f, l)) {
    size_t at = l.find(mark);
    if (at == std::string::npos) continue;
    uint64_t n = std::strtoull(l.c_str() + at + mark.size(), nullptr, 10);
    if (n != next) ++out_of_order;
    next = n + 1;
  }
  if (out_of_order == 0 && next == total) return true;
  *why = std::to_string(out_of_order) + " lines of the file not right after the one before, last " +
         std::to_string(next) + " of " + std::to_string(total);
  return false;
}

// ---- what the benchmark started ----

// The X server of this run, which stays until the end (-1: the caller's).
pid_t g_x_server = -1;
// The busy loops of --load, which stay while they are wanted.
std::vector<pid_t> g_busy_loops;

std::string g_self;  // this program, which spins when started with --spin

// The tasks that run or wait to run on the machine now, averaged over a second (the kernel's
// count, which the load average follows), without the busy loops of this run.
double runnable_now() {
  double sum = 0;
  constexpr int kLooks = 10;
  for (int i = 0; i < kLooks; ++i) {
    std::string l = hollin::fs::read_file("/proc/loadavg").value_or("");
    size_t field = l.find(' ', l.find(' ', l.find(' ') + 1) + 1);
    if (field != std::string::npos) sum += std::strtod(l.c_str() + field + 1, nullptr) - 1;  // less the one reading
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::max(0.0, sum / kLooks - static_cast<double>(g_busy_loops.size()));
}

// A busy machine: processes that spin for as long as this lives, at the same priority as the
// programs measured, as other people's work would; as many as bring the tasks that run or wait to
// run to `load`. They end with this program, however it ends.
class BusyLoops {
 public:
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;
  explicit BusyLoops(unsigned load) {
    if (load == 0) return;
    const double others = runnable_now();
    for (unsigned i = 0; i + others < load; ++i) {
      auto c = hollin::spawn({g_self, "--spin"}, SpawnOptions{Stdio::Null, Stdio::Null, Stdio::Null});
      if (!c.ok()) break;
      g_busy_loops.push_back(c->pid());
      loops_.push_back(std::move(c.value()));
    }
  }
  ~BusyLoops() {
    for (auto& c : loops_) {
      (void)c.kill();
      (void)c.wait();
    }
    g_busy_loops.clear();
  }
  size_t size() const { return loops_.size(); }

 private:
  std::vector<Child> loops_;
};

// A process that loses its parent comes to this one instead of to init: a ship's runtime outlives
// the program that started it (as it should), and the engine's helpers may outlive a program that
// was ended, so they stay within reach of end_everything_started.
void adopt_orphans() { (void)::prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Ends every process under this one but the X server (and what runs under it) and reaps them: the
// driver leaves the program behind when that no longer answers, and the program leaves its ships'
// runtimes. Answers the names of those that were still there.
std::vector<std::string> end_everything_started() {
  std::vector<std::string> found;
  const pid_t self = ::getpid();
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (bool first = true;; first = false) {
    auto tree = tree_of(self);
    tree.erase(self);
    if (g_x_server > 0)
      for (const auto& [pid, name] : tree_of(g_x_server)) tree.erase(pid);
    for (pid_t spared : g_busy_loops)
      for (const auto& [pid, name] : tree_of(spared)) tree.erase(pid);
    if (first)
      for (const auto& [pid, name] : tree) found.push_back(name);
    if (tree.empty() || Clock::now() > deadline) return found;
    for (const auto& [pid, name] : tree) ::kill(pid, SIGKILL);
    // Those that are this process's own children (those adopted included) are reaped here; the
    // others come to it as their parents go.
    for (const auto& [pid, name] : tree)
      if (auto pn = parent_and_name(pid); pn && pn->first == self) (void)::waitpid(pid, nullptr, WNOHANG);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

EndsWithRound::~EndsWithRound() { (void)end_everything_started(); }

// The web process of a program.
pid_t web_process_of(pid_t ui) {
  for (const auto& [pid, name] : tree_of(ui))
    if (role_of(name) == "web") return pid;
  return -1;
}

// The program the driver started.
pid_t driven_program() {
  for (const auto& [pid, name] : tree_of(::getpid()))
    if (name == "hollin") return pid;
  return -1;
}

template <class Pred>
bool poll_until(Pred&& pred, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

// The program under the driver, showing the first ship's card with its log box open and its fake
// runtime up and waiting for "go".
struct Driven {
  // Last to go, after the driver: what the round started and left behind goes with it.
  EndsWithRound ender;
  std::optional<hollin::e2e::WebDriver> driver;
  pid_t ui = -1, web = -1;
  unsigned long window = 0;
  std::string pier, problem;
  std::vector<std::string> piers;  // of the ships started, the first one's first

  // "go" to the first ship's runtime, or to every one started.
  Status go(bool every = false) {
    for (const auto& p : every ? piers : std::vector<std::string>{pier}) {
      auto r = driver->invoke("send_dojo", {{"pierPath", p}, {"command", "go"}});
      if (!r.ok()) return std::move(r).take_error();
      if (r->value("ok", false) != true) return hollin::Err(r->dump());
    }
    return hollin::ok();
  }
  std::vector<std::string> box_rows() {
    auto r = driver->execute(kBoxRows);
    return r.ok() && r->is_array() ? r->get<std::vector<std::string>>() : std::vector<std::string>{};
  }
  // Whether the log box's last row comes to be `last` within `limit`.
  bool box_ends_with(const std::string& last, Clock::duration limit) {
    return poll_until(
        [&] {
          auto rows = box_rows();
          return !rows.empty() && rows.back() == last;
        },
        limit);
  }
};

// Starts the driver and the program's window; false, with out.problem, when either fails.
bool open_window(Driven& out, const Sandbox& box, const std::string& display, const std::string& program) {
  // The program's own messages (the driver passes its standard error on) are not wanted here.
  int saved = ::dup(2);
  if (int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, 2);
    ::close(null);
  }
  auto driver = hollin::e2e::WebDriver::start(box.env(display));
  ::dup2(saved, 2);
  ::close(saved);
  if (!driver.ok()) {
    out.problem = driver.error();
    return false;
  }
  out.driver.emplace(std::move(driver).value());
  if (auto s = out.driver->new_session(program, "Hollin"); !s.ok()) {
    out.problem = s.error();
    return false;
  }
  return true;
}

// `ships` ships, each of the first ones with a runtime that plays its script of `scripts`, started
// from its card with its log box open.
void drive(Driven& out, const Sandbox& box, const std::string& display, const std::string& program, unsigned ships,
           const std::vector<std::string>& scripts) {
  box.write_registry(ships, scripts);
  if (!open_window(out, box, display, program)) return;
  hollin::e2e::WebDriver& d = *out.driver;
  out.pier = box.pier(0);
  for (unsigned i = 0; i < scripts.size() && i < ships; ++i) {
    const std::string name = "~" + std::string(kNames[i % 20]);
    // The card's Terminal, then its Restart: the runtime comes up with the box open.
    for (const char* label : {"Terminal", "Restart"}) {
      std::optional<hollin::e2e::Element> button;
      poll_until(
          [&] {
            auto b = d.execute(kCardButton, json::array({name, label}));
            if (b.ok()) button = hollin::e2e::Element::from(*b);
            return button.has_value();
          },
          std::chrono::seconds(20));
      if (!button || !d.click(*button).ok()) {
        out.problem = std::string("no ") + label + " button on the card";
        return;
      }
    }
    if (!poll_until([&] {
          auto shows = d.execute(kCardShows, json::array({name, "● Running"}));
          return shows.ok() && *shows == true;
        },
        std::chrono::seconds(30))) {
      out.problem = name + " never came up";
      return;
    }
    out.piers.push_back(box.pier(i));
  }
  out.ui = driven_program();
  out.web = out.ui > 0 ? web_process_of(out.ui) : -1;
  bench::PaintWatch watch(display);
  if (!watch.ok()) {
    out.problem = watch.error();
    return;
  }
  watch.attach(out.ui);
  out.window = watch.window();
  if (out.ui <= 0 || out.web <= 0 || out.window == 0) out.problem = "no program, web process or window to watch";
}

// One round of the flood in our window: the window idle, then the lines.
struct FloodRound {
  Seen idle, flood;
  double page_p99 = -1, page_worst = -1;  // the page's own frames (a diagnostic)
  double shown_after = -1;                // seconds from "go" to the last line in the box
  bool file_ok = false, box_ok = false;
  std::string problem;
};

FloodRound flood_round(const Sandbox& box, const std::string& display, unsigned ships, const std::string& program) {
  FloodRound r;
  const unsigned total = kFloodPerSecond * kFloodSeconds;
  Driven w;
  drive(w, box, display, program, ships, {flood_script(total)});
  if (!w.problem.empty()) {
    r.problem = w.problem;
    return r;
  }
  const auto stretch = std::chrono::seconds(kFloodSeconds);
  {
    bench::DrawRecorder draws(display, w.window);
    CpuSince cpu(w.ui, w.web);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(stretch);
    r.idle = seen_of(draws, t0, Clock::now());
    cpu.into(r.idle);
  }
  // The first flood as a person sees it: nothing asks the page anything while the lines come;
  // the CPU time counts until the box shows the last line.
  {
    bench::DrawRecorder draws(display, w.window);
    CpuSince cpu(w.ui, w.web);
    auto t0 = Clock::now();
    if (auto go = w.go(); !go.ok()) {
      r.problem = "go: " + go.error();
      return r;
    }
    std::this_thread::sleep_until(t0 + stretch);
    const std::string last = flood_line(total - 1);
    bool shown = w.box_ends_with(last, std::chrono::seconds(40));
    r.flood = seen_of(draws, t0, t0 + stretch);
    cpu.into(r.flood);
    if (!shown) {
      r.problem = "the last line was not in the box 40 s after the flood";
      return r;
    }
    r.shown_after = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  // The second flood for the diagnostic: the page's own frames, timed by a script in the page
  // (which costs the page enough to leave it out of the figures above).
  const std::string last = flood_line(2 * total - 1);
  if (auto watching = w.driver->execute(kWatchFrames, json::array({last, kFloodSeconds})); !watching.ok()) {
    r.problem = watching.error();
    return r;
  }
  if (auto go = w.go(); !go.ok()) {
    r.problem = "go: " + go.error();
    return r;
  }
  std::this_thread::sleep_for(stretch);
  json result;
  poll_until(
      [&] {
        auto got = w.driver->execute("return window.__bench && window.__bench.result;");
        if (got.ok() && got->is_object()) result = *got;
        return result.is_object();
      },
      std::chrono::seconds(45));
  if (result.is_object() && result.value("finished", false)) {
    r.page_p99 = result.value("p99", -1.0) / 1e3;
    r.page_worst = result.value("max", -1.0) / 1e3;
  }
  // The box ends with the last lines, in order, and the file holds every line.
  auto shown = w.box_rows();
  r.box_ok = !shown.empty();
  for (size_t i = 0; r.box_ok && i < shown.size(); ++i)
    r.box_ok = shown[i] == flood_line(2 * total - static_cast<unsigned>(shown.size()) + static_cast<unsigned>(i));
  if (!r.box_ok) r.problem += std::string(r.problem.empty() ? "" : "; ") + "the log box does not end with the last lines";
  std::string why;
  r.file_ok = poll_until([&] { return file_holds_all(box.log_file(w.pier), "flood ", 2 * total, &why); },
                         std::chrono::seconds(10));
  if (!r.file_ok) r.problem += (r.problem.empty() ? "" : "; ") + why;
  return r;
}

// The engine's floor: MiniBrowser, with the window's compositing setting, showing a static page
// whose script takes the same lines at the same rate, each frame, into a box that keeps 301 and,
// as the window's box does, has only the rows in view in the page.
Seen floor_round(const Sandbox& box, const std::string& display, std::string* problem) {
  EndsWithRound ends;
  Seen s;
  bench::PaintWatch watch(display);
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  const auto lead = std::chrono::seconds(8);  // for the start, the size and a settled page
  long long start_ms = now_ms + std::chrono::duration_cast<std::chrono::milliseconds>(lead).count();
  auto t0 = Clock::now() + lead;
  std::string page;
  {
    std::ifstream f(HOLLIN_BENCH_WINDOW_DIR "/flood.html");
    page.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  size_t mark = page.find("// @PARAMS@");
  size_t line = mark == std::string::npos ? mark : page.rfind('\n', mark);
  if (line == std::string::npos) {
    *problem = "flood.html has no parameter line";
    return s;
  }
  json params = {{"start", start_ms}, {"rate", kFloodPerSecond}, {"seconds", kFloodSeconds}, {"text", kFloodText}};
  page.replace(line + 1, mark + 11 - line - 1, "const params = " + params.dump() + ";");
  const std::string file = box.scratch("flood.html");
  (void)hollin::fs::write_file_atomic(file, page);
  std::string url = "file://" + file;
  Started p({HOLLIN_BENCH_MINIBROWSER, url}, box.env(display, true));
  if (!p.error().empty()) {
    *problem = p.error();
    return s;
  }
  watch.follow(p.pid(), {page_shown});
  watch.run(t0, [&] { return watch.probes()[0].at.has_value(); });
  pid_t web = web_process_of(p.pid());
  if (!watch.probes()[0].at || web <= 0 || Clock::now() + std::chrono::seconds(1) > t0) {
    *problem = "MiniBrowser did not show its page in time";
    return s;
  }
  watch.resize(800, 600);
  bench::DrawRecorder draws(display, watch.window());
  std::this_thread::sleep_until(t0);
  CpuSince cpu(p.pid(), web);
  std::this_thread::sleep_until(t0 + std::chrono::seconds(kFloodSeconds));
  s = seen_of(draws, t0, t0 + std::chrono::seconds(kFloodSeconds));
  cpu.into(s);
  return s;
}

// What writing the lines down costs by itself: the fake runtime prints the same lines at the same
// pace into a pipe that `cat` copies into a file. The CPU seconds of cat, -1 when it did not copy
// every line.
double paced_cat_round(const Sandbox& box, std::string* problem) {
  EndsWithRound ends;
  const unsigned total = kFloodPerSecond * kFloodSeconds;
  const std::string script = box.scratch("paced.script"), copy = box.scratch("paced.txt");
  (void)hollin::fs::write_file_atomic(script, "out-rate 0 " + std::to_string(total - 1) + " " +
                                                  std::to_string(kFloodPerSecond) + " " + kFloodText + "\n");
  Fd file(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  SpawnOptions to_file{Stdio::Pipe, Stdio::Use, Stdio::Null};
  to_file.out_fd = file.get();
  auto cat = hollin::spawn({"cat"}, to_file);
  if (!file.valid() || !cat.ok()) {
    *problem = "cat: " + (cat.ok() ? std::string("no file") : cat.error());
    return -1;
  }
  Fd into = cat->take_stdin();
  SpawnOptions printer{Stdio::Null, Stdio::Use, Stdio::Null};
  printer.out_fd = into.get();
  printer.env_set = {{"FAKE_URBIT_SCRIPT", script}};
  auto runtime = hollin::spawn({HOLLIN_BENCH_FAKE_URBIT}, printer);
  into.reset();
  if (runtime.ok()) (void)runtime->wait();
  const double cpu = cpu_at_end(*cat);
  std::ifstream f(copy);
  uint64_t lines = 0;
  for (std::string l; std::getline(f, l);) lines += l == flood_line(static_cast<unsigned>(lines));
  if (lines != total) {
    *problem = "cat copied " + std::to_string(lines) + " of " + std::to_string(total) + " lines in order";
    return -1;
  }
  return cpu;
}

struct FloodFigures {
  std::vector<double> p99, worst, per_second, mpx, ui, web, idle_per_second, idle_mpx, idle_ui, idle_web, page_p99,
      page_worst, shown_after;
  // The UI process's CPU by thread: the main one, ours (the ship output readers, unnamed), and the
  // engine's message thread, each a line.
  std::vector<double> main_thread, own_threads, engine_threads;
  int file_ok = 0, box_ok = 0, rounds = 0;
  std::string commonest;  // of the last round
  void add(const FloodRound& o) {
    if (o.flood.p99 < 0) return;
    ++rounds;
    add_threads(o.flood);
    commonest = o.flood.commonest;
    p99.push_back(o.flood.p99);
    worst.push_back(o.flood.worst);
    per_second.push_back(o.flood.per_second);
    mpx.push_back(o.flood.mpx);
    ui.push_back(o.flood.ui_cpu);
    web.push_back(o.flood.web_cpu);
    idle_per_second.push_back(o.idle.per_second);
    idle_mpx.push_back(o.idle.mpx);
    idle_ui.push_back(o.idle.ui_cpu);
    idle_web.push_back(o.idle.web_cpu);
    if (o.page_p99 >= 0) page_p99.push_back(o.page_p99);
    if (o.page_worst >= 0) page_worst.push_back(o.page_worst);
    if (o.shown_after >= 0) shown_after.push_back(o.shown_after);
    file_ok += o.file_ok;
    box_ok += o.box_ok;
  }
  void add_threads(const Seen& s) {
    double main = 0, own = 0, engine = 0;
    for (const auto& [name, cpu] : s.ui_threads) (name == "main" ? main : name == "hollin" ? own : engine) += cpu;
    main_thread.push_back(main);
    own_threads.push_back(own);
    engine_threads.push_back(engine);
  }
  void add_floor(const Seen& s) {
    if (s.p99 < 0) return;
    add_threads(s);
    commonest = s.commonest;
    p99.push_back(s.p99);
    worst.push_back(s.worst);
    per_second.push_back(s.per_second);
    mpx.push_back(s.mpx);
    ui.push_back(s.ui_cpu);
    web.push_back(s.web_cpu);
  }
};

// Seconds over the lines of one flood: seconds a line.
std::vector<double> per_line(const std::vector<double>& seconds) {
  std::vector<double> out;
  for (double s : seconds) out.push_back(s / (kFloodPerSecond * kFloodSeconds));
  return out;
}

// A build's flood figures against the engine's floor, against writing the lines down with cat, and
// against its own idle window.
void flood_rows(const char* who, const FloodFigures& f, const FloodFigures& floor, const std::vector<double>& cat) {
  const char* fl = "floor";
  std::string w = who;
  row(w + "CPU of the UI process a line", per_line(f.ui), "paced cat", per_line(cat), "us", 1e6, 2);
  // What the engine's own drawing of the same frames costs the floor's UI process, and what ours
  // spends beyond that, round by round.
  std::vector<double> above;
  for (size_t i = 0; i < f.ui.size() && i < floor.ui.size(); ++i) above.push_back(f.ui[i] - floor.ui[i]);
  row(w + "UI CPU a line beyond the floor's", per_line(above), "paced cat", per_line(cat), "us", 1e6, 2);
  std::printf("    %sof that, a line: main thread %s, ours (the output readers) %s, the engine's others %s;"
              " the floor's UI process %s (main thread %s, others %s)\n",
              who, spread_text(per_line(f.main_thread), "us", 1e6, 2).c_str(),
              spread_text(per_line(f.own_threads), "us", 1e6, 2).c_str(),
              spread_text(per_line(f.engine_threads), "us", 1e6, 2).c_str(),
              spread_text(per_line(floor.ui), "us", 1e6, 2).c_str(),
              spread_text(per_line(floor.main_thread), "us", 1e6, 2).c_str(),
              spread_text(per_line(floor.engine_threads), "us", 1e6, 2).c_str());
  row(w + "p99 gap between draws", f.p99, fl, floor.p99, "ms", 1e3);
  row(w + "worst gap between draws", f.worst, fl, floor.worst, "ms", 1e3);
  row(w + "draws per second", f.per_second, fl, floor.per_second, "/s", 1, 1);
  row(w + "area repainted", f.mpx, fl, floor.mpx, "Mpx", 1);
  row(w + "CPU of the UI process", f.ui, fl, floor.ui, "s", 1, 2);
  row(w + "CPU of the web process", f.web, fl, floor.web, "s", 1, 2);
  row(w + "draws per second, flood over idle", f.per_second, "idle", f.idle_per_second, "/s", 1, 1);
  row(w + "area repainted, flood over idle", f.mpx, "idle", f.idle_mpx, "Mpx", 1);
  row(w + "CPU of the UI process, flood over idle", f.ui, "idle", f.idle_ui, "s", 1, 2);
  row(w + "CPU of the web process, flood over idle", f.web, "idle", f.idle_web, "s", 1, 2);
  std::printf("    %severy line in the file, in order: %d of %d rounds; the box ends with the last lines: %d;"
              " last line in the box %s after go; diagnostic, the page's own frames: p99 gap %s, worst %s\n",
              who, f.file_ok, f.rounds, f.box_ok, spread_text(f.shown_after, "s", 1, 2).c_str(),
              spread_text(f.page_p99, "ms", 1e3).c_str(), spread_text(f.page_worst, "ms", 1e3).c_str());
  std::printf("    %sthe commonest damage in the last round: %s; the floor's: %s\n", who, f.commonest.c_str(),
              floor.commonest.c_str());
}

void bench_flood(const Sandbox& box, const std::string& display, unsigned ships, int rounds, unsigned load) {
  FloodFigures f, other, floor;
  std::vector<double> cat, load_seen, busy;
  for (int i = 0; i < rounds; ++i) {
    BusyLoops loops(load);
    busy.push_back(static_cast<double>(loops.size()));
    FloodRound o = flood_round(box, display, ships, g_program);
    if (!o.problem.empty()) std::printf("  (flood round %d: %s)\n", i + 1, o.problem.c_str());
    f.add(o);
    std::string problem;
    floor.add_floor(floor_round(box, display, &problem));
    if (!problem.empty()) std::printf("  (floor round %d: %s)\n", i + 1, problem.c_str());
    problem.clear();
    if (double c = paced_cat_round(box, &problem); c >= 0) cat.push_back(c);
    if (!problem.empty()) std::printf("  (paced cat round %d: %s)\n", i + 1, problem.c_str());
    load_seen.push_back(load_now());
    if (g_against.empty()) continue;
    FloodRound a = flood_round(box, display, ships, g_against);
    if (!a.problem.empty()) std::printf("  (flood round %d of the other build: %s)\n", i + 1, a.problem.c_str());
    other.add(a);
    std::fflush(stdout);
  }
  std::printf("  flood: %u lines/s for %u s from the card's runtime into its open log box at 800x600, the"
              " window's draws and the area they covered seen from outside (X Damage), %d of %d rounds;"
              " floor: MiniBrowser (the same compositing setting) showing a static page that takes the same"
              " lines each frame into a box of the newest 301 with only the rows in view in the page, %zu"
              " rounds; idle: the same window for %u s just before; paced cat: the fake runtime printing the"
              " same lines at the same pace into a pipe that cat copies into a file, %zu rounds\n",
              kFloodPerSecond, kFloodSeconds, f.rounds, rounds, floor.p99.size(), kFloodSeconds, cat.size());
  std::printf("    the machine: load average %s as the rounds ended, %s busy loops of ours beside it (--load %u)\n",
              spread_text(load_seen, "", 1, 1).c_str(), spread_text(busy, "", 1).c_str(), load);
  flood_rows("", f, floor, cat);
  if (!g_against.empty()) {
    flood_rows("other build: ", other, floor, cat);
    const char* o = "other build";
    row("against: p99 gap between draws", f.p99, o, other.p99, "ms", 1e3);
    row("against: worst gap between draws", f.worst, o, other.worst, "ms", 1e3);
    row("against: draws per second", f.per_second, o, other.per_second, "/s", 1, 1);
    row("against: area repainted", f.mpx, o, other.mpx, "Mpx", 1);
    row("against: CPU of the UI process", f.ui, o, other.ui, "s", 1, 2);
    row("against: CPU of the web process", f.web, o, other.web, "s", 1, 2);
  }
  std::fflush(stdout);
}

// ---- ten: ten ships flooding at once, and the list scrolled meanwhile ----

constexpr unsigned kTenShips = 10;
constexpr unsigned kScrollPx = 300;                    // the list is scrolled down by this much
constexpr auto kScrollAfter = std::chrono::seconds(3);  // into the second flood
constexpr auto kStill = std::chrono::seconds(6);        // for the scrollbars' fade to end

// Scrolls the list down by arguments[0] px at once, or back to its top for 0.
const char* kScrollList = R"JS(
  const main = document.querySelector(".app-main");
  if (!main) return false;
  if (arguments[0] === 0) main.scrollTop = 0;
  else main.scrollBy({ top: arguments[0], behavior: "instant" });
  return true;
)JS";

// The log boxes, as [x, y, width, height] in the window.
const char* kBoxRects = R"JS(
  return [...document.querySelectorAll(".log-terminal")].map((e) => {
    const r = e.getBoundingClientRect();
    return [r.x, r.y, r.width, r.height];
  });
)JS";

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

// A box's focus ring around it, 2 px out and 2 px off, counts as the box.
constexpr double kRing = 4;

// The pixels of a damage report outside the boxes.
double outside_boxes(const bench::Damaged& d, const std::vector<Rect>& boxes) {
  double outside = 0;
  for (const auto& p : d.parts) {
    double area = static_cast<double>(p.width) * p.height;
    for (const Rect& b : boxes) {  // the boxes do not overlap
      double w = std::min<double>(p.x + p.width, b.x + b.width + kRing) - std::max<double>(p.x, b.x - kRing);
      double h = std::min<double>(p.y + p.height, b.y + b.height + kRing) - std::max<double>(p.y, b.y - kRing);
      if (w > 0 && h > 0) area -= w * h;
    }
    outside += std::max(0.0, area);
  }
  return outside;
}

// Whether a damage report's bounds fit within no box: the engine repainted more than one box's
// worth, whatever its rectangles were.
bool larger_than_a_box(const bench::Damaged& d, const std::vector<Rect>& boxes) {
  for (const Rect& b : boxes)
    if (d.x >= b.x - kRing && d.y >= b.y - kRing && d.x + d.width <= b.x + b.width + kRing &&
        d.y + d.height <= b.y + b.height + kRing)
      return false;
  return true;
}

// What a stretch of a flood repainted outside the log boxes: the area, and how many seconds passed
// between the first and the last report that had some; and of all its reports, how many had bounds
// larger than a box.
struct Beyond {
  double mpx = 0, seconds = 0;
  unsigned reports = 0, all = 0, larger = 0;
  double larger_share() const { return all ? static_cast<double>(larger) / all : 0; }
};

Beyond beyond_boxes(const std::vector<bench::Damaged>& damage, Clock::time_point from, Clock::time_point to,
                    const std::vector<Rect>& boxes) {
  Beyond b;
  std::optional<Clock::time_point> first, last;
  for (const auto& d : damage) {
    if (d.at < from || d.at > to) continue;
    ++b.all;
    b.larger += larger_than_a_box(d, boxes);
    double outside = outside_boxes(d, boxes);
    if (outside <= 0) continue;
    b.mpx += outside / 1e6;
    ++b.reports;
    if (!first) first = d.at;
    last = d.at;
  }
  if (first) b.seconds = std::chrono::duration<double>(*last - *first).count();
  return b;
}

struct TenRound {
  Seen flood, scrolled;
  Beyond flood_beyond, scrolled_beyond;
  bool file_ok = false;
  std::string problem;
};

// Ten ships running with their log boxes open, the list at its top: `every` ship prints 1,000
// lines a second for 10 s, or the first alone 10,000 a second, twice; in the second flood the list
// is scrolled down after 3 s. The area outside the boxes leaves out the scroll's own draw, which
// moves the whole list.
TenRound ten_round(const Sandbox& box, const std::string& display, const std::string& program, bool every) {
  TenRound r;
  const unsigned per_second = every ? kFloodPerSecond / kTenShips : kFloodPerSecond;
  const unsigned total = per_second * kFloodSeconds;
  std::vector<std::string> scripts;
  for (unsigned i = 0; i < kTenShips; ++i) scripts.push_back(every || i == 0 ? flood_script(total, per_second) : quiet_script());
  Driven w;
  drive(w, box, display, program, kTenShips, scripts);
  if (!w.problem.empty()) {
    r.problem = w.problem;
    return r;
  }
  auto rects = [&] {
    std::vector<Rect> out;
    auto got = w.driver->execute(kBoxRects);
    if (got.ok() && got->is_array())
      for (const auto& a : *got) out.push_back({a[0].get<double>(), a[1].get<double>(), a[2].get<double>(), a[3].get<double>()});
    return out;
  };
  const auto stretch = std::chrono::seconds(kFloodSeconds);
  (void)w.driver->execute(kScrollList, json::array({0}));
  std::this_thread::sleep_for(kStill);
  const std::vector<Rect> at_top = rects();
  {
    bench::DrawRecorder draws(display, w.window);
    CpuSince cpu(w.ui, w.web);
    auto t0 = Clock::now();
    if (auto go = w.go(true); !go.ok()) {
      r.problem = "go: " + go.error();
      return r;
    }
    std::this_thread::sleep_until(t0 + stretch);
    r.flood = seen_of(draws, t0, t0 + stretch);
    cpu.into(r.flood);
    r.flood_beyond = beyond_boxes(draws.damage(), t0, t0 + stretch, at_top);
  }
  if (!w.box_ends_with(flood_line(total - 1), std::chrono::seconds(40))) {
    r.problem = "the first ship's last line was not in its box 40 s after the flood";
    return r;
  }
  std::this_thread::sleep_for(kStill);
  {
    bench::DrawRecorder draws(display, w.window);
    auto t0 = Clock::now();
    if (auto go = w.go(true); !go.ok()) {
      r.problem = "go: " + go.error();
      return r;
    }
    std::this_thread::sleep_until(t0 + kScrollAfter);
    (void)w.driver->execute(kScrollList, json::array({kScrollPx}));
    const auto scrolled_at = Clock::now();
    const std::vector<Rect> scrolled = rects();
    std::this_thread::sleep_until(t0 + stretch);
    r.scrolled = seen_of(draws, t0, t0 + stretch);
    Beyond before = beyond_boxes(draws.damage(), t0, scrolled_at, at_top);
    // From the draw after the scroll's own.
    auto after = scrolled_at;
    for (const auto& d : draws.damage())
      if (d.at > scrolled_at) {
        after = d.at + std::chrono::microseconds(1);
        break;
      }
    r.scrolled_beyond = beyond_boxes(draws.damage(), after, t0 + stretch, scrolled);
    r.scrolled_beyond.mpx += before.mpx;
    r.scrolled_beyond.reports += before.reports;
    r.scrolled_beyond.all += before.all;
    r.scrolled_beyond.larger += before.larger;
    r.scrolled_beyond.seconds = std::max(before.seconds, r.scrolled_beyond.seconds);
  }
  std::string why;
  r.file_ok = true;
  for (const auto& pier : w.piers) {
    if (!every && pier != w.pier) continue;
    r.file_ok = r.file_ok && poll_until([&] { return file_holds_all(box.log_file(pier), "flood ", 2 * total, &why); },
                                        std::chrono::seconds(10));
  }
  if (!r.file_ok) r.problem = why;
  return r;
}

struct TenFigures {
  std::vector<double> mpx, scrolled_mpx, beyond_mpx, scrolled_beyond_mpx, beyond_seconds, scrolled_beyond_seconds,
      larger, scrolled_larger, p99, scrolled_p99, per_second, ui, web;
  int file_ok = 0, rounds = 0;
  std::string commonest;  // of the last round's first flood
  void add(const TenRound& o) {
    if (o.flood.p99 < 0 || o.scrolled.p99 < 0) return;
    ++rounds;
    commonest = o.flood.commonest;
    mpx.push_back(o.flood.mpx);
    scrolled_mpx.push_back(o.scrolled.mpx);
    beyond_mpx.push_back(o.flood_beyond.mpx);
    scrolled_beyond_mpx.push_back(o.scrolled_beyond.mpx);
    beyond_seconds.push_back(o.flood_beyond.seconds);
    scrolled_beyond_seconds.push_back(o.scrolled_beyond.seconds);
    larger.push_back(o.flood_beyond.larger_share() * 100);
    scrolled_larger.push_back(o.scrolled_beyond.larger_share() * 100);
    p99.push_back(o.flood.p99);
    scrolled_p99.push_back(o.scrolled.p99);
    per_second.push_back(o.flood.per_second);
    ui.push_back(o.flood.ui_cpu);
    web.push_back(o.flood.web_cpu);
    file_ok += o.file_ok;
  }
};

void bench_ten(const Sandbox& box, const std::string& display, int rounds) {
  TenFigures ten, one;
  for (int i = 0; i < rounds; ++i) {
    TenRound t = ten_round(box, display, g_program, true);
    if (!t.problem.empty()) std::printf("  (ten round %d: %s)\n", i + 1, t.problem.c_str());
    ten.add(t);
    TenRound o = ten_round(box, display, g_program, false);
    if (!o.problem.empty()) std::printf("  (one-ship round %d: %s)\n", i + 1, o.problem.c_str());
    one.add(o);
    std::fflush(stdout);
  }
  std::printf("  ten: %u ships running with their log boxes open at 800x600, the list at its top, each printing"
              " %u lines/s for %u s, %d of %d rounds; against the same window with only the first ship printing"
              " %u lines/s, %d rounds; a second flood with the list scrolled %u px down %lld s into it\n",
              kTenShips, kFloodPerSecond / kTenShips, kFloodSeconds, ten.rounds, rounds, kFloodPerSecond, one.rounds,
              kScrollPx, static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kScrollAfter).count()));
  const char* o = "one ship";
  row("area repainted", ten.mpx, o, one.mpx, "Mpx", 1);
  row("area repainted, list scrolled", ten.scrolled_mpx, o, one.scrolled_mpx, "Mpx", 1);
  row("area outside the log boxes", ten.beyond_mpx, o, one.beyond_mpx, "Mpx", 1, 1);
  row("area outside the boxes, list scrolled", ten.scrolled_beyond_mpx, o, one.scrolled_beyond_mpx, "Mpx", 1, 1);
  row("damage reports larger than a box", ten.larger, o, one.larger, "%", 1, 1);
  row("reports larger than a box, list scrolled", ten.scrolled_larger, o, one.scrolled_larger, "%", 1, 1);
  row("p99 gap between draws", ten.p99, o, one.p99, "ms", 1e3);
  row("draws per second", ten.per_second, o, one.per_second, "/s", 1, 1);
  row("CPU of the UI process", ten.ui, o, one.ui, "s", 1, 2);
  row("CPU of the web process", ten.web, o, one.web, "s", 1, 2);
  std::printf("    repaints outside the boxes came over %s (one ship: %s), after the scroll over %s (one ship: %s);"
              " every line in the files, in order: %d of %d rounds (one ship: %d)\n",
              spread_text(ten.beyond_seconds, "s", 1, 1).c_str(), spread_text(one.beyond_seconds, "s", 1, 1).c_str(),
              spread_text(ten.scrolled_beyond_seconds, "s", 1, 1).c_str(),
              spread_text(one.scrolled_beyond_seconds, "s", 1, 1).c_str(), ten.file_ok, ten.rounds, one.file_ok);
  std::printf("    the commonest damage in the last round: %s; one ship's: %s\n", ten.commonest.c_str(),
              one.commonest.c_str());
  std::fflush(stdout);
}

// ---- pour: a runtime that prints as fast as it can ----

struct PourRound {
  Resident idle, peak, after;  // of the UI process
  double capped_at = -1;                               // seconds after go, when ended at the cap
  Seen seen;
  double shown_after = -1;
  uint64_t printed = 0;
  bool file_ok = false;
  std::string problem;
};

PourRound pour_round(const Sandbox& box, const std::string& display, const std::string& program) {
  PourRound r;
  Driven w;
  drive(w, box, display, program, 1, {pour_script()});
  if (!w.problem.empty()) {
    r.problem = w.problem;
    return r;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  r.idle = resident_of(w.ui);
  const std::string printed_file = w.pier + "/.run.printed";
  bench::DrawRecorder draws(display, w.window);
  CpuSince cpu(w.ui, w.web);
  auto t0 = Clock::now();
  if (auto go = w.go(); !go.ok()) {
    r.problem = "go: " + go.error();
    return r;
  }
  // Resident memory every 100 ms while the lines pour out; nothing asks the page anything.
  const auto stretch = std::chrono::seconds(kPourSeconds);
  while (Clock::now() < t0 + stretch || !hollin::fs::exists(printed_file)) {
    Resident now = resident_of(w.ui);
    r.peak.all = std::max(r.peak.all, now.all);
    r.peak.anon = std::max(r.peak.anon, now.anon);
    if (now.all > kRssCapMib) {
      r.capped_at = std::chrono::duration<double>(Clock::now() - t0).count();
      break;
    }
    if (Clock::now() > t0 + stretch + std::chrono::seconds(30)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  r.seen = seen_of(draws, t0, std::min(Clock::now(), t0 + stretch));
  cpu.into(r.seen);
  if (r.capped_at >= 0) {
    ::kill(w.ui, SIGKILL);
    r.problem = "ended at the cap";
    return r;
  }
  {
    std::ifstream f(printed_file);
    f >> r.printed;
  }
  if (r.printed == 0) {
    r.problem = "the runtime printed nothing";
    return r;
  }
  const std::string last = numbered(kPourText, r.printed - 1);
  if (w.box_ends_with(last, std::chrono::seconds(60)))
    r.shown_after = std::chrono::duration<double>(Clock::now() - t0).count();
  else
    r.problem = "the last line was not in the box a minute after the runtime stopped";
  std::this_thread::sleep_for(std::chrono::seconds(10));
  r.after = resident_of(w.ui);
  std::string why;
  r.file_ok = poll_until([&] { return file_holds_all(box.log_file(w.pier), "pour ", r.printed, &why); },
                         std::chrono::seconds(30));
  if (!r.file_ok) r.problem += (r.problem.empty() ? "" : "; ") + why;
  return r;
}

struct PourFigures {
  std::vector<double> idle, peak, after, idle_anon, peak_anon, after_anon, worst, p99, ui, web, printed, shown_after,
      capped_at;
  int file_ok = 0, rounds = 0;
  void add(const PourRound& o) {
    if (o.idle.all <= 0) return;
    ++rounds;
    idle.push_back(o.idle.all);
    idle_anon.push_back(o.idle.anon);
    peak.push_back(o.peak.all);
    peak_anon.push_back(o.peak.anon);
    if (o.capped_at >= 0) {
      capped_at.push_back(o.capped_at);
      return;
    }
    after.push_back(o.after.all);
    after_anon.push_back(o.after.anon);
    worst.push_back(o.seen.worst);
    p99.push_back(o.seen.p99);
    ui.push_back(o.seen.ui_cpu);
    web.push_back(o.seen.web_cpu);
    printed.push_back(static_cast<double>(o.printed));
    if (o.shown_after >= 0) shown_after.push_back(o.shown_after);
    file_ok += o.file_ok;
  }
};

void pour_rows(const char* who, const PourFigures& f, const std::vector<double>& floor_worst) {
  std::string w = who;
  char bound[64];
  std::snprintf(bound, sizeof bound, "(bound %.0f MiB)", kRssBoundMib);
  row(w + "UI resident memory, peak " + bound, f.peak, "idle", f.idle, "MiB", 1);
  row(w + "UI resident memory 10 s after", f.after, "idle", f.idle, "MiB", 1);
  row(w + "UI anonymous memory, peak", f.peak_anon, "idle", f.idle_anon, "MiB", 1);
  row(w + "UI anonymous memory 10 s after", f.after_anon, "idle", f.idle_anon, "MiB", 1);
  row(w + "worst gap between draws", f.worst, "floor worst", floor_worst, "ms", 1e3);
  row(w + "p99 gap between draws", f.p99, "floor worst", floor_worst, "ms", 1e3);
  std::printf("    %sended at the %.0f MiB cap: %zu of %d rounds, %s after go; lines printed %s; every line in the"
              " file, in order: %d; last line in the box %s after go; CPU UI %s, web %s\n",
              who, kRssCapMib, f.capped_at.size(), f.rounds, spread_text(f.capped_at, "s", 1, 1).c_str(),
              spread_text(f.printed, "million", 1e-6, 2).c_str(), f.file_ok,
              spread_text(f.shown_after, "s", 1, 1).c_str(), spread_text(f.ui, "s", 1, 1).c_str(),
              spread_text(f.web, "s", 1, 1).c_str());
}

void bench_pour(const Sandbox& box, const std::string& display, int rounds) {
  PourFigures f, other;
  std::vector<double> floor_worst;
  for (int i = 0; i < rounds; ++i) {
    PourRound o = pour_round(box, display, g_program);
    if (!o.problem.empty()) std::printf("  (pour round %d: %s)\n", i + 1, o.problem.c_str());
    f.add(o);
    std::string problem;
    Seen floor = floor_round(box, display, &problem);
    if (floor.worst >= 0) floor_worst.push_back(floor.worst);
    if (!problem.empty()) std::printf("  (floor round %d: %s)\n", i + 1, problem.c_str());
    if (g_against.empty()) continue;
    PourRound a = pour_round(box, display, g_against);
    if (!a.problem.empty()) std::printf("  (pour round %d of the other build: %s)\n", i + 1, a.problem.c_str());
    other.add(a);
    std::fflush(stdout);
  }
  std::printf("  pour: the card's runtime prints numbered lines as fast as the pipe takes them for %u s into"
              " the open log box; the UI process's resident memory against its own just before, the window's"
              " draws against the worst gap of the engine's floor (as in the flood), measured in turn\n",
              kPourSeconds);
  pour_rows("", f, floor_worst);
  if (!g_against.empty()) {
    pour_rows("other build: ", other, floor_worst);
    row("against: UI resident memory, peak", f.peak, "other build", other.peak, "MiB", 1);
    row("against: UI anonymous memory, peak", f.peak_anon, "other build", other.peak_anon, "MiB", 1);
  }
  std::fflush(stdout);
}

// ---- busy: events that tell a newest state while the page takes nothing ----

constexpr unsigned kBusyEvents = 1000000;
constexpr unsigned kBusySeconds = 30;

// Has the program send the events, then keeps the page's script busy for the given seconds.
const char* kBusyStart = R"JS(
const count = arguments[0], seconds = arguments[1], done = arguments[arguments.length - 1];
window.__HOLLIN__.invoke('plugin:automation|emit', {
  event: 'download-progress', count, payload: { percent: 50, downloaded: 1, total: 2 } }).then(
  () => {
    setTimeout(() => { const t = Date.now(); while (Date.now() - t < seconds * 1000) {} }, 0);
    done(true);
  },
  (e) => done(String(e)));
)JS";

struct BusyRound {
  Resident idle, peak, after;  // of the UI process
  double most = -1;            // the most events that waited at once
  std::string problem;
};

BusyRound busy_round(const Sandbox& box, const std::string& display, const std::string& program) {
  BusyRound r;
  box.write_registry(0);
  Driven w;
  if (!open_window(w, box, display, program)) {
    r.problem = w.problem;
    return r;
  }
  w.ui = driven_program();
  if (w.ui <= 0) {
    r.problem = "no program to watch";
    return r;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  r.idle = resident_of(w.ui);
  auto started = w.driver->execute_async(kBusyStart, json::array({kBusyEvents, kBusySeconds}));
  if (!started.ok() || *started != true) {
    r.problem = "emit: " + (started.ok() ? started->dump() : started.error());
    return r;
  }
  auto t0 = Clock::now();
  while (Clock::now() < t0 + std::chrono::seconds(kBusySeconds)) {
    Resident now = resident_of(w.ui);
    r.peak.all = std::max(r.peak.all, now.all);
    r.peak.anon = std::max(r.peak.anon, now.anon);
    if (now.all > kRssCapMib) {
      ::kill(w.ui, SIGKILL);
      r.problem = "ended at the cap";
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The page answers again once its script is done and it has taken what waited.
  if (!poll_until([&] { return w.driver->execute("return true;").ok(); }, std::chrono::seconds(120))) {
    r.problem = "the page never came back";
    return r;
  }
  for (int i = 0; i < 100; ++i) {
    Resident now = resident_of(w.ui);
    r.peak.all = std::max(r.peak.all, now.all);
    r.peak.anon = std::max(r.peak.anon, now.anon);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  r.after = resident_of(w.ui);
  auto waiting = w.driver->invoke("plugin:automation|events_waiting", json::object());
  if (waiting.ok() && waiting->value("ok", false) == true) r.most = (*waiting)["value"]["most"].get<double>();
  return r;
}

struct BusyFigures {
  std::vector<double> idle, peak, after, idle_anon, peak_anon, after_anon, most;
  void add(const BusyRound& o) {
    if (o.idle.all <= 0 || o.after.all <= 0) return;
    idle.push_back(o.idle.all);
    idle_anon.push_back(o.idle.anon);
    peak.push_back(o.peak.all);
    peak_anon.push_back(o.peak.anon);
    after.push_back(o.after.all);
    after_anon.push_back(o.after.anon);
    if (o.most >= 0) most.push_back(o.most);
  }
};

void busy_rows(const char* who, const BusyFigures& f) {
  std::string w = who;
  row(w + "UI resident memory, peak", f.peak, "idle", f.idle, "MiB", 1);
  row(w + "UI resident memory 10 s after", f.after, "idle", f.idle, "MiB", 1);
  row(w + "UI anonymous memory, peak", f.peak_anon, "idle", f.idle_anon, "MiB", 1);
  row(w + "UI anonymous memory 10 s after", f.after_anon, "idle", f.idle_anon, "MiB", 1);
  std::printf("    %smost events waiting at once %s\n", who, spread_text(f.most, "", 1).c_str());
}

void bench_busy(const Sandbox& box, const std::string& display, int rounds) {
  BusyFigures f, other;
  for (int i = 0; i < rounds; ++i) {
    BusyRound o = busy_round(box, display, g_program);
    if (!o.problem.empty()) std::printf("  (busy round %d: %s)\n", i + 1, o.problem.c_str());
    f.add(o);
    if (g_against.empty()) continue;
    BusyRound a = busy_round(box, display, g_against);
    if (!a.problem.empty()) std::printf("  (busy round %d of the other build: %s)\n", i + 1, a.problem.c_str());
    other.add(a);
    std::fflush(stdout);
  }
  std::printf("  busy: %u download-progress events sent while the page's script is busy for %u s; the UI"
              " process's resident memory against its own just before\n",
              kBusyEvents, kBusySeconds);
  busy_rows("", f);
  if (!g_against.empty()) {
    busy_rows("other build: ", other);
    row("against: UI resident memory, peak", f.peak, "other build", other.peak, "MiB", 1);
    row("against: UI resident memory 10 s after", f.after, "other build", other.after, "MiB", 1);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // A busy loop of --load, which goes when this program's parent goes.
  if (argc == 2 && std::string(argv[1]) == "--spin") {
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) return 0;
    volatile uint64_t n = 0;
    for (;;) n = n + 1;
  }
  g_self = bench::own_program(argv[0]);
  int rounds = 5;
  std::vector<unsigned> ship_counts = {20};
  std::string only;
  // The flood's rounds on the machine as it is, then on a busy one; --load N: at N alone.
  std::vector<unsigned> loads = {0, 30};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--rounds") rounds = std::max(1, std::atoi(v.c_str()));
    if (a == "--only") only = v;
    if (a == "--program") g_program = v;
    if (a == "--against") g_against = v;
    if (a == "--load") loads = {static_cast<unsigned>(std::max(0, std::atoi(v.c_str())))};
    if (a == "--ships") {
      ship_counts.clear();
      std::stringstream ss(v);
      for (std::string n; std::getline(ss, n, ',');) ship_counts.push_back(static_cast<unsigned>(std::atoi(n.c_str())));
    }
  }
  if (ship_counts.empty()) ship_counts = {20};
  hollin::ignore_sigpipe();
  adopt_orphans();
  bench::init_x_threads();
  Display x;
  auto display = x.open();
  if (!display) {
    std::printf("  (window benchmark not run: no X display)\n");
    return 0;
  }
  g_x_server = x.pid();
  if (::access(HOLLIN_BENCH_MINIBROWSER, X_OK) != 0)
    std::printf("  (reference missing: %s; its figures are left out)\n", HOLLIN_BENCH_MINIBROWSER);
  Sandbox box;
  // Before the sandbox goes: nothing the run started outlives it.
  struct EndAll {
    ~EndAll() {
      auto left = end_everything_started();
      if (left.empty()) return;
      std::string names;
      for (const auto& n : left) names += " " + n;
      std::printf("  (ended %zu processes left at the end:%s)\n", left.size(), names.c_str());
    }
  } end_all;
  std::printf("window: %d rounds; start: ours as a person starts it and MiniBrowser (a local page of the same"
              " background, WEBKIT_DISABLE_COMPOSITING_MODE=1 as the window) in turn\n",
              rounds);
  std::fflush(stdout);
  if (only.empty() || only == "start")
    for (unsigned n : ship_counts) bench_start(box, *display, n, rounds);
  if (only.empty() || only == "flood")
    for (unsigned load : loads) bench_flood(box, *display, ship_counts.front(), rounds, load);
  if (only.empty() || only == "ten") bench_ten(box, *display, rounds);
  if (only.empty() || only == "pour") bench_pour(box, *display, rounds);
  if (only.empty() || only == "busy") bench_busy(box, *display, rounds);
  return 0;
}
