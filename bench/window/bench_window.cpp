// The window against the engine's own small browser opening a blank local page, in the same run,
// rounds taken in turn (ours, the reference, ours, ...):
//  - start: from the spawn until the page says it has painted (the frame; for us also the ship
//    list), then the total PSS of the program and every process under it 5 s later;
//  - flood: ship-log lines at a steady rate into an open log box, every line checked in the ship
//    log file and the page's buffer, and the 99th percentile of the gaps between animation frames
//    (the reference's gaps are those of its blank page over the same time).
// Everything runs under an X server of its own when DISPLAY is unset, with private data folders.
//
//   bench_window [--rounds N] [--ships N[,N...]] [--only start|flood]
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
#include "commands/ships/ship_logs.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "state/ship_info.h"
#include "webdriver.h"

namespace {

using hollin::Child;
using hollin::Fd;
using hollin::SpawnOptions;
using hollin::Stdio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kSettle = std::chrono::seconds(5);  // from the paint to the memory reading
constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr unsigned kFloodPerSecond = 10000;
constexpr unsigned kFloodSeconds = 10;  // also in frames.html

const char* const kNames[] = {"zod", "nec", "bud", "wes", "sev", "per", "sut", "let", "ful", "pen",
                              "syt", "dur", "wep", "ser", "wyl", "sun", "ryp", "syx", "dyr", "nup"};

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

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
  void write_registry(unsigned ships) const {
    std::vector<hollin::ShipInfo> list;
    for (unsigned i = 0; i < ships; ++i) {
      hollin::ShipInfo s;
      s.name = "~" + std::string(kNames[i % 20]);
      s.azimuthName = s.name;
      s.pierPath = pier(i);
      s.binaryPath = "/nonexistent/urbit";
      (void)hollin::fs::create_dir_all(s.pierPath);
      list.push_back(std::move(s));
    }
    (void)hollin::fs::write_file_atomic(data_dir() + "/hollin_ships.json", hollin::registry_to_pretty(list));
    (void)hollin::fs::remove_all(hollin::commands::ship_logs_folder(data_dir()));
  }
  std::map<std::string, std::string> env(const std::string& display) const {
    const char* path = std::getenv("PATH");
    return {{"DISPLAY", display},
            {"XDG_DATA_HOME", sub_("data")},
            {"XDG_CACHE_HOME", sub_("cache")},
            {"XDG_CONFIG_HOME", sub_("config")},
            {"MESA_SHADER_CACHE_DISABLE", "true"},
            {"PATH", sub_("bin") + ":" + (path ? path : "/usr/bin:/bin")}};
  }

 private:
  std::string sub_(const std::string& rel) const { return root_ + "/" + rel; }
  std::string root_;
};

// ---- memory: PSS of a process and everything under it ----

struct Memory {
  double total_mib = 0;  // PSS
  // Pages of these processes alone: unlike PSS it does not depend on what else on the machine
  // maps the same libraries.
  double private_mib = 0;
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

// Pss and the private part (Private_Clean + Private_Dirty) of a process, in KiB.
std::pair<double, double> pss_and_private_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  double pss = 0, priv = 0;
  while (f >> key) {
    double kib = 0;
    if (key == "Pss:") {
      f >> pss;
    } else if (key == "Private_Clean:" || key == "Private_Dirty:") {
      f >> kib;
      priv += kib;
    }
    std::string rest;
    std::getline(f, rest);
  }
  return {pss, priv};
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
    auto [pss, priv] = pss_and_private_kib(pid);
    double mib = pss / 1024.0;
    m.total_mib += mib;
    m.private_mib += priv / 1024.0;
    m.by_name[role_of(name)] += mib;
  }
  return m;
}

// ---- a started program and its standard output ----

class Started {
 public:
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  Started(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) : t0_(Clock::now()) {
    // The engine writes the page's console to standard error.
    SpawnOptions o{Stdio::Null, Stdio::Null, Stdio::Pipe};
    o.env_set = env;
    o.own_process_group = true;
    auto c = hollin::spawn(argv, o);
    if (!c.ok()) {
      error_ = argv[0] + ": " + c.error();
      return;
    }
    child_ = std::move(c.value());
    out_ = child_.take_stderr();
  }
  ~Started() {
    if (child_.pid() > 0 && !child_.reaped()) {
      (void)child_.kill_group();
      (void)child_.wait();
    }
  }
  const std::string& error() const { return error_; }
  pid_t pid() const { return child_.pid(); }

