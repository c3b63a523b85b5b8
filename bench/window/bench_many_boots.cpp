// Many ships booted at once: the real program in its window, started as a desktop starts it with a
// soft limit of 1,024 open files, boots 300 comets with the fake runtime from its page, all at
// once, while the page keeps asking for the ship list as it does. Measured, each round in a
// process of its own:
//  - raised: the machine's hard limit above 1,024, which the program raises its own to;
//  - held: a hard limit of 1,024 too, so the program runs out of descriptors all the same;
// in each, how many boots were answered (and with what refusal), the window's longest wait for an
// answer to the ship list while the boots ran against its longest while idle just before (the
// reference), how soon it answers once the runtimes have gone and their descriptors are free, and
// whether every record and schedule the window listed reads back after a restart, with no data
// file kept aside. Runs under an X server of its own (xvfb-run) when DISPLAY is unset.
//
//   bench_many_boots [--ships N] [--rounds N] [--program PATH]   (another build of the program)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../bench_support.h"
#include "sandbox.h"
#include "platform/fs.h"
#include "platform/procs.h"
#include "webdriver.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

std::string g_program = HOLLIN_BENCH_BINARY;

constexpr rlim_t kStartedLimit = 1024;
constexpr auto kBootDeadline = std::chrono::seconds(240);
constexpr auto kIdleProbe = std::chrono::seconds(5);

// The page asks for the ship list again and again, each call once the last is answered (and a
// short pause), keeping the longest wait; `window.__probe.stop = true` ends it.
const char* kStartProbe = R"JS(
  window.__probe = { longest: 0, answered: 0, since: performance.now(), first: null, stop: false };
  (async () => {
    const p = window.__probe;
    while (!p.stop) {
      const t = performance.now();
      try { await window.__HOLLIN__.invoke('get_running_ships', {}); } catch (e) {}
      const now = performance.now();
      p.longest = Math.max(p.longest, now - t);
      p.answered++;
      if (p.first === null && p.answered > 0) p.first = now - p.since;
      await new Promise((r) => setTimeout(r, 50));
    }
  })();
  return null;
)JS";
const char* kStopProbe = "const p = window.__probe; p.stop = true; return { longest: p.longest, answered: p.answered, first: p.first };";
// Every boot at once: each answer, ok or its error text, as it comes.
const char* kStartBoots = R"JS(
  const [binary, folder, n] = arguments;
  window.__boots = { done: 0, ok: 0, refused: {}, last: 0 };
  const t0 = performance.now();
  for (let i = 0; i < n; i++) {
    const name = 'c' + String(i).padStart(4, '0');
    window.__HOLLIN__.invoke('boot_comet', { binaryPath: binary, pierDir: folder, cometName: name }).then(
      () => { window.__boots.ok++; },
      (e) => { const t = String(e); window.__boots.refused[t] = (window.__boots.refused[t] || 0) + 1; })
      .finally(() => { window.__boots.done++; window.__boots.last = performance.now() - t0; });
  }
  return null;
)JS";

struct Round {
  std::string problem;
  unsigned ships = 0;
  unsigned ok = 0, answered = 0;
  std::map<std::string, unsigned> refused;
  double all_answered_s = -1;
  double idle_wait_ms = 0, storm_wait_ms = 0;
  double answers_again_ms = -1;  // after the runtimes have gone
  size_t listed_records = 0, listed_schedules = 0;
  size_t read_records = 0, read_schedules = 0;
  size_t kept_copies = 0;
  rlim_t program_soft = 0;
  size_t descriptors = 0;  // the program's own, once every boot was answered
};

json to_json(const Round& r) {
  return {{"problem", r.problem},       {"ships", r.ships},
          {"ok", r.ok},                 {"answered", r.answered},
          {"refused", r.refused},       {"all_answered_s", r.all_answered_s},
          {"idle_wait_ms", r.idle_wait_ms}, {"storm_wait_ms", r.storm_wait_ms},
          {"answers_again_ms", r.answers_again_ms}, {"listed_records", r.listed_records},
          {"listed_schedules", r.listed_schedules}, {"read_records", r.read_records},
          {"read_schedules", r.read_schedules},     {"kept_copies", r.kept_copies},
          {"program_soft", r.program_soft}, {"descriptors", r.descriptors}};
}

