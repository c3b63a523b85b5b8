// Stand-in for the channel threads until the channel module lands: records, starts nothing.
#include "commands/channel_threads.h"

namespace hollin::commands {

ChannelThreadCalls& channel_threads_recorder() {
  static ChannelThreadCalls calls;
  return calls;
}

namespace {
void record(std::string line) {
  auto& r = channel_threads_recorder();
  std::lock_guard<std::mutex> lock(r.mu);
  r.calls.push_back(std::move(line));
}
}  // namespace

void spawn_version_query(AppHandle, std::string pier_path) { record("version " + pier_path); }
void spawn_access_code_fetch(AppHandle, std::string pier_path, uint16_t port) {
  record("code " + pier_path + " " + std::to_string(port));
}
void spawn_azimuth_name_fetch(AppHandle, std::string pier_path, uint16_t port) {
  record("name " + pier_path + " " + std::to_string(port));
}

}  // namespace hollin::commands