  // Seconds from the spawn until a line holding `needle` came out on standard error (that line in `*line`), or
  // none by `limit`. Reads (and drops) everything else meanwhile, so the program never blocks
  // on a full pipe.
  std::optional<double> wait_for(const std::string& needle, Clock::duration limit, std::string* line = nullptr) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (!needle.empty() && l.find(needle) != std::string::npos) {
          if (line) *line = l;
          return since(t0_);
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !out_.valid()) return std::nullopt;
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[8192];
      ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) {
        out_.reset();
        return std::nullopt;
      }
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  // Keeps reading for `d`.
  void drain(Clock::duration d) { (void)wait_for("", d); }

 private:
  Clock::time_point t0_;
  Child child_;
  Fd out_;
  std::string buffer_;
  std::string error_;
};

// ---- start: time to paint and memory ----

struct StartRound {
  double frame = -1, ships = -1;  // seconds; -1 when not seen
  Memory memory;
};

StartRound start_ours(const Sandbox& box, const std::string& display, unsigned ships) {
  box.write_registry(ships);
  Started p({HOLLIN_BENCH_BINARY, "--automation"}, box.env(display));
  StartRound r;
  if (!p.error().empty()) {
    std::printf("  (ours did not start: %s)\n", p.error().c_str());
    return r;
  }
  if (auto t = p.wait_for("[hollin] painted frame", kStartLimit)) r.frame = *t;
  if (auto t = p.wait_for("[hollin] painted ships", kStartLimit)) r.ships = *t;
  if (r.frame < 0) {
    std::printf("  (ours never said it had painted)\n");
    return r;
  }
  p.drain(kSettle);
  r.memory = memory_of_tree(p.pid());
  return r;
}

std::vector<std::string> reference_argv(const std::string& page) {
  return {HOLLIN_BENCH_MINIBROWSER, "--enable-write-console-messages-to-stdout=true",
          "file://" HOLLIN_BENCH_WINDOW_DIR "/" + page};
}

StartRound start_reference(const Sandbox& box, const std::string& display) {
  Started p(reference_argv("blank.html"), box.env(display));
  StartRound r;
  if (!p.error().empty()) {
    std::printf("  (reference did not start: %s)\n", p.error().c_str());
    return r;
  }
  if (auto t = p.wait_for("[bench] painted", kStartLimit)) r.frame = *t;
  if (r.frame < 0) return r;
  p.drain(kSettle);
  r.memory = memory_of_tree(p.pid());
  return r;
}

std::string spread_text(const std::vector<double>& v, const char* unit, double scale, int digits = 0) {
  if (v.empty()) return "-";
  bench::Spread s = bench::spread_of(v);
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.*f %s [%.*f-%.*f]", digits, s.median * scale, unit, digits, s.low * scale, digits,
                s.high * scale);
  return buf;
}

// Ours over the reference: the ratio of the medians, and the range of the rounds' own ratios.
std::string over_text(const std::vector<double>& ours, const std::vector<double>& ref) {
  if (ours.empty() || ref.empty()) return "ratio not measured";
  std::vector<double> per;
  for (size_t i = 0; i < ours.size() && i < ref.size(); ++i) per.push_back(ours[i] / ref[i]);
  bench::Spread r = bench::spread_of(per);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.2fx [%.2f-%.2f]", bench::spread_of(ours).median / bench::spread_of(ref).median,
                r.low, r.high);
  return buf;
}

void line(const std::string& what, const std::string& ours, const std::string& ref, const std::string& ratio) {
  std::printf("  %-34s ours %-26s MiniBrowser %-26s ours/ref %s\n", what.c_str(), ours.c_str(), ref.c_str(),
              ratio.c_str());
  std::fflush(stdout);
}