Round from_json(const json& j) {
  Round r;
  r.problem = j.value("problem", "");
  r.ships = j.value("ships", 0u);
  r.ok = j.value("ok", 0u);
  r.answered = j.value("answered", 0u);
  r.refused = j.value("refused", std::map<std::string, unsigned>{});
  r.all_answered_s = j.value("all_answered_s", -1.0);
  r.idle_wait_ms = j.value("idle_wait_ms", 0.0);
  r.storm_wait_ms = j.value("storm_wait_ms", 0.0);
  r.answers_again_ms = j.value("answers_again_ms", -1.0);
  r.listed_records = j.value("listed_records", size_t{0});
  r.listed_schedules = j.value("listed_schedules", size_t{0});
  r.read_records = j.value("read_records", size_t{0});
  r.read_schedules = j.value("read_schedules", size_t{0});
  r.kept_copies = j.value("kept_copies", size_t{0});
  r.program_soft = j.value("program_soft", rlim_t{0});
  r.descriptors = j.value("descriptors", size_t{0});
  return r;
}

// ---- one round, in a process of its own ----

class Sandbox : public bench::SandboxHome {
 public:
  Sandbox() : SandboxHome("hollin-bench-boots-", {"ships"}) {}
  std::map<std::string, std::string> env() const {
    const char* display = std::getenv("DISPLAY");
    return SandboxHome::env(display ? display : "");
  }
  // Ends every fake runtime of the sandbox's piers, found by their lock files; how many.
  unsigned end_runtimes() const {
    unsigned ended = 0;
    DIR* d = ::opendir(sub("ships").c_str());
    if (d == nullptr) return 0;
    while (dirent* e = ::readdir(d)) {
      std::string pier = sub("ships/") + e->d_name;
      std::optional<uint64_t> pid = hollin::procs::vere_lock_holder(pier);
      if (!pid) pid = hollin::procs::read_lock_pid(pier);
      if (!pid || *pid == 0 || !hollin::procs::is_runtime_of_pier(*pid, pier, runtime())) continue;
      if (::kill(static_cast<pid_t>(*pid), SIGKILL) == 0) ++ended;
      (void)::waitpid(static_cast<pid_t>(*pid), nullptr, WNOHANG);  // when it has come to this process
    }
    ::closedir(d);
    return ended;
  }
  size_t kept_copies() const {
    size_t n = 0;
    if (DIR* d = ::opendir(data().c_str())) {
      while (dirent* e = ::readdir(d)) n += std::string(e->d_name).find(".bad-") != std::string::npos;
      ::closedir(d);
    }
    return n;
  }

};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

template <class Pred>
bool poll_until(Pred&& pred, Clock::duration limit, std::chrono::milliseconds step = std::chrono::milliseconds(250)) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

// The window of the program under the driver, its own messages (which the driver passes on) left
// out.
std::optional<hollin::e2e::WebDriver> open_window(const Sandbox& box, std::string& problem) {
  int saved = ::dup(2);
  if (int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, 2);
    ::close(null);
  }
  auto driver = hollin::e2e::WebDriver::start(box.env());
  ::dup2(saved, 2);
  ::close(saved);
  if (!driver.ok()) {
    problem = driver.error();
    return std::nullopt;
  }
  std::optional<hollin::e2e::WebDriver> d;
  d.emplace(std::move(driver).value());
  if (auto s = d->new_session(g_program, "Hollin"); !s.ok()) {
    problem = s.error();
    return std::nullopt;
  }
  if (!poll_until([&] { return d->execute("return !!document.querySelector('.app-shell');").value_or(false) == true; },
                  std::chrono::seconds(60))) {
    problem = "the page's frame did not appear";
    return std::nullopt;
  }
  return d;
}

// How many values a command answers from the page; none when it does not answer.
std::optional<size_t> count_of(hollin::e2e::WebDriver& d, const std::string& cmd) {
  auto r = d.invoke(cmd, json::object());
  if (!r.ok() || r->value("ok", false) != true || !(*r)["value"].is_array()) return std::nullopt;
  return (*r)["value"].size();
}

size_t descriptors_of(pid_t pid) {
  size_t n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

rlim_t soft_limit_of(pid_t pid) {
  rlimit lim{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &lim) != 0) return 0;
  return lim.rlim_cur;
}

