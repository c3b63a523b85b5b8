// The window against the engine's own small browser and against itself idle, in the same run, rounds
// taken in turn (ours, the reference, ours, ...):
//  - start: the program as a person starts it against MiniBrowser opening a local page of the
//    same background, both without GPU compositing (as the window runs): the time from the spawn
//    until the window shows the page (for us also the ship list), seen from outside through the X
//    server's damage reports and the window's pixels; how often the window is drawn in the 5 s
//    after; then the total PSS of the program and every process under it;
//  - flood: the card's Restart starts a fake runtime that prints numbered lines at a steady rate
//    into the open log box of its card, through the runtime's own pipe, against the same window
//    idle just before: gaps between animation frames, window draws, CPU time of the program and of
//    its web process; every line checked in the ship log file and the newest in the box.
// Everything runs under an X server of its own when DISPLAY is unset, with private data folders.
//
//   bench_window [--rounds N] [--ships N[,N...]] [--only start|flood] [--program PATH] [--against PATH]
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include <vector>

#include <nlohmann/json.hpp>

#include "../bench_support.h"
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

 private:
  Child server_;
};

// ---- a private home: data folders, a registry, the fake runtime on PATH ----

class Sandbox {
 public:
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  Sandbox() {
    auto d = hollin::fs::make_private_temp_dir("hollin-bench-window-");
    if (!d.ok()) {
      std::fprintf(stderr, "no temporary folder: %s\n", d.error().c_str());
      std::exit(1);
    }
    root_ = *d;
    for (const char* sub : {"data/hollin", "bin", "piers", "cache", "config"}) (void)hollin::fs::create_dir_all(sub_(sub));
    (void)::symlink(HOLLIN_BENCH_FAKE_URBIT, sub_("bin/urbit").c_str());
  }
  ~Sandbox() { (void)hollin::fs::remove_all(root_); }

  std::string pier(unsigned i) const { return sub_("piers/" + std::string(kNames[i % 20]) + std::to_string(i / 20)); }
  std::string data_dir() const { return sub_("data/hollin"); }
  std::string log_file(const std::string& pier) const {
    return hollin::commands::ship_logs_folder(data_dir()) + "/" + hollin::commands::ship_log_file_name(pier);
  }
  // `ships` stopped ships; with a flood script the first one's runtime is the fake one, which
  // plays the script when the card restarts it.
  void write_registry(unsigned ships, const std::string& flood_script = "") const {
    std::vector<hollin::ShipInfo> list;
    for (unsigned i = 0; i < ships; ++i) {
      hollin::ShipInfo s;
      s.pierPath = pier(i);
      s.name = s.pierPath.substr(s.pierPath.rfind('/') + 1);  // a restart boots "<parent>/<name>"
      s.azimuthName = "~" + std::string(kNames[i % 20]);
      s.status = "stopped";
      s.binaryPath = "/nonexistent/urbit";
      (void)hollin::fs::remove_all(s.pierPath);
      (void)hollin::fs::create_dir_all(s.pierPath);
      if (i == 0 && !flood_script.empty()) {
        s.binaryPath = s.pierPath + "/.run";
        (void)::symlink(HOLLIN_BENCH_FAKE_URBIT, s.binaryPath.c_str());
        (void)hollin::fs::write_file_atomic(s.binaryPath + ".script", flood_script);
      }
      list.push_back(std::move(s));
    }
    (void)hollin::fs::write_file_atomic(data_dir() + "/hollin_ships.json", hollin::registry_to_pretty(list));
    (void)hollin::fs::remove_all(hollin::commands::ship_logs_folder(data_dir()));
  }
  std::map<std::string, std::string> env(const std::string& display, bool reference = false) const {
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> e = {{"DISPLAY", display},
            {"XDG_DATA_HOME", sub_("data")},
            {"XDG_CACHE_HOME", sub_("cache")},
            {"XDG_CONFIG_HOME", sub_("config")},
            {"MESA_SHADER_CACHE_DISABLE", "true"},
            {"PATH", sub_("bin") + ":" + (path ? path : "/usr/bin:/bin")}};
    // The window draws without GPU compositing (its own setting); the reference is told the same.
    if (reference) e["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    return e;
  }

 private:
  std::string sub_(const std::string& rel) const { return root_ + "/" + rel; }
  std::string root_;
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
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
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

// Pss, the private part (Private_Clean + Private_Dirty) and the anonymous pages of a process.
Pages pages_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  Pages p;
  while (f >> key) {
    double kib = 0;
    if (key == "Pss:") {
      f >> p.pss;
    } else if (key == "Anonymous:") {
      f >> p.anon;
    } else if (key == "Private_Clean:" || key == "Private_Dirty:") {
      f >> kib;
      p.priv += kib;
    }
    std::string rest;
    std::getline(f, rest);
  }
  return p;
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
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  for (int i = 3; i < 14; ++i) rest >> field;  // state ... cmajflt
  double utime = 0, stime = 0;
  rest >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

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
  Memory memory;
};

StartRound start_one(bench::PaintWatch& watch, const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env, bool ours) {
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
  return r;
}

std::vector<std::string> reference_argv(const std::string& page) {
  return {HOLLIN_BENCH_MINIBROWSER, "file://" HOLLIN_BENCH_WINDOW_DIR "/" + page};
}

struct StartFigures {
  std::vector<double> mapped, page, ships, pss, priv, anon, repaints;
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
    for (const auto& [name, mib] : r.memory.by_name) parts[name].push_back(mib);
  }
};

