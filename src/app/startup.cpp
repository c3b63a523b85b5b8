#include "app/startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>
#include <system_error>
#include <thread>

#include "app/services.h"
#include "platform/appimage.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/os_error.h"
#include "platform/paths.h"

namespace hollin::app {

EnvReader process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

namespace {

struct PasswdEntry {
  std::string name, home;
};

// The user's entry of the password database; none when there is none.
std::optional<PasswdEntry> passwd_entry(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return PasswdEntry{pw.pw_name != nullptr ? pw.pw_name : "", pw.pw_dir != nullptr ? pw.pw_dir : ""};
}

}  // namespace

std::optional<std::string> passwd_home() {
  auto entry = passwd_entry(::getuid());
  if (!entry || entry->home.empty()) return std::nullopt;
  return entry->home;
}

std::string base_data_dir(const EnvReader& env, const std::function<std::optional<std::string>()>& home_db) {
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') return *xdg;
  std::optional<std::string> home = env("HOME");
  if (!home || home->empty()) home = home_db();
  if (!home || home->empty()) return ".";
  return path::join(*home, ".local/share");
}

DataDirs data_dirs(const EnvReader& env, const std::function<std::optional<std::string>()>& home_db) {
  DataDirs d;
  d.base = base_data_dir(env, home_db);
  d.app = path::join(d.base, "hollin");
  return d;
}

std::string startup_id(const EnvReader& env) {
  for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"})
    if (auto id = env(name); id && instance::fit_startup_id(*id)) return *id;
  return {};
}

namespace {

// How often a start that waits for the holder looks again.
constexpr auto kLookAgain = std::chrono::milliseconds(20);

std::string holder_text(const std::string& folder, pid_t peer) {
  // The kernel knows who holds the lock; the listener's own credentials are the second word.
  std::optional<pid_t> pid = instance::holder_of(folder);
  if (!pid && peer > 0) pid = peer;
  return pid ? "process " + std::to_string(*pid) : "process not known";
}

Claim end_with(int status, std::string refusal = {}) {
  Claim c;
  c.go_on = false;
  c.exit_status = status;
  c.refusal = std::move(refusal);
  return c;
}

// "{name} (uid {n})", or "uid {n}" for a user the password database does not name.
std::string user_text(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  if (auto entry = passwd_entry(uid); entry && !entry->name.empty()) return entry->name + " (" + text + ")";
  return text;
}

// Why this start may not take the data folder as its own: it is another user's (a start as root
// on a person's folder would leave files there that the person can no longer open). A folder on
// its way that is not there yet is made by the start; the nearest one that is there may be root's
// (the user makes their own folder inside it) but no other user's.
std::optional<std::string> not_own_folder(const DataDirs& dirs) {
  const uid_t me = ::geteuid();
  std::string folder = dirs.app;
  for (;;) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
      const bool data_folder = folder == dirs.app;
      if (st.st_uid == me || (!data_folder && st.st_uid == 0)) return std::nullopt;
      const std::string whose = " belongs to " + user_text(st.st_uid) + ", not to " + user_text(me);
      if (data_folder) return "the data folder" + whose;
      return folder + ", where the data folder would be made," + whose;
    }
    // An error other than absence is the hold's to meet and say.
    if (errno != ENOENT) return std::nullopt;
    auto up = path::parent(folder);
    if (!up || up->empty() || *up == folder) return std::nullopt;
    folder = *up;
  }
}

Claim cannot_hold(const DataDirs& dirs, const std::string& why) {
  std::string text = "Could not hold the data folder " + dirs.app + ": " + why;
  eprintln("[hollin] " + text + "; this start changed nothing");
  return end_with(1, std::move(text));
}

}  // namespace