Round one_round(bool held, unsigned ships) {
  Round r;
  r.ships = ships;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = kStartedLimit;
  if (held) lim.rlim_max = kStartedLimit;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    r.problem = "the limit of open files could not be set";
    return r;
  }
  // The runtimes outlive the program: they come to this process, which ends them.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
  Sandbox box;
  auto d = open_window(box, r.problem);
  if (!d) return r;
  auto programs = hollin::procs::live_children_running(d->pid(), "hollin");
  if (programs.size() == 1) r.program_soft = soft_limit_of(programs[0]);

  // The reference: the same window idle.
  (void)d->execute(kStartProbe);
  std::this_thread::sleep_for(kIdleProbe);
  if (auto idle = d->execute(kStopProbe); idle.ok()) r.idle_wait_ms = idle->value("longest", 0.0);

  (void)d->execute(kStartProbe);
  const auto t0 = Clock::now();
  if (auto s = d->execute(kStartBoots, json::array({box.runtime(), box.sub("ships"), ships})); !s.ok()) {
    r.problem = "the boots could not be started: " + s.error();
    return r;
  }
  json boots;
  poll_until(
      [&] {
        auto b = d->execute("return window.__boots;");
        if (b.ok() && b->is_object()) boots = *b;
        return boots.value("done", 0u) >= ships;
      },
      kBootDeadline, std::chrono::milliseconds(500));
  r.answered = boots.value("done", 0u);
  r.ok = boots.value("ok", 0u);
  if (boots.contains("refused")) r.refused = boots["refused"].get<std::map<std::string, unsigned>>();
  if (r.answered >= ships) r.all_answered_s = boots.value("last", 0.0) / 1e3;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  if (programs.size() == 1) r.descriptors = descriptors_of(programs[0]);
  if (auto storm = d->execute(kStopProbe); storm.ok()) r.storm_wait_ms = storm->value("longest", 0.0);
  else r.storm_wait_ms = ms_since(t0);  // no answer at all
  r.listed_records = count_of(*d, "get_running_ships").value_or(0);
  r.listed_schedules = count_of(*d, "list_memory_schedules").value_or(0);

  // The runtimes go, and their descriptors with them: the window answers again.
  (void)box.end_runtimes();
  const auto freed = Clock::now();
  (void)d->execute(kStartProbe);
  poll_until(
      [&] {
        auto p = d->execute("return window.__probe.first;");
        return p.ok() && p->is_number();
      },
      std::chrono::seconds(120), std::chrono::milliseconds(20));
  if (auto p = d->execute(kStopProbe); p.ok() && (*p)["first"].is_number()) r.answers_again_ms = ms_since(freed);

  // A restart reads back what the window listed.
  (void)d->delete_session();
  for (pid_t p : programs) poll_until([&] { return !hollin::procs::is_live(static_cast<uint64_t>(p)); }, std::chrono::seconds(30));
  (void)box.end_runtimes();
  r.kept_copies = box.kept_copies();
  d.reset();
  auto again = open_window(box, r.problem);
  if (!again) return r;
  r.read_records = count_of(*again, "get_running_ships").value_or(0);
  r.read_schedules = count_of(*again, "list_memory_schedules").value_or(0);
  r.kept_copies = std::max(r.kept_copies, box.kept_copies());
  (void)again->delete_session();
  (void)box.end_runtimes();
  return r;
}

// ---- the rounds and the figures ----

std::optional<Round> run_round(const std::string& self, bool held, unsigned ships) {
  auto out = hollin::run_capture(
      {self, "--round", held ? "held" : "raised", "--ships", std::to_string(ships), "--program", g_program});
  if (!out.ok()) {
    std::printf("  (a round did not run: %s)\n", out.error().c_str());
    return std::nullopt;
  }
  auto j = json::parse(out->out, nullptr, false);
  if (j.is_discarded()) {
    std::printf("  (a round ended without its figures: %s)\n", out->status.text().c_str());
    return std::nullopt;
  }
  return from_json(j);
}

std::string spread_text(const std::vector<double>& v, const char* unit, int digits) {
  if (v.empty()) return "-";
  bench::Spread s = bench::spread_of(v);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.*f %s [%.*f-%.*f]", digits, s.median, unit, digits, s.low, digits, s.high);
  return buf;
}

