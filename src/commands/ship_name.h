// The ship's own name (@p) in its record.
#pragma once

#include <string>

#include "platform/app.h"

namespace hollin::commands {

// Stores `name` as the record's `azimuthName` when it differs, saves the registry and sends
// `ship-log` "[hollin] Azimuth name {}" and `ship-azimuth-name`. No record: nothing happens.
void save_azimuth_name(const AppHandle& app, const std::string& pier_path, const std::string& name);

}  // namespace hollin::commands