void bench_start(const Sandbox& box, const std::string& display, unsigned ships, int rounds) {
  bench::PaintWatch watch(display);
  if (!watch.ok()) {
    std::printf("  (start not measured: %s)\n", watch.error().c_str());
    return;
  }
  StartFigures ours, ref, other;
  for (int i = 0; i < rounds; ++i) {
    box.write_registry(ships);
    ours.add(start_one(watch, {g_program}, box.env(display), true));
    ref.add(start_one(watch, reference_argv("blank.html"), box.env(display, true), false));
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
  row("window draws in the 5 s after, " + n, ours.repaints, mb, ref.repaints, "", 1);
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

std::string flood_line(unsigned n) {
  std::string t = kFloodText;
  return t.replace(t.find("{}"), 2, std::to_string(n));
}

// The runtime comes up, waits for "go" on its standard input, then prints the numbered lines.
std::string flood_script(unsigned total) {
  return "mkpier\nlock\nout urbit 3.1\nout http: web interface live on http://localhost:8080\nstdin-until go\n"
         "out-rate 0 " +
         std::to_string(total - 1) + " " + std::to_string(kFloodPerSecond) + " " + kFloodText + "\nwait-stdin\n";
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

// Records the gaps between animation frames until the log box ends with `arguments[0]` (or, when
// that is null, for `arguments[1]` seconds); the figures land in window.__bench.result.
const char* kWatchFrames = R"JS(
  const [lastText, seconds] = arguments;
  const box = document.querySelector(".log-terminal");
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
    const end = box && box.lastElementChild && box.lastElementChild.previousElementSibling;
    const finished = lastText === null ? elapsed >= seconds * 1000 : !!end && end.textContent === lastText;
    if (!finished && elapsed < limitMs) return setTimeout(check, 50);
    state.on = false;
    const gaps = state.gaps.slice().sort((a, b) => a - b);
    state.result = {
      finished,
      seconds: elapsed / 1000,
      p99: gaps[Math.min(gaps.length - 1, Math.floor(gaps.length * 0.99))],
      max: gaps[gaps.length - 1],
      frames: gaps.length,
      shown: box ? [...box.querySelectorAll(".log-line")].map((e) => e.textContent) : [],
    };
  };
  setTimeout(check, 50);
  return true;
)JS";

// One watched stretch of the window: frame gaps and the CPU time of the program and its web
// process.
struct Stretch {
  double p99_ms = -1, max_ms = -1, seconds = 0, ui_cpu = -1, web_cpu = -1;
  double frames = 0, repaints = 0;  // animation frames of the page; draws of the window on the X server
  bool finished = false;
  std::vector<std::string> shown;
};

struct FloodRound {
  Stretch idle, flood;
  bool file_ok = false, box_ok = false;
  unsigned late = 0;  // lines of the file after a later one
  std::string problem;
};

// Whether the ship log file holds each of the flood's lines 0..total-1 exactly once (the reason
// in `*why` when not); lines out of order are counted in `*late`.
bool file_holds_all(const std::string& file, unsigned total, std::string* why, unsigned* late) {
  std::ifstream f(file);
  std::vector<unsigned> seen(total, 0);
  std::string l;
  unsigned last = 0;
  *late = 0;
  while (std::getline(f, l)) {
    size_t at = l.find("] flood ");
    if (at == std::string::npos) continue;
    unsigned n = static_cast<unsigned>(std::strtoul(l.c_str() + at + 8, nullptr, 10));
    if (n >= total) continue;
    if (n < last) ++*late;
    last = n;
    ++seen[n];
  }
  unsigned missing = static_cast<unsigned>(std::count(seen.begin(), seen.end(), 0u));
  unsigned twice = static_cast<unsigned>(std::count_if(seen.begin(), seen.end(), [](unsigned c) { return c > 1; }));
  if (missing || twice)
    *why = std::to_string(missing) + " lines missing from the file, " + std::to_string(twice) + " there twice";
  return missing == 0 && twice == 0;
}

// The driver leaves the program it started behind when that no longer answers: every copy of
// the program under this process (not the X server) is ended here, with its web processes.
void end_driven_program() {
  for (const auto& [pid, name] : tree_of(::getpid()))
    if (name == "hollin")
      for (const auto& [child, child_name] : tree_of(pid)) ::kill(child, SIGKILL);
}

// The program the driver started and its web process.
std::pair<pid_t, pid_t> driven_pids() {
  pid_t ui = -1, web = -1;
  for (const auto& [pid, name] : tree_of(::getpid()))
    if (name == "hollin") ui = pid;
  if (ui > 0)
    for (const auto& [pid, name] : tree_of(ui))
      if (role_of(name) == "web") web = pid;
  return {ui, web};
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

// Watches the window from `start()` until the page has its figures (the box shows `last_text`, or
// `seconds` have passed when that is null); the same polling in both stretches.
Result<Stretch> watch_stretch(hollin::e2e::WebDriver& d, bench::PaintWatch& watch, const json& last_text,
                              unsigned seconds, const std::function<Status()>& start) {
  auto [ui, web] = driven_pids();
  if (ui <= 0 || web <= 0) return hollin::Err(std::string("no program or web process to measure"));
  auto watching = d.execute(kWatchFrames, json::array({last_text, seconds}));
  if (!watching.ok()) return std::move(watching).take_error();
  watch.attach(ui);
  watch.count_repaints();
  double ui0 = cpu_seconds(ui), web0 = cpu_seconds(web);
  if (start) HOLLIN_TRY(start());
  json result;
  bool got = poll_until(
      [&] {
        watch.run(Clock::now());
        auto r = d.execute("return window.__bench && window.__bench.result;");
        if (r.ok() && r->is_object()) result = *r;
        return result.is_object();
      },
      std::chrono::seconds(seconds + 45));
  if (!got) return hollin::Err(std::string("the page had not taken in the flood 40 s after its end"));
  Stretch s;
  s.repaints = watch.repaints();
  s.frames = result.value("frames", 0.0);
  s.ui_cpu = cpu_seconds(ui) - ui0;
  s.web_cpu = cpu_seconds(web) - web0;
  s.p99_ms = result.value("p99", -1.0);
  s.max_ms = result.value("max", -1.0);
  s.seconds = result.value("seconds", 0.0);
  s.finished = result.value("finished", false);
  s.shown = result.value("shown", std::vector<std::string>{});
  return s;
}

FloodRound flood_round(const Sandbox& box, const std::string& display, unsigned ships, const std::string& program) {
  FloodRound r;
  bench::PaintWatch watch(display);
  const unsigned total = kFloodPerSecond * kFloodSeconds;
  box.write_registry(ships, flood_script(total));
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
    r.problem = driver.error();
    return r;
  }
  hollin::e2e::WebDriver& d = *driver;
  struct Ender {
    ~Ender() { end_driven_program(); }
  } ender;
  if (auto s = d.new_session(program, "Hollin"); !s.ok()) {
    r.problem = s.error();
    return r;
  }
  const std::string pier = box.pier(0);
  const std::string name = "~" + std::string(kNames[0]);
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
      r.problem = std::string("no ") + label + " button on the card";
      return r;
    }
  }
  if (!poll_until([&] {
        auto shows = d.execute(kCardShows, json::array({name, "● Running"}));
        return shows.ok() && *shows == true;
      },
      std::chrono::seconds(30))) {
    r.problem = "the ship never came up";
    return r;
  }
  auto idle = watch_stretch(d, watch, nullptr, kFloodSeconds, nullptr);
  if (!idle.ok()) {
    r.problem = "idle: " + idle.error();
    return r;
  }
  r.idle = *idle;
  auto flood = watch_stretch(d, watch, flood_line(total - 1), kFloodSeconds, [&]() -> Status {
    auto go = d.invoke("send_dojo", {{"pierPath", pier}, {"command", "go"}});
    if (!go.ok()) return std::move(go).take_error();
    if (go->value("ok", false) != true) return hollin::Err(go->dump());
    return hollin::ok();
  });
  if (!flood.ok()) {
    r.problem = "flood: " + flood.error();
    return r;
  }
  r.flood = *flood;
  // The box keeps the newest lines: they must be the flood's last ones, in order.
  const auto& shown = r.flood.shown;
  r.box_ok = r.flood.finished && !shown.empty();
  for (size_t i = 0; r.box_ok && i < shown.size(); ++i)
    r.box_ok = shown[i] == flood_line(total - static_cast<unsigned>(shown.size()) + static_cast<unsigned>(i));
  if (!r.box_ok) r.problem = "the log box does not end with the flood's last lines";
  std::string why;
  r.file_ok = poll_until([&] { return file_holds_all(box.log_file(pier), total, &why, &r.late); },
                         std::chrono::seconds(10));
  if (!r.file_ok) r.problem += (r.problem.empty() ? "" : "; ") + why;
  return r;
}

