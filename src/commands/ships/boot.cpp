#include "commands/ships/boot.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>

#include "platform/kill_helpers.h"
#include "commands/maintenance/memory_helpers.h"
#include "commands/maintenance/memory_sched.h"
#include "commands/maintenance/schedule_store.h"
#include "commands/maintenance/ship_stats.h"
#include "platform/clock.h"
#include "platform/folder_id.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/procs.h"
#include "platform/unicode.h"

namespace hollin::commands {

Result<std::optional<std::string>> normalize_loom_size(const std::optional<std::string>& loom) {
  if (!loom) return std::optional<std::string>();
  std::string t(unicode::trim(unicode::lossy(*loom)));
  if (t.empty() || t == "none") return std::optional<std::string>();
  if (t == "30" || t == "31" || t == "32" || t == "33" || t == "34") return std::optional<std::string>(t);
  return Err("Invalid loom size: " + t);
}

void append_loom_args(std::vector<std::string>& args, const std::optional<std::string>& loom) {
  if (!loom) return;
  args.emplace_back("--loom");
  args.push_back(*loom);
}

ShipInfo blank_record(const std::string& name, const std::string& pier_path, const std::string& binary_path) {
  ShipInfo s;
  s.name = name;
  s.pierPath = pier_path;
  s.binaryPath = binary_path;
  return s;
}

Status check_not_running(ShipState& state, const std::string& pier_path, const std::string& display_name,
                         const std::string& binary_path) {
  // The running list's pier paths that lead to this folder, found with no lock held.
  const fs::FolderId id = fs::folder_id(pier_path);
  std::set<std::string> same{pier_path};
  {
    std::vector<std::string> texts;
    {
      auto running = state.running.lock();
      for (const auto& p : *running) texts.push_back(p.pierPath);
    }
    for (const auto& t : texts)
      if (t != pier_path && fs::folder_id(t) == id) same.insert(t);
  }
  std::set<std::string> dropped;
  {
    auto running = state.running.lock();
    for (auto it = running->begin(); it != running->end();) {
      if (!same.count(it->pierPath)) {
        ++it;
        continue;
      }
      // A runtime that ended by itself would otherwise block its pier for good.
      auto status = it->child.try_wait();
      if (status.ok() && status.value().has_value()) {
        dropped.insert(it->pierPath);
        it = running->erase(it);
        continue;
      }
      return Err(display_name + " is already running");
    }
  }
  // The ended run's sender would otherwise stay first in line and swallow the new run's dojo lines.
  for (const auto& p : dropped) state.drop_stdin_senders(p);
  // A runtime that this program did not start, or no longer lists, holds the folder just the same:
  // a second one beside it would open the pier twice.
  if (auto pids = procs::runtime_pids_of_pier(pier_path, binary_path); pids.ok() && !pids.value().empty())
    return Err(display_name + " is already running");
  // A holder of the pier's lock that cannot be named uses the pier all the same; one that holds it
  // through a file shared with another pier keeps any runtime off it.
  const procs::PierLock held = procs::pier_lock(pier_path, binary_path);
  if (held.hold == procs::LockHold::Unnamed) return Err(display_name + " is already running");
  return procs::check_lock_usable(held, pier_path);
}

namespace {

// How often a new pier's path is looked at until the runtime holds its lock there: often while a
// runtime takes it, then seldom for one that takes none.
constexpr std::chrono::milliseconds kFolderWatchStep{10};
constexpr std::chrono::milliseconds kFolderWatchSlowStep{250};
constexpr int kFolderWatchQuickSteps = 500;

// Fixes the run's folder as soon as the runtime holds its lock in the folder made at its path, not
// only once the pier is live: until then a folder put at its path would be taken for the ship's.
void watch_for_folder(const AppHandle& app, const std::string& pier, uint64_t run_id) {
  try {
    std::thread([app, pier, run_id] {
      ShipState& state = app->state();
      for (int step = 0; !state.pin_run_folder(pier, run_id); ++step) {
        if (!state.run_lives(pier, run_id)) {
          (void)state.pin_run_folder(pier, run_id);  // locked just before it ended
          return;
        }
        std::this_thread::sleep_for(step < kFolderWatchQuickSteps ? kFolderWatchStep : kFolderWatchSlowStep);
      }
    }).detach();
  } catch (const std::system_error&) {
    // The pier-live line and the end of the output still fix it.
  }
}

}  // namespace

std::string pier_not_found_text(const std::string& pier) { return "Pier not found at " + pier; }

bool never_up(const ShipInfo& rec) {
  return !rec.pierSizeBytes && rec.azimuthName.empty() && rec.accessCode.empty() && rec.url.empty() &&
         !rec.loopbackPort && !rec.connPort;
}

bool pier_is_there(const std::string& pier_path) { return fs::exists(path::join(pier_path, ".urb")); }

Status check_pier_there(const ShipInfo& rec, const std::string& pier_path) {
  if (!never_up(rec) && !pier_is_there(pier_path)) return Err(pier_not_found_text(pier_path));
  return ok();
}

Status check_place_of_new_ship(ShipState& state, const std::string& pier, const std::string& what) {
  std::vector<ShipInfo> been_up;
  {
    auto ships = state.ships.lock();
    for (const auto& s : *ships)
      if (!never_up(s)) been_up.push_back(s);
  }
  // Compared with no lock held: another spelling of the place, or a link to it, is the same place.
  const fs::FolderId place = fs::folder_id(pier);
  for (const auto& s : been_up) {
    if (s.pierPath != pier && fs::folder_id(s.pierPath) != place) continue;
    const std::string nickname(unicode::trim(s.nickname));
    const std::string name = !nickname.empty() ? nickname : !s.azimuthName.empty() ? s.azimuthName : s.name;
    return Err(pier + " is the pier of " + name + ", which is not there now. Remove " + name +
               " from the list to boot a new " + what + " there.");
  }
  return ok();
}

Status check_run_can_be_recorded(ShipState& state, const std::string& pier_path, SeedsSchedules seeds) {
  // A run whose record is not on disk would be unknown to the next start, and so would a runtime
  // that outlives the window.
  const std::string registry = state.registry_path();
  if (auto error = state.data_files.unreadable(registry)) return Err(unread_file_refusal(registry, *error, "record"));
  if (seeds == SeedsSchedules::Yes && !state.find_ship(pier_path)) {
    const std::string schedules = schedules_path(state);
    if (auto error = state.data_files.unreadable(schedules))
      return Err(unread_file_refusal(schedules, *error, "maintenance schedules"));
  }
  return ok();
}

Status launch_runtime(const AppHandle& app, ShipState& state, LaunchPlan plan) {
  HOLLIN_TRY(state.room_for_ship(plan.pier_path));
  HOLLIN_TRY(check_run_can_be_recorded(state, plan.pier_path, plan.seeds_schedules));
  // The folder the runtime opens: the ship runs there, whatever the text leads to later.
  fs::FolderId folder = fs::folder_id(plan.pier_path);
  std::vector<std::string> argv{plan.program};
  argv.insert(argv.end(), plan.args.begin(), plan.args.end());
  SpawnOptions opts;
  opts.in = opts.out = opts.err = Stdio::Pipe;
  opts.inherit_fds = plan.inherit_fds;
  auto spawned = spawn(argv, opts);
  if (!spawned) return Err("Failed to launch urbit: " + spawned.error());
  Child child = std::move(spawned.value());
  RuntimePipes pipes{child.take_stdin(), child.take_stdout(), child.take_stderr()};
  uint32_t pid = static_cast<uint32_t>(child.pid());
  const std::string& pier = plan.pier_path;

  bool appended = false;
  bool replaced = false;
  bool full = false;
  uint64_t run_id = 0;
  {
    auto ships = state.ships.lock();
    ShipInfo* rec = nullptr;
    for (auto& s : *ships)
      if (s.pierPath == pier) {
        rec = &s;
        break;
      }
    // Another boot may have taken the last place since the check above.
    full = !rec && !room_for_ship(*ships, pier);
    if (!full) run_id = claim_run(pier);
    if (full) {
      // Nothing recorded; the runtime just started is ended below.
    } else if (rec && plan.replace_found) {
      replaced = true;
      *rec = std::move(plan.new_record);
      rec->pierPath = pier;
      rec->status = "booting";
      rec->pid = pid;
      rec->loomSize = plan.loom;
    } else if (rec) {
      rec->status = "booting";
      rec->pid = pid;
      rec->url.clear();
      rec->loopbackPort.reset();
      rec->connPort.reset();
      rec->loomSize = plan.loom;
    } else {
      ShipInfo s = std::move(plan.new_record);
      s.pierPath = pier;
      s.status = "booting";
      s.pid = pid;
      s.loomSize = plan.loom;
      ships->push_back(std::move(s));
      appended = true;
    }
  }
  if (full) {
    (void)procs::force_kill_child(child);
    return Err(ship_list_full_text());
  }
  // A new record that is not on disk is forgotten at the next start: the answer says so, but the
  // run goes on and stays listed, so that the ship can still be stopped. A known ship's file record
  // still names it; only what every start resets differs.
  Status saved = state.save();
  if (!appended && !replaced) saved = ok();
  if (plan.after_save) plan.after_save(appended);

  auto [sender, receiver] = make_channel<std::string>();
  state.stdin_senders.lock()->push_back({pier, sender});
  { auto drop = std::move(sender); }  // the list holds the only sending end

  // A new pier's folder is made by the runtime; once it is live, the run's folder is that one.
  auto on_live_or_end = [app, pier, run_id, then = std::move(plan.on_live_or_end)] {
    (void)app->state().pin_run_folder(pier, run_id);
    if (then) then();
  };
  if (auto started = start_io_threads(app, pier, run_id, std::move(receiver), std::move(pipes), plan.refresh,
                                        std::move(on_live_or_end));
      !started) {
    // Without its readers nobody would ever learn how this run ends: end it now.
    (void)procs::force_kill_child(child);
    state.drop_stdin_senders(pier);
    {
      auto ships = state.ships.lock();
      for (auto& s : *ships)
        if (s.pierPath == pier && is_current_run(pier, run_id)) {
          s.status = "stopped";
          s.pid.reset();
          break;
        }
    }
    (void)state.save();
    return started;
  }

  const bool to_be_made = !folder.rest.empty();
  state.running.lock()->push_back({pier, std::move(child), run_id, std::move(folder)});
  if (to_be_made) watch_for_folder(app, pier, run_id);
  return saved;
}

Status check_comet_name(const std::string& comet_name) {
  const std::string text = unicode::lossy(comet_name);
  std::string_view trimmed = unicode::trim(text);
  if (trimmed.empty()) return Err("The comet's folder name is empty");
  // The pier must be a folder right inside the chosen one, never the folder itself, its parent or
  // anywhere else.
  if (trimmed == "." || trimmed == ".." || comet_name.find('/') != std::string::npos ||
      comet_name.find('\0') != std::string::npos)
    return Err("Invalid folder name for the comet: " + text +
               " (a single folder name, not \".\" or \"..\", without \"/\")");
  return ok();
}

Status boot_comet(const AppHandle& app, ShipState& state, const std::string& binary_path, const std::string& pier_dir,
                  const std::string& comet_name, const std::optional<std::string>& loom_size) {
  HOLLIN_TRY(refuse_while_claimed(state, path::join(pier_dir, comet_name)));
  return boot_comet_internal(app, state, binary_path, pier_dir, comet_name, loom_size);
}

namespace {

enum class Missing { NewComet, Refuse };

// Boots the pier at the text `pier`, which the run and a new record keep as it is; `name` is the
// comet's folder name (the display name of the refusal and a new record's name). A pier path that
// cannot be examined is a new comet. Where no pier is, a restart (Refuse) answers "Pier not found
// at {}", and a boot is refused in the place of a ship that has been up.
Status boot_pier(const AppHandle& app, ShipState& state, const std::string& binary_path, const std::string& pier,
                 const std::string& name, const std::optional<std::string>& loom, Missing missing = Missing::NewComet) {
  HOLLIN_TRY(check_not_running(state, pier, name, binary_path));

  bool existing = fs::exists(pier);
  if (!pier_is_there(pier)) {
    if (missing == Missing::Refuse) return Err(pier_not_found_text(pier));
    HOLLIN_TRY(check_place_of_new_ship(state, pier, "comet"));
  }
  std::string run = path::join(pier, ".run");
  LaunchPlan plan;
  plan.pier_path = pier;
  plan.loom = loom;
  plan.refresh = SizeRefresh::Yes;
  plan.new_record = blank_record(name, pier, binary_path);
  if (!existing) {
    plan.program = binary_path;
    plan.args = {"-c", pier};
    append_loom_args(plan.args, plan.loom);
    plan.args.emplace_back("-t");
  } else if (fs::exists(run)) {
    plan.program = run;  // the pier's own runtime knows its pier
    append_loom_args(plan.args, plan.loom);
    plan.args.emplace_back("-t");
  } else {
    // The plain runtime must be told which pier to open.
    plan.program = binary_path;
    append_loom_args(plan.args, plan.loom);
    plan.args.emplace_back("-t");
    plan.args.push_back(pier);
  }
  plan.seeds_schedules = SeedsSchedules::Yes;
  plan.after_save = [&](bool appended) {
    (void)refresh_ship_size(app, state, pier);
    if (!appended) return;
    if (auto seeded = ensure_default_memory_schedules_for_ship(app, state, pier); !seeded)
      eprintln("[hollin] Failed to seed default maintenance schedules for " + pier + ": " + seeded.error());
  };
  return launch_runtime(app, state, std::move(plan));
}

}  // namespace

Status boot_comet_internal(const AppHandle& app, ShipState& state, const std::string& binary_path,
                           const std::string& pier_dir, const std::string& comet_name,
                           const std::optional<std::string>& loom_size) {
  auto loom = normalize_loom_size(loom_size);
  if (!loom) return std::move(loom).take_error();
  HOLLIN_TRY(check_comet_name(comet_name));
  return boot_pier(app, state, binary_path, path::join(pier_dir, comet_name), comet_name, loom.value());
}

namespace {

// Whether one of the folder's live runtimes is the listed child of another pier path text.
bool runs_as_another_record(ShipState& state, const std::string& pier_path, const std::string& binary_path) {
  auto pids = procs::runtime_pids_of_pier(pier_path, binary_path);
  if (!pids.ok() || pids.value().empty()) return false;
  auto running = state.running.lock();
  const auto& live = pids.value();
  for (const auto& p : *running)
    if (p.pierPath != pier_path && std::find(live.begin(), live.end(), p.child.pid()) != live.end()) return true;
  return false;
}

}  // namespace

Status restart_ship_internal(const std::string& pier_path, const AppHandle& app, ShipState& state,
                             const std::optional<std::string>& loom_size) {
  std::optional<std::optional<std::string>> given;
  if (loom_size) {
    auto loom = normalize_loom_size(loom_size);
    if (!loom) return std::move(loom).take_error();
    given = loom.value();
  }
  auto rec = state.find_ship(pier_path);
  if (!rec) return Err("No ship found at that path");
  if (!path::parent(pier_path)) return Err("Could not determine pier directory");
  // Asked before anything is ended: a restart that cannot start leaves the ship as it is.
  const Missing missing = never_up(*rec) ? Missing::NewComet : Missing::Refuse;
  HOLLIN_TRY(check_pier_there(*rec, pier_path));
  HOLLIN_TRY(procs::check_lock_usable(pier_path, rec->binaryPath));

  if (state.runs_elsewhere(pier_path)) {
    // The text leads to another pier now: only the ship's own child is ended.
  } else if (rec->pid) {
    // Only while the recorded pid is still a runtime of this pier: it may have been reused.
    if (procs::is_runtime_of_pier(*rec->pid, pier_path, rec->binaryPath)) (void)procs::kill_ship_by_pid(*rec->pid);
  } else {
    // Another record of the same folder (its path spelled otherwise, a link to it) may be the one
    // running there: that ship is left as it is.
    if (runs_as_another_record(state, pier_path, rec->binaryPath)) return Err(rec->name + " is already running");
    (void)procs::kill_ships_by_pier_path(pier_path, rec->binaryPath);
  }
  state.kill_listed_child(pier_path);
  state.drop_stdin_senders(pier_path);
  sleep_ms(2000);
  std::optional<std::string> loom = given ? *given : rec->loomSize;
  auto normalized = normalize_loom_size(loom);
  if (!normalized) return std::move(normalized).take_error();
  HOLLIN_TRY(check_comet_name(rec->name));
  // The run goes on under the record's own text, the one the page sent.
  return boot_pier(app, state, rec->binaryPath, pier_path, rec->name, normalized.value(), missing);
}

Status restart_ship(const AppHandle& app, ShipState& state, const std::string& pier_path,
                    const std::optional<std::string>& loom_size) {
  HOLLIN_TRY(refuse_while_claimed(state, pier_path));
  return restart_ship_internal(pier_path, app, state, loom_size);
}

}  // namespace hollin::commands
