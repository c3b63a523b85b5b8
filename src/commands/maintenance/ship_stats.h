// Pier size measurement: the disk space a pier's files take, stored in the ship's record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/app.h"
#include "platform/result.h"
#include "state/ship_state.h"

namespace hollin::commands {

// Adds the lengths of all regular files under `path` (the file itself when it is one) to `total`,
// skipping symbolic links below it and anything that is neither file nor folder. The first error
// ends the walk with the system's text. The sum saturates instead of wrapping.
[[nodiscard]] Status accumulate_dir_size(const std::string& path, uint64_t& total);

// Measures the pier (no lock held during the walk), stores `pierSizeBytes` in the first record of
// that pier path, saves the registry and sends `ship-size-updated`. Thread-safe.
// "Pier path does not exist: {}" / "No ship found at {}" (before any walk when no record has that
// pier path, and again when the record went while the walk ran) / "Pier not found at {}" when the
// path holds no `.urb`, with the record's size left as it was / the walk's error.
[[nodiscard]] Result<uint64_t> refresh_ship_size(const AppHandle& app, ShipState& state, const std::string& pier_path);

// refresh_ship_size for every registered pier in list order, failures dropped. Always succeeds.
[[nodiscard]] Status refresh_all_sizes_now(const AppHandle& app, ShipState& state);

// Starts the detached thread that, every 21,600 s, refreshes all sizes and then prunes the ship
// log files with `prune` (given the app data directory); failures go to standard error.
void start_periodic_refresh_thread(AppHandle app, std::function<Status(const std::string& app_data_dir)> prune);

}  // namespace hollin::commands