void bench_start(const Sandbox& box, const std::string& display, unsigned ships, int rounds) {
  std::vector<double> frame, list, pss, ref_frame, ref_pss, priv, ref_priv;
  std::map<std::string, std::vector<double>> parts, ref_parts;
  for (int i = 0; i < rounds; ++i) {
    StartRound o = start_ours(box, display, ships);
    if (o.frame >= 0) {
      frame.push_back(o.frame);
      pss.push_back(o.memory.total_mib);
      priv.push_back(o.memory.private_mib);
      for (const auto& [name, mib] : o.memory.by_name) parts[name].push_back(mib);
    }
    if (o.ships >= 0) list.push_back(o.ships);
    StartRound r = start_reference(box, display);
    if (r.frame >= 0) {
      ref_frame.push_back(r.frame);
      ref_pss.push_back(r.memory.total_mib);
      ref_priv.push_back(r.memory.private_mib);
      for (const auto& [name, mib] : r.memory.by_name) ref_parts[name].push_back(mib);
    }
  }
  std::string n = std::to_string(ships) + " ships";
  line("start to painted frame, " + n, spread_text(frame, "ms", 1e3), spread_text(ref_frame, "ms", 1e3),
       over_text(frame, ref_frame));
  line("start to painted ship list, " + n, spread_text(list, "ms", 1e3), spread_text(ref_frame, "ms", 1e3),
       over_text(list, ref_frame));
  line("total PSS 5 s after, " + n, spread_text(pss, "MiB", 1), spread_text(ref_pss, "MiB", 1), over_text(pss, ref_pss));
  line("private memory 5 s after, " + n, spread_text(priv, "MiB", 1), spread_text(ref_priv, "MiB", 1),
       over_text(priv, ref_priv));
  auto median = [](const std::vector<double>& v) { return bench::spread_of(v).median; };
  std::string ours_parts, ref_text;
  for (const auto& [name, v] : parts) ours_parts += " " + name + " " + std::to_string(static_cast<int>(median(v) + 0.5));
  for (const auto& [name, v] : ref_parts) ref_text += " " + name + " " + std::to_string(static_cast<int>(median(v) + 0.5));
  std::printf("    PSS by process, MiB (medians): ours%s; MiniBrowser%s\n", ours_parts.c_str(), ref_text.c_str());
  std::fflush(stdout);
}

// ---- flood ----

const char* kOpenLog = R"JS(
  const card = [...document.querySelectorAll("article")].find((a) => a.getAttribute("aria-label") === arguments[0]);
  if (!card) return null;
  return [...card.querySelectorAll("button")].find((b) => b.textContent.trim().startsWith("Terminal")) || null;
)JS";

// Hands the lines to the program, which sends them at the given rate after a short pause, and
// records the gaps between animation frames from then until the last line is in the log box.
// The result lands in window.__benchFlood.
const char* kFlood = R"JS(
  const [pier, total, perSecond, done] = arguments;
  const text = (i) => "flood " + i + " the quick brown fox jumps over the lazy dog";
  const lines = [];
  for (let i = 0; i < total; i++) lines.push(text(i));
  const box = document.querySelector(".log-terminal");
  const lastText = text(total - 1);
  const limit = (total / perSecond) * 1000 + 30000;
  const gaps = [];
  let measuring = true, last = null;
  const tick = (t) => {
    if (!measuring) return;
    if (last !== null) gaps.push(t - last);
    last = t;
    requestAnimationFrame(tick);
  };
  window.__benchFlood = null;
  // In chunks of a second each (a call has a size cap), each due a second after the one before.
  const sent = performance.now();
  const chunks = [];
  for (let at = 0; at < total; at += perSecond) chunks.push(lines.slice(at, at + perSecond));
  const send = async () => {
    for (let k = 0; k < chunks.length; k++) {
      const delayMs = Math.max(0, Math.round(500 + k * 1000 - (performance.now() - sent)));
      await window.__HOLLIN__.invoke("plugin:automation|ship_log", { pierPath: pier, lines: chunks[k], delayMs, perSecond });
    }
  };
  send().then(
    () => {
      done(true);
      const t0 = sent + 500;
      setTimeout(() => requestAnimationFrame(tick), Math.max(0, t0 - performance.now()));
      const poll = () => {
        const end = box.lastElementChild && box.lastElementChild.previousElementSibling;
        const finished = end && end.textContent === lastText;
        if (!finished && performance.now() - t0 < limit) return setTimeout(poll, 50);
        measuring = false;
        gaps.sort((a, b) => a - b);
        window.__benchFlood = {
          finished: !!finished,
          seconds: (performance.now() - t0) / 1000,
          p99: gaps[Math.min(gaps.length - 1, Math.floor(gaps.length * 0.99))],
          max: gaps[gaps.length - 1],
          frames: gaps.length,
          shown: [...box.querySelectorAll(".log-line")].map((e) => e.textContent),
        };
      };
      setTimeout(poll, 500);
    },
    (e) => done(String(e)));
)JS";

