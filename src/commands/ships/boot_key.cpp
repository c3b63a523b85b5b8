#include "commands/ships/boot_key.h"

#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "commands/ships/boot.h"
#include "commands/ships/boot_existing.h"
#include "commands/maintenance/memory_helpers.h"
#include "commands/maintenance/memory_sched.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/unicode.h"

namespace hollin::commands {
namespace {

// The key's private file, and its removal once the runtime no longer needs it.
class KeyFile {
 public:
  static Result<std::shared_ptr<KeyFile>> write(std::string_view key) {
    auto dir = fs::make_private_temp_dir("hollin-key-");
    if (!dir) return Err("Failed to prepare key file: " + dir.error());
    auto kf = std::shared_ptr<KeyFile>(new KeyFile(dir.value()));
    if (auto w = fs::write_file_atomic(kf->path(), key, 0600); !w) return Err("Failed to prepare key file: " + w.error());
    return kf;
  }
  ~KeyFile() { remove(); }
  std::string path() const { return path::join(dir_, "key"); }
  void remove() {
    if (!removed_.exchange(true)) (void)fs::remove_all(dir_);
  }

 private:
  explicit KeyFile(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
  std::atomic<bool> removed_{false};
};

// The handle the runtime's readers get: it passes everything on, and removes the key file as soon
// as the reader reports the pier live or the runtime's end.
class KeyFileWatch final : public App {
 public:
  KeyFileWatch(AppHandle inner, std::string pier, std::shared_ptr<KeyFile> key)
      : inner_(std::move(inner)), pier_(std::move(pier)), key_(std::move(key)) {}

  void emit_text(std::string_view event, std::string payload) override {
    if (ends_key_use(event, payload)) key_->remove();
    inner_->emit_text(event, std::move(payload));
  }
  std::string resource_dir() const override { return inner_->resource_dir(); }
  std::string exe_path() const override { return inner_->exe_path(); }
  ShipState& state() override { return inner_->state(); }

 private:
  bool ends_key_use(std::string_view event, const std::string& payload) const {
    bool exited = event == "ship-exited";
    if (!exited && !(event == "ship-log" && payload.find("): live") != std::string::npos)) return false;
    auto j = nlohmann::json::parse(payload, nullptr, false);
    if (!j.is_object() || j.value("pier_path", "") != pier_) return false;
    if (exited) return true;
    std::string line = j.value("line", "");
    return line.find("pier (") != std::string::npos && line.find("): live") != std::string::npos;
  }

  AppHandle inner_;
  std::string pier_;
  std::shared_ptr<KeyFile> key_;
};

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
  copy_resources(app, pier_dir);

  auto text = fs::read_file(key_file_path);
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

  auto key_file = KeyFile::write(key);
  if (!key_file) return std::move(key_file).take_error();
  std::shared_ptr<KeyFile> kf = key_file.value();

  LaunchPlan plan;
  plan.program = binary.value();
  plan.args = {"-w", name.value(), "-k", kf->path(), "-c", pier};
  append_loom_args(plan.args, loom.value());
  plan.args.emplace_back("-t");
  plan.pier_path = pier;
  plan.loom = loom.value();
  plan.new_record = blank_record(name.value(), pier, binary.value());
  // The pier folder is not there, so a record of that path belongs to a ship that is gone.
  plan.replace_found = true;
  plan.after_save = [&](bool) {
    if (auto seeded = ensure_default_memory_schedules_for_ship(app, state, pier); !seeded)
      eprintln("[hollin] Failed to seed default maintenance schedules for " + pier + ": " + seeded.error());
  };
  auto watch = std::make_shared<KeyFileWatch>(app, pier, kf);
  if (auto launched = launch_runtime(watch, state, std::move(plan)); !launched) {
    kf->remove();
    return launched;
  }
  return ok();
}

}  // namespace hollin::commands
