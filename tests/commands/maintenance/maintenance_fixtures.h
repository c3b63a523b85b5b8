// A sandbox for the maintenance tests: a data folder, a recording application handle whose
// resource folder holds a stand-in `click`, the fake runtime as "<sandbox>/bin/urbit" with its
// maintenance steps in "urbit.ops", and the fake clock. Every runtime of the sandbox's piers is
// ended when the sandbox goes.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "commands/maintenance/schedule_fixtures.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/kill_helpers.h"
#include "platform/paths.h"
#include "platform/procs.h"
#include "support/test_support.h"

namespace hollin::test {

// Stand-ins of `click` (it gets "-kp", the pier and the thread text).
inline const char* kClickFails = "#!/bin/sh\nprintf boom >&2\nexit 3\n";
// Asks the runtime named by the lock file (`.vere.lock`, else `.urb/lock`) to end and returns once
// it has (gone or a zombie); without a lock file there is nothing to ask.
inline const char* kClickStopsTheRuntime =
    "#!/bin/sh\npid=$(cat \"$2/.vere.lock\" 2>/dev/null || cat \"$2/.urb/lock\" 2>/dev/null)\n"
    "[ -n \"$pid\" ] || exit 0\nkill -TERM \"$pid\"\n"
    "while [ -e \"/proc/$pid\" ] && [ \"$(cut -d' ' -f3 \"/proc/$pid/stat\" 2>/dev/null)\" != Z ]; do sleep 0.01; done\n";

// The error of a result, or a text saying there was none (so an unexpected success fails the
// comparison instead of the test program).
template <class R>
std::string error_text(const R& r) {
  return r.ok() ? "<no error>" : r.error();
}

// One run of a maintenance subcommand as the fake runtime recorded it.
struct OpRun {
  std::string cwd;
  std::vector<std::string> argv;
};

struct MaintenanceSandbox {
  TempDir dir;
  std::shared_ptr<ShipState> state = std::make_shared<ShipState>(dir.sub("data"));
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>(state, dir.sub("res"));
  std::string runtime = dir.sub("bin/urbit");
  std::string pier = dir.sub("zod");
  std::vector<std::string> piers{pier};
  FakeClock clock;
  ScopedClock use_clock{clock};

  // Each pause of the code under test takes `real_pause` of real time, so that children get to
  // run between its checks.
  explicit MaintenanceSandbox(const char* click = kClickFails,
                              std::chrono::milliseconds real_pause = std::chrono::milliseconds(5))
      : clock(1'700'000'000, real_pause) {
    set_click(click);
    install_fake_urbit(runtime, "lock\nwait-stdin\n");
    (void)fs::create_dir_all(pier + "/.urb");
  }
  ~MaintenanceSandbox() {
    for (const auto& p : piers) (void)procs::signal_pier_runtimes(p, SIGKILL);
    end_all_runs(*state);
  }

  void set_click(const char* script) {
    write_text(dir.sub("res/resources/click"), script);
    ::chmod(dir.sub("res/resources/click").c_str(), 0755);
  }
  // The maintenance steps of the fake runtime at `program` (urbit.ops beside it).
  void ops(const std::string& text, const std::string& program = "") {
    write_text((program.empty() ? runtime : program) + ".ops", text);
  }
  std::vector<OpRun> runs(const std::string& program = "") const {
    std::vector<OpRun> out;
    std::stringstream in(read_text((program.empty() ? runtime : program) + ".runs"));
    std::string line;
    while (std::getline(in, line)) {
      OpRun r;
      std::stringstream fields(line);
      std::string f;
      std::getline(fields, r.cwd, '\t');
      while (std::getline(fields, f, '\t')) r.argv.push_back(f);
      out.push_back(r);
    }
    return out;
  }
  // The ship's record: name "zod", the sandbox's runtime.
  ShipInfo add_ship(std::optional<std::string> loom = std::nullopt) {
    ShipInfo s = registered_ship(pier);
    s.name = "zod";
    s.binaryPath = runtime;
    s.loomSize = std::move(loom);
    state->ships.lock()->push_back(s);
    return s;
  }
  std::optional<ShipInfo> ship() { return state->find_ship(pier); }
  // The "[hollin] " lines, in order (the pumps' lines come in on their own time).
  std::vector<std::string> hollin_lines() const {
    std::vector<std::string> out;
    for (auto& l : app->log_lines())
      if (l.rfind("[hollin] ", 0) == 0) out.push_back(l);
    return out;
  }
  bool logged(const std::string& line) const {
    for (auto& l : app->log_lines())
      if (l == line) return true;
    return false;
  }
};

// Runtimes of a pier that come back as fast as they are killed: two shell loops (not runtimes
// themselves) that each keep a `<runtime> linger` of the pier alive, as a supervisor this program
// does not know would.
struct Keeper {
  std::string pier;
  std::string stop_file;
  Child shell;

  Keeper(const std::string& runtime, std::string pier_path, const std::string& folder)
      : pier(std::move(pier_path)), stop_file(path::join(folder, "stop-keeper")) {
    // Ends by itself once the sandbox folder is gone, and each runtime lives a minute at most, so
    // that a test that dies on the way leaves nothing running for long.
    std::string loop =
        "while [ -d \"$4\" ] && [ ! -e \"$1\" ]; do \"$2\" linger 60000 \"$3\" & wait $!; done";
    shell = spawn({"/bin/sh", "-c", "(" + loop + ") & (" + loop + ") & wait", "keeper", stop_file, runtime, pier,
                   folder},
                  {Stdio::Null, Stdio::Null, Stdio::Null})
                .value();
  }
  // Waits until both of the pier's runtimes are there (again).
  bool back() const {
    return wait_until([&] {
      auto pids = procs::runtime_pids_of_pier(pier);
      return pids.ok() && pids.value().size() >= 2;
    });
  }
  ~Keeper() {
    write_text(stop_file, "");
    wait_until([&] {
      (void)procs::signal_pier_runtimes(pier, SIGKILL);
      auto st = shell.try_wait();
      return st.ok() && st->has_value();
    });
  }
};

// Runs `after` behind every pause of the code under test (which the sandbox's fake clock still
// records), so that a test can let the world catch up at exactly those points. Installed for its
// lifetime over the sandbox's clock.
class SleepHook final : public Clock {
 public:
  SleepHook(FakeClock& inner, std::function<void()> after) : inner_(inner), after_(std::move(after)) {
    set_clock(this);
  }
  ~SleepHook() override { set_clock(&inner_); }
  void sleep_for(std::chrono::milliseconds d) override {
    inner_.sleep_for(d);
    after_();
  }
  int64_t unix_now() override { return inner_.unix_now(); }

 private:
  FakeClock& inner_;
  std::function<void()> after_;
};

}  // namespace hollin::test