void report(const char* name, const std::vector<Round>& rounds) {
  std::vector<double> ok, answered, all, idle, storm, ratio, again, fds;
  size_t listed_records = 0, read_records = 0, listed_schedules = 0, read_schedules = 0;
  std::map<std::string, unsigned> refused;
  size_t kept = 0;
  rlim_t soft = 0;
  unsigned ships = 0;
  for (const auto& r : rounds) {
    if (!r.problem.empty()) std::printf("  (%s: %s)\n", name, r.problem.c_str());
    ships = r.ships;
    ok.push_back(r.ok);
    answered.push_back(r.answered);
    if (r.all_answered_s >= 0) all.push_back(r.all_answered_s);
    idle.push_back(r.idle_wait_ms);
    storm.push_back(r.storm_wait_ms);
    if (r.idle_wait_ms > 0) ratio.push_back(r.storm_wait_ms / r.idle_wait_ms);
    if (r.answers_again_ms >= 0) again.push_back(r.answers_again_ms);
    listed_records += r.listed_records;
    read_records += r.read_records;
    listed_schedules += r.listed_schedules;
    read_schedules += r.read_schedules;
    for (const auto& [t, n] : r.refused) refused[t] += n;
    kept += r.kept_copies;
    fds.push_back(r.descriptors);
    soft = r.program_soft;
  }
  std::printf("  %s (the program's soft limit once started: %llu)\n", name, static_cast<unsigned long long>(soft));
  std::printf("    boots answered of %u              %s\n", ships, spread_text(answered, "", 0).c_str());
  std::printf("    boots that started a ship            %s\n", spread_text(ok, "", 0).c_str());
  for (const auto& [t, n] : refused) std::printf("    refused, in all rounds: %u x \"%s\"\n", n, t.c_str());
  std::printf("    the program's descriptors then       %s\n", spread_text(fds, "", 0).c_str());
  std::printf("    every boot answered after            %s\n", spread_text(all, "s", 1).c_str());
  std::printf("    longest wait for the ship list       %s   idle just before %s   ours/ref %s\n",
              spread_text(storm, "ms", 0).c_str(), spread_text(idle, "ms", 0).c_str(),
              spread_text(ratio, "x", 1).c_str());
  std::printf("    answers once the runtimes have gone  %s\n", spread_text(again, "ms", 0).c_str());
  std::printf("    records read back after a restart    %zu of the %zu listed, in all rounds\n", read_records,
              listed_records);
  std::printf("    schedules read back after a restart  %zu of the %zu listed, in all rounds\n", read_schedules,
              listed_schedules);
  std::printf("    data files kept aside, in all rounds %zu\n", kept);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned ships = 300;
  int rounds = 1;
  std::string round;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--ships") ships = static_cast<unsigned>(std::max(1, std::atoi(v.c_str())));
    if (a == "--rounds") rounds = std::max(1, std::atoi(v.c_str()));
    if (a == "--round") round = v;
    if (a == "--program") g_program = v;
  }
  hollin::ignore_sigpipe();
  if (!round.empty()) {
    std::printf("%s\n", to_json(one_round(round == "held", ships)).dump().c_str());
    return 0;
  }
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    // Once, under an X server of its own.
    if (std::getenv("HOLLIN_BENCH_UNDER_XVFB") == nullptr) {
      ::setenv("HOLLIN_BENCH_UNDER_XVFB", "1", 1);
      std::vector<std::string> args = {"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"};
      for (int i = 0; i < argc; ++i) args.push_back(i == 0 ? bench::own_program(argv[0]) : argv[i]);
      std::vector<char*> c;
      for (auto& a : args) c.push_back(a.data());
      c.push_back(nullptr);
      ::execvp("xvfb-run", c.data());
    }
    std::printf("  (many boots not measured: no X display)\n");
    return 0;
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  std::printf("many boots: %u ships booted at once from the page with the fake runtime, the program started"
              " with a soft limit of %llu open files; %d round(s) each\n",
              ships, static_cast<unsigned long long>(kStartedLimit), rounds);
  if (lim.rlim_max <= kStartedLimit)
    std::printf("  (the machine's hard limit is %llu: the raised case is the held one)\n",
                static_cast<unsigned long long>(lim.rlim_max));
  std::fflush(stdout);
  const std::string self = bench::own_program(argv[0]);
  std::vector<Round> raised, held;
  for (int i = 0; i < rounds; ++i) {
    if (auto r = run_round(self, false, ships)) raised.push_back(*r);
    if (auto r = run_round(self, true, ships)) held.push_back(*r);
  }
  report("raised: the hard limit is the machine's", raised);
  report("held: a hard limit of 1,024 as well", held);
  return 0;
}