struct FloodRound {
  double p99_ms = -1, max_ms = -1, seconds = 0;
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

FloodRound flood_ours(const Sandbox& box, const std::string& display, unsigned ships) {
  FloodRound r;
  box.write_registry(ships);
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
  if (auto s = d.new_session(HOLLIN_BENCH_BINARY, "Hollin"); !s.ok()) {
    r.problem = s.error();
    return r;
  }
  std::string pier = box.pier(0);
  std::optional<hollin::e2e::Element> button;
  for (int i = 0; i < 200 && !button; ++i) {
    auto b = d.execute(kOpenLog, json::array({"~" + std::string(kNames[0])}));
    if (b.ok()) button = hollin::e2e::Element::from(*b);
    if (!button) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!button || !d.click(*button).ok()) {
    r.problem = "no log box to open";
    return r;
  }
  unsigned total = kFloodPerSecond * kFloodSeconds;
  auto started = d.execute_async(kFlood, json::array({pier, total, kFloodPerSecond}));
  if (!started.ok() || *started != true) {
    r.problem = started.ok() ? started->dump() : started.error();
    return r;
  }
  // A page that cannot keep up may not even answer scripts: it gets the flood's time and 40 s.
  json result;
  auto deadline = Clock::now() + std::chrono::seconds(kFloodSeconds + 40);
  while (!result.is_object() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto got = d.execute("return window.__benchFlood;");
    if (got.ok()) result = *got;
  }
  if (!result.is_object()) {
    r.problem = "the page had not taken in the flood 40 s after its end";
    return r;
  }
  r.p99_ms = result.value("p99", -1.0);
  r.max_ms = result.value("max", -1.0);
  r.seconds = result.value("seconds", 0.0);
  std::vector<std::string> shown = result.value("shown", std::vector<std::string>{});
  // The box keeps the newest lines: they must be the flood's last ones, in order.
  r.box_ok = result.value("finished", false) && !shown.empty();
  for (size_t i = 0; r.box_ok && i < shown.size(); ++i) {
    unsigned n = total - static_cast<unsigned>(shown.size()) + static_cast<unsigned>(i);
    r.box_ok = shown[i] == "flood " + std::to_string(n) + " the quick brown fox jumps over the lazy dog";
  }
  if (!r.box_ok) r.problem = "the log box does not end with the flood's last lines";
  std::string why;
  bool in_file = false;
  for (int i = 0; i < 100 && !in_file; ++i) {
    in_file = file_holds_all(box.log_file(pier), total, &why, &r.late);
    if (!in_file) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  r.file_ok = in_file;
  if (!in_file) r.problem += (r.problem.empty() ? "" : "; ") + why;
  return r;
}

double flood_reference(const Sandbox& box, const std::string& display) {
  Started p(reference_argv("frames.html"), box.env(display));
  std::string l;
  if (!p.wait_for("[bench] gaps ", kStartLimit + std::chrono::seconds(kFloodSeconds), &l)) return -1;
  return std::strtod(l.c_str() + l.find("[bench] gaps ") + 13, nullptr);
}

void bench_flood(const Sandbox& box, const std::string& display, unsigned ships, int rounds) {
  std::vector<double> p99, ref_p99, worst, taken, late;
  int file_ok = 0, box_ok = 0;
  for (int i = 0; i < rounds; ++i) {
    FloodRound o = flood_ours(box, display, ships);
    if (!o.problem.empty()) std::printf("  (flood round %d: %s)\n", i + 1, o.problem.c_str());
    if (o.p99_ms >= 0) {
      p99.push_back(o.p99_ms / 1e3);
      worst.push_back(o.max_ms / 1e3);
    }
    if (o.seconds > 0) taken.push_back(o.seconds);
    late.push_back(o.late);
    file_ok += o.file_ok;
    box_ok += o.box_ok;
    double r = flood_reference(box, display);
    if (r >= 0) ref_p99.push_back(r / 1e3);
  }
  std::string what = std::to_string(kFloodPerSecond) + " lines/s for " + std::to_string(kFloodSeconds) + " s, p99 frame gap";
  line(what, spread_text(p99, "ms", 1e3, 1), spread_text(ref_p99, "ms", 1e3, 1), over_text(p99, ref_p99));
  std::printf("    longest frame gap %s; every line in the file: %d of %d rounds; log box ends with the last lines: %d of %d rounds\n",
              spread_text(worst, "ms", 1e3, 1).c_str(), file_ok, rounds, box_ok, rounds);
  std::printf("    last line in the box after %s; lines after a later one in the file %s\n",
              spread_text(taken, "s", 1, 2).c_str(), spread_text(late, "", 1).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::vector<unsigned> ship_counts = {20, 10};
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--rounds") rounds = std::max(1, std::atoi(v.c_str()));
    if (a == "--only") only = v;
    if (a == "--ships") {
      ship_counts.clear();
      std::stringstream ss(v);
      for (std::string n; std::getline(ss, n, ',');) ship_counts.push_back(static_cast<unsigned>(std::atoi(n.c_str())));
    }
  }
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
  std::printf("window: %d rounds, ours and MiniBrowser (blank local page) in turn\n", rounds);
  std::fflush(stdout);
  if (only.empty() || only == "start")
    for (unsigned n : ship_counts) bench_start(box, *display, n, rounds);
  if (only.empty() || only == "flood") bench_flood(box, *display, ship_counts.front(), std::max(1, rounds / 2));
  return 0;
}
