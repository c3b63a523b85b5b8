/*
 * Passes "version" and the pier path to record_channel_thread, starting no thread itself.
 */
#include "commands/channel_threads.h"

namespace hollin::commands {

void spawn_version_query(AppHandle, std::string pier_path) { record_channel_thread("version " + pier_path); }

}  // namespace hollin::commands
