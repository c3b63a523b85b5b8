/*
 * Keeps, under one mutex, a map from file path to what the start-up found wrong with it, for later
 * saves to consult. read() fills it through found_damaged and found_unreachable; before_save then
 * refuses the save, moves the file aside or lets it go on. A file without an entry is saved
 * freely, so loading has to come before saving.
 */
#include "state/data_files.h"

#include <cerrno>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "state/ship_state.h"

namespace hollin {

void DataFiles::found_damaged(const std::string& file) {
  std::lock_guard<std::mutex> lock(mu_);
  found_[file].damaged = true;
}

void DataFiles::found_unreachable(const std::string& file, std::string error) {
  std::lock_guard<std::mutex> lock(mu_);
  found_[file].unreachable = std::move(error);
}

// Must not hold mu_ here: the notes below lock it themselves, and a std::mutex cannot be locked
// twice by one thread.
std::optional<std::string> DataFiles::read(const std::string& file) {
  fs::DataFileRead read = fs::read_data_file(file, kMaxDataFileBytes);
  switch (read.found) {
    case fs::DataFileRead::Found::Text: return std::move(read.text);
    case fs::DataFileRead::Found::Damaged: found_damaged(file); break;
    // For an unreachable file `text` carries the system's error, not content.
    case fs::DataFileRead::Found::Unreachable: found_unreachable(file, std::move(read.text)); break;
    case fs::DataFileRead::Found::Missing: break;
  }
  return std::nullopt;
}

std::optional<std::string> DataFiles::unreadable(const std::string& file) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = found_.find(file);
  if (it == found_.end()) return std::nullopt;
  return it->second.unreachable;
}

std::vector<DataFiles::Unread> DataFiles::unread() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Unread> out;
  for (const auto& [file, found] : found_)
    if (found.unreachable) out.push_back({file, *found.unreachable});
  return out;
}

std::string unread_file_refusal(const std::string& file, const std::string& error, const std::string& what) {
  return "Not started: hollin could not read " + file + " when it started (" + error + "), so the ship's " + what +
         " cannot be saved. Start hollin again once the file can be read.";
}

Status DataFiles::before_save(const std::string& file, std::string_view what) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = found_.find(file);
  if (it == found_.end()) return ok();
  if (it->second.unreachable) return Err(*it->second.unreachable);
  if (!it->second.damaged) return ok();
  // Keep the file the user could not load instead of overwriting it.
  auto kept = fs::keep_aside(file, unix_now());
  // A file that has vanished since leaves nothing to keep, so the save goes on. Any other failure
  // refuses it, and the entry stays for the next save to try again.
  if (kept) {
    eprintln("[hollin] Kept unreadable " + std::string(what) + " file as " + kept.value());
  } else if (kept.error() != os_error_text(ENOENT)) {
    return std::move(kept).take_error();
  }
  // Without this the next save would move aside the good file just written.
  found_.erase(it);
  return ok();
}

}  // namespace hollin