struct FloodFigures {
  std::vector<double> p99, idle_p99, worst, idle_worst, web, idle_web, ui, idle_ui, taken, late, frames, idle_frames,
      draws, idle_draws;
  int file_ok = 0, box_ok = 0;
  void add(const FloodRound& o) {
    if (o.flood.p99_ms < 0 || o.idle.p99_ms < 0) return;
    p99.push_back(o.flood.p99_ms / 1e3);
    idle_p99.push_back(o.idle.p99_ms / 1e3);
    worst.push_back(o.flood.max_ms / 1e3);
    idle_worst.push_back(o.idle.max_ms / 1e3);
    web.push_back(o.flood.web_cpu);
    idle_web.push_back(o.idle.web_cpu);
    ui.push_back(o.flood.ui_cpu);
    idle_ui.push_back(o.idle.ui_cpu);
    taken.push_back(o.flood.seconds);
    // Per second, as the flood's stretch lasts until its last line is in the box.
    frames.push_back(o.flood.frames / std::max(0.1, o.flood.seconds));
    idle_frames.push_back(o.idle.frames / std::max(0.1, o.idle.seconds));
    draws.push_back(o.flood.repaints / std::max(0.1, o.flood.seconds));
    idle_draws.push_back(o.idle.repaints / std::max(0.1, o.idle.seconds));
    late.push_back(o.late);
    file_ok += o.file_ok;
    box_ok += o.box_ok;
  }
};