Claim claim_data_folder(const DataDirs& dirs, const std::string& startup_id, ClaimWaits waits) {
  if (auto handed = instance::take_handed(dirs.app)) return Claim{std::move(handed), true, 0};
  using Steady = std::chrono::steady_clock;
  const auto answer_by = Steady::now() + waits.answer;
  std::optional<Steady::time_point> ending_by;
  pid_t peer = 0;
  if (auto whose = not_own_folder(dirs)) return cannot_hold(dirs, *whose);
  for (;;) {
    // Whatever keeps the hold from being taken, this start cannot know it is the one program.
    auto taken = instance::try_take(dirs.app);
    if (!taken.ok()) return cannot_hold(dirs, taken.error());
    if (*taken) return Claim{std::move(*taken), true, 0};
    if (!ending_by) {
      auto asked = instance::ask_to_show(dirs.app, startup_id, answer_by);
      if (asked.peer > 0) peer = asked.peer;
      if (asked.kind == instance::Asked::Answered && asked.answer != instance::Answer::Closing) return end_with(0);
      if (asked.kind == instance::Asked::Answered) {
        // A window that has closed is not shown again: this start waits for that program's end.
        ending_by = Steady::now() + waits.ending;
      } else if (asked.kind == instance::Asked::Silent || Steady::now() >= answer_by) {
        eprintln("[hollin] hollin already runs on the data folder " + dirs.app + " (" + holder_text(dirs.app, peer) +
                 ") and does not answer; this start changed nothing");
        return end_with(1);
      }
    } else if (Steady::now() >= *ending_by) {
      eprintln("[hollin] hollin on the data folder " + dirs.app + " (" + holder_text(dirs.app, peer) +
               ") is still ending; this start changed nothing");
      return end_with(1);
    }
    std::this_thread::sleep_for(kLookAgain);
  }
}

namespace {

struct Copy {
  enum class End { Copied, Gone, Damaged, Failed };
  End end;
  std::string error;
};

// Copies content and permission bits; the target is written whole or not at all. Damaged: the
// legacy file is not a regular file or is too large to be a data file. Gone: removed meanwhile.
Copy copy_file(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return {errno == ENOENT ? Copy::End::Gone : Copy::End::Failed, last_os_error()};
  fs::DataFileRead data = fs::read_data_file(from, kMaxDataFileBytes);
  switch (data.found) {
    case fs::DataFileRead::Found::Text: break;
    case fs::DataFileRead::Found::Damaged: return {Copy::End::Damaged, std::move(data.text)};
    case fs::DataFileRead::Found::Missing: return {Copy::End::Gone, {}};
    case fs::DataFileRead::Found::Unreachable: return {Copy::End::Failed, std::move(data.text)};
  }
  if (auto written = fs::write_file_atomic(to, data.text, st.st_mode & 07777); !written)
    return {Copy::End::Failed, written.error()};
  return {Copy::End::Copied, {}};
}

}  // namespace

std::map<std::string, std::string> copy_forward_legacy(const DataDirs& dirs) {
  std::map<std::string, std::string> unfinished;
  for (const auto& row : kLegacyRows) {
    std::string legacy = path::join(path::join(dirs.base, row.folder), row.file);
    std::string target = path::join(dirs.app, row.target);
    auto report = [&](const std::string& error) {
      eprintln("[hollin] Failed to migrate legacy data from " + legacy + " to " + target + ": " + error);
    };
    auto legacy_there = fs::is_there(legacy);
    if (!legacy_there) {
      report(legacy_there.error());
      unfinished[target] = legacy_there.error();
      continue;
    }
    if (!*legacy_there) continue;
    // The data folder holds ship data: private to the user. Said for every row whose legacy file
    // is there, also one whose target an earlier row left unfinished.
    if (auto made = fs::create_dir_all(dirs.app, 0700); !made.ok()) {
      eprintln("[hollin] Failed to create data directory for migration: " + made.error());
      unfinished.emplace(target, made.error());
      continue;
    }
    // The file of an earlier row is still there to be copied at the next start, before this one.
    if (unfinished.count(target)) continue;
    // A target the system cannot look at is not copied over; its load meets the same error.
    if (auto target_there = fs::is_there(target); !target_there || *target_there) continue;
    Copy copied = copy_file(legacy, target);
    if (copied.end == Copy::End::Copied || copied.end == Copy::End::Gone) continue;
    report(copied.error);
    if (copied.end == Copy::End::Failed) unfinished[target] = std::move(copied.error);
  }
  return unfinished;
}

