#include "commands/ships/boot_key.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>

#include "commands/ships/boot.h"
#include "commands/ships/boot_existing.h"
#include "commands/maintenance/memory_helpers.h"
#include "commands/maintenance/memory_sched.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/paths.h"
#include "platform/unicode.h"

namespace hollin::commands {
namespace {

// A key file holds one key of a few hundred bytes.
constexpr uint64_t kMaxKeyFileBytes = 64 * 1024;

// The key file's text, read only from a regular file opened without blocking and only up to the
// cap: a FIFO, a device or an endless file would stall or flood the boot (and the pier's queue
// behind it). A folder answers as reading one does.
Result<std::string> read_key_file(const std::string& path) {
  if (auto st = fs::examine(path); st && S_ISDIR(st->st_mode)) return Err(os_error_text(EISDIR));
  return fs::read_regular_file(path, kMaxKeyFileBytes);
}

// The key in an anonymous memory file: nothing reaches the disk, and the key is gone once the
// runtime (the only other holder of the descriptor) has exited.
Result<Fd> key_in_memory(std::string_view key) {
  Fd fd(::memfd_create("hollin-key", MFD_CLOEXEC));
  if (!fd.valid()) return Err("Failed to prepare key file: " + last_os_error());
  if (auto w = write_all(fd.get(), key); !w) return Err("Failed to prepare key file: " + w.error());
  return fd;
}

}  // namespace

Result<std::string> ship_name_from_key_file(std::string_view key_file_path) {
  auto stem = path::file_stem(key_file_path);
  if (!stem || !unicode::is_valid_utf8(*stem)) return Err("Could not determine ship name from key filename");
  std::string_view name = *stem;
  while (!name.empty() && name.front() == '~') name.remove_prefix(1);
  if (size_t dash = name.rfind('-'); dash != std::string_view::npos) {
    std::string_view tail = name.substr(dash + 1);
    bool digits = true;
    for (char c : tail) digits = digits && c >= '0' && c <= '9';
    if (digits) name = name.substr(0, dash);
  }
  return std::string(name);
}

Status boot_key(const AppHandle& app, ShipState& state, const std::string& key_file_path, const std::string& pier_dir,
                const std::optional<std::string>& loom_size) {
  if (auto name = ship_name_from_key_file(key_file_path))
    HOLLIN_TRY(refuse_while_claimed(state, unicode::lossy(path::join(pier_dir, name.value()))));
  auto loom = normalize_loom_size(loom_size);
  if (!loom) return std::move(loom).take_error();
  if (!fs::exists(key_file_path)) return Err("Key file not found at " + key_file_path);
  if (!fs::exists(pier_dir)) return Err("Pier directory not found at " + pier_dir);
  // Before anything is copied or downloaded: a ship that cannot be recorded is not booted, nor one
  // in the place of a ship that has been up.
  if (auto name = ship_name_from_key_file(key_file_path)) {
    const std::string pier = unicode::lossy(path::join(pier_dir, name.value()));
    HOLLIN_TRY(state.room_for_ship(pier));
    HOLLIN_TRY(check_run_can_be_recorded(state, pier, SeedsSchedules::Yes));
    if (!pier_is_there(pier)) HOLLIN_TRY(check_place_of_new_ship(state, pier, "ship"));
  }
  copy_resources(app, pier_dir);

  auto text = read_key_file(key_file_path);
  if (!text) return Err("Failed to read key file: " + text.error());
  if (!unicode::is_valid_utf8(text.value())) return Err("Failed to read key file: stream did not contain valid UTF-8");
  std::string_view key = unicode::trim(text.value());
  if (key.empty()) return Err("Key file is empty");

  auto name = ship_name_from_key_file(key_file_path);
  if (!name) return std::move(name).take_error();
  std::string pier = unicode::lossy(path::join(pier_dir, name.value()));

  HOLLIN_TRY(check_not_running(state, pier, name.value()));
  if (fs::exists(pier)) return Err("Pier already exists at " + pier + ". Use 'Boot Existing Ship' to resume it.");

  auto binary = find_or_download_binary(app, pier_dir, pier);
  if (!binary) return std::move(binary).take_error();

  auto key_file = key_in_memory(key);
  if (!key_file) return std::move(key_file).take_error();
  const Fd& kf = key_file.value();

  LaunchPlan plan;
  plan.program = binary.value();
  // The runtime opens the descriptor it inherited as a file; the parent's copy closes on return.
  plan.args = {"-w", name.value(), "-k", "/dev/fd/" + std::to_string(kf.get()), "-c", pier};
  plan.inherit_fds = {kf.get()};
  append_loom_args(plan.args, loom.value());
  plan.args.emplace_back("-t");
  plan.pier_path = pier;
  plan.loom = loom.value();
  plan.new_record = blank_record(name.value(), pier, binary.value());
  // The pier folder is not there, and a record of that path was never up: nothing of it is kept.
  plan.replace_found = true;
  plan.seeds_schedules = SeedsSchedules::Yes;
  plan.after_save = [&](bool) {
    if (auto seeded = ensure_default_memory_schedules_for_ship(app, state, pier); !seeded)
      eprintln("[hollin] Failed to seed default maintenance schedules for " + pier + ": " + seeded.error());
  };
  return launch_runtime(app, state, std::move(plan));
}

}  // namespace hollin::commands