void bench_flood(const Sandbox& box, const std::string& display, unsigned ships, int rounds) {
  FloodFigures f, other;
  for (int i = 0; i < rounds; ++i) {
    FloodRound o = flood_round(box, display, ships, g_program);
    if (!o.problem.empty()) std::printf("  (flood round %d: %s)\n", i + 1, o.problem.c_str());
    f.add(o);
    if (g_against.empty()) continue;
    FloodRound a = flood_round(box, display, ships, g_against);
    if (!a.problem.empty()) std::printf("  (flood round %d of the other build: %s)\n", i + 1, a.problem.c_str());
    other.add(a);
  }
  const char* idle = "idle";
  std::printf("  flood: %u lines/s for %u s from the card's runtime into its open log box, %zu of %d rounds;"
              " reference: the same window idle for %u s just before\n",
              kFloodPerSecond, kFloodSeconds, f.p99.size(), rounds, kFloodSeconds);
  row("p99 frame gap", f.p99, idle, f.idle_p99, "ms", 1e3, 1);
  row("longest frame gap", f.worst, idle, f.idle_worst, "ms", 1e3, 1);
  row("animation frames per second", f.frames, idle, f.idle_frames, "/s", 1);
  row("window draws per second", f.draws, idle, f.idle_draws, "/s", 1);
  row("CPU of the web process", f.web, idle, f.idle_web, "s", 1, 2);
  row("CPU of the program (UI process)", f.ui, idle, f.idle_ui, "s", 1, 2);
  std::printf("    every line in the file: %d of %zu rounds; lines after a later one in the file %s;"
              " log box ends with the last lines: %d of %zu rounds; last line in the box after %s\n",
              f.file_ok, f.p99.size(), spread_text(f.late, "", 1).c_str(), f.box_ok, f.p99.size(),
              spread_text(f.taken, "s", 1, 2).c_str());
  if (!g_against.empty()) {
    const char* o = "other build";
    row("  against: p99 frame gap", f.p99, o, other.p99, "ms", 1e3, 1);
    row("  against: longest frame gap", f.worst, o, other.worst, "ms", 1e3, 1);
    row("  against: CPU of the web process", f.web, o, other.web, "s", 1, 2);
    row("  against: CPU of the program", f.ui, o, other.ui, "s", 1, 2);
    std::printf("    other build: every line in the file %d, box ends with the last lines %d, of %zu rounds\n",
                other.file_ok, other.box_ok, other.p99.size());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::vector<unsigned> ship_counts = {20};
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--rounds") rounds = std::max(1, std::atoi(v.c_str()));
    if (a == "--only") only = v;
    if (a == "--program") g_program = v;
    if (a == "--against") g_against = v;
    if (a == "--ships") {
      ship_counts.clear();
      std::stringstream ss(v);
      for (std::string n; std::getline(ss, n, ',');) ship_counts.push_back(static_cast<unsigned>(std::atoi(n.c_str())));
    }
  }
  if (ship_counts.empty()) ship_counts = {20};
  hollin::ignore_sigpipe();
  Display x;
  auto display = x.open();
  if (!display) {
    std::printf("  (window benchmark not run: no X display)\n");
    return 0;
  }
  if (::access(HOLLIN_BENCH_MINIBROWSER, X_OK) != 0)
    std::printf("  (reference missing: %s; its figures are left out)\n", HOLLIN_BENCH_MINIBROWSER);
  Sandbox box;
  std::printf("window: %d rounds; start: ours as a person starts it and MiniBrowser (a local page of the same"
              " background, WEBKIT_DISABLE_COMPOSITING_MODE=1 as the window) in turn\n",
              rounds);
  std::fflush(stdout);
  if (only.empty() || only == "start")
    for (unsigned n : ship_counts) bench_start(box, *display, n, rounds);
  if (only.empty() || only == "flood") bench_flood(box, *display, ship_counts.front(), rounds);
  return 0;
}
