#include "commands/ships/boot_existing.h"

#include <sys/stat.h>

#include "commands/ships/boot.h"
#include "commands/maintenance/memory_helpers.h"
#include "commands/maintenance/ship_stats.h"
#include "commands/ships/download.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "platform/unicode.h"
#include "commands/ships/ship_logs.h"

namespace hollin::commands {
namespace {

Status copy_file(const std::string& from, const std::string& to) {
  struct stat st{};
  if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Err("not a file: " + from);
  auto data = fs::read_file(from);
  if (!data) return std::move(data).take_error();
  return fs::write_file_atomic(to, data.value(), st.st_mode & 0777);
}

void log_line(const AppHandle& app, const std::string& pier, const std::string& line) {
  emit_ship_log(app, pier, line);
}

}  // namespace

void copy_resources(const AppHandle& app, const std::string& target_dir) {
  for (const char* name : {"click", "nounprep"}) {
    std::string rel = std::string("resources/") + name;
    std::string to = path::join(target_dir, name);
    for (const std::string& from : {path::join(app->resource_dir(), rel), rel}) {
      if (copy_file(from, to).ok()) break;
    }
  }
}

Result<std::string> find_or_download_binary(const AppHandle& app, const std::string& folder,
                                            const std::string& pier_path) {
  std::string candidate = path::join(folder, "urbit");
  if (fs::exists(candidate)) return unicode::lossy(candidate);
  log_line(app, pier_path,
           "[hollin] urbit binary not found in " + folder + ", downloading for linux/x86_64\u2026");
  DownloadSource src = download_source();
  auto archive = fetch_runtime_archive(
      src, [](int status) { return "Failed to download urbit binary: HTTP " + http::status_text(status); }, nullptr);
  if (!archive) return std::move(archive).take_error();
  auto path = extract_urbit_file(archive->get(), folder, src.max_runtime_bytes);
  if (!path) return path;
  log_line(app, pier_path, "[hollin] urbit binary downloaded and ready.");
  return path;
}

Status boot_existing(const AppHandle& app, ShipState& state, const std::string& pier_path,
                     const std::optional<std::string>& loom_size) {
  HOLLIN_TRY(refuse_while_claimed(state, pier_path));
  auto loom = normalize_loom_size(loom_size);
  if (!loom) return std::move(loom).take_error();
  // Only a pier is booted: a folder without `.urb` (a wrong pick, the empty mount point of a disk not
  // mounted) gets nothing copied into it, started on it or recorded.
  if (!pier_is_there(pier_path)) return Err(pier_not_found_text(pier_path));
  // Before anything is copied or downloaded: a ship that cannot be recorded is not booted.
  HOLLIN_TRY(state.room_for_ship(pier_path));
  copy_resources(app, pier_path);
  auto runtime_dir = path::parent(pier_path);
  if (!runtime_dir) return Err("Could not determine parent directory of pier");
  auto binary = find_or_download_binary(app, *runtime_dir, pier_path);
  if (!binary) return std::move(binary).take_error();
  auto name = path::file_name(pier_path);
  if (!name || !unicode::is_valid_utf8(*name)) return Err("Could not determine ship name from pier path");
  HOLLIN_TRY(check_not_running(state, pier_path, *name, binary.value()));

  LaunchPlan plan;
  plan.pier_path = pier_path;
  plan.loom = loom.value();
  plan.refresh = SizeRefresh::No;
  plan.new_record = blank_record(*name, pier_path, binary.value());
  // The record keeps that its pier was there, even when this first run ends at once.
  plan.after_save = [&](bool) { (void)refresh_ship_size(app, state, pier_path); };
  append_loom_args(plan.args, plan.loom);
  plan.args.emplace_back("-t");
  std::string run = path::join(pier_path, ".run");
  if (fs::exists(run)) {
    plan.program = unicode::lossy(run);
  } else {
    plan.program = binary.value();
    plan.args.push_back(pier_path);  // the plain runtime must be told which pier to open
  }
  return launch_runtime(app, state, std::move(plan));
}

}  // namespace hollin::commands
