// Background threads that talk to a running ship: started by the runtime output readers and by
// request_access_code. Each starts one detached thread and returns at once.
//
// Until the channel module provides them, a stand-in records the calls (see
// channel_threads_recorder() for tests) and starts nothing.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/app.h"

namespace hollin::commands {

void spawn_version_query(AppHandle app, std::string pier_path);
void spawn_access_code_fetch(AppHandle app, std::string pier_path, uint16_t loopback_port);
void spawn_azimuth_name_fetch(AppHandle app, std::string pier_path, uint16_t loopback_port);

// What the stand-in saw: "version <pier>", "code <pier> <port>", "name <pier> <port>".
struct ChannelThreadCalls {
  std::mutex mu;
  std::vector<std::string> calls;
};
ChannelThreadCalls& channel_threads_recorder();

}  // namespace hollin::commands