namespace {

// A kill or a crash in the middle of a save, an install or a runtime download leaves its temporary
// behind; nothing else would remove it. Only files named as this program names them, and only of
// processes that are gone, are removed.
void remove_leftovers_of_saves(const DataDirs& dirs) {
  std::set<std::string> files;
  for (const auto& row : kLegacyRows) files.insert(path::join(dirs.app, row.target));
  for (const auto& file : files)
    for (const auto& removed : fs::remove_leftover_saves(file))
      eprintln("[hollin] Removed the temporary file " + removed + " of an unfinished save");
}

void remove_leftovers_of_installs_and_downloads(ShipState& state) {
  if (auto program = update_target(); program.ok())
    for (const auto& removed : remove_leftover_installs(*program))
      eprintln("[hollin] Removed the temporary file " + removed + " of an unfinished update");
  // Runtimes are downloaded beside the piers and into the folders of the recorded runtimes.
  std::set<std::string> folders;
  {
    auto ships = state.ships.lock();
    for (const auto& ship : *ships)
      for (const auto& p : {ship.pierPath, ship.binaryPath})
        if (auto dir = path::parent(p); dir && !dir->empty()) folders.insert(*dir);
  }
  for (const auto& dir : folders)
    for (const auto& n : services::remove_leftover_downloads(dir))
      eprintln("[hollin] Removed the temporary file " + path::join(dir, n) + " of an unfinished runtime download");
}

}  // namespace

std::shared_ptr<ShipState> prepare_state(const DataDirs& dirs) {
  remove_leftovers_of_saves(dirs);
  auto unfinished = copy_forward_legacy(dirs);
  auto state = ShipState::create(dirs.app);
  remove_leftovers_of_installs_and_downloads(*state);
  services::load_schedules(*state);
  // A save would take the place of the copy that the next start makes.
  for (auto& [target, error] : unfinished) state->data_files.found_unreachable(target, std::move(error));
  return state;
}

void setup_hook(const AppHandle& app) {
  services::start_memory_scheduler_loop(app);
  // The hook runs on the main thread before the window's first paint, and measuring large piers can
  // take long: the first refresh and pruning go on a thread of their own, in the same order.
  auto first_jobs = [app] {
    ShipState& state = app->state();
    if (auto r = services::refresh_all_sizes_now(app, state); !r.ok())
      eprintln("[hollin] Failed to refresh ship sizes at startup: " + r.error());
    if (auto r = services::prune_ship_log_files(state.app_data_dir()); !r.ok())
      eprintln("[hollin] Failed to prune ship log files at startup: " + r.error());
  };
  try {
    std::thread(first_jobs).detach();
  } catch (const std::system_error&) {
    first_jobs();  // no thread to be had: the window waits, nothing is skipped
  }
  services::start_periodic_refresh_thread(app);
}

std::string resource_dir_for(const std::string& exe_path) {
  std::string folder = path::parent(exe_path).value_or(".");
  if (folder.empty()) folder = ".";
  std::string shared = path::join(folder, "../share/hollin");
  struct stat st {};
  if (::stat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return shared;
  return folder;
}

namespace {

struct ContextJob {
  std::function<std::shared_ptr<const AppContext>()> build;
  std::shared_ptr<const AppContext> result;
  std::string error;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result = job->build();
    if (!job->result) job->error = "no context";
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<const AppContext>> build_context_on_thread(
    std::function<std::shared_ptr<const AppContext>()> build) {
  ContextJob job{std::move(build), nullptr, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = ::pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    eprintln("unable to create thread with 8MiB stack: " + os_error_text(rc));
    std::abort();
  }
  ::pthread_setname_np(thread, "build-context");
  ::pthread_join(thread, nullptr);
  if (!job.error.empty()) {
    eprintln("[hollin] creating the generated application context failed: " + job.error);
    return Err(std::move(job.error));
  }
  return std::move(job.result);
}

int with_context(std::function<std::shared_ptr<const AppContext>()> build,
                 const std::function<int(std::shared_ptr<const AppContext>)>& run_shell) {
  auto ctx = build_context_on_thread(std::move(build));
  if (!ctx.ok()) return kContextFailedStatus;
  return run_shell(std::move(ctx).value());
}

}  // namespace hollin::app
