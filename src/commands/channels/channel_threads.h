// Background threads that talk to a running ship: started by the runtime output readers and by
// request_access_code. Each starts one detached thread and returns at once.
//
// Every start is also noted in channel_threads_recorder(), so that tests of the callers can see
// which threads were asked for; such tests may clear `start_threads` to have nothing started.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/app.h"

namespace hollin::commands {

// The version query: 3 s after the call, then up to two retries 30 s apart (lives in ship_version).
// One thread per pier at most: a call while the pier's query runs is folded into it, which then
// runs again after it unless its last attempt began after the call.
void spawn_version_query(AppHandle app, std::string pier_path);
// The lens fetchers of the access code and of the ship's name (live in lens).
void spawn_access_code_fetch(AppHandle app, std::string pier_path, uint16_t loopback_port);
void spawn_azimuth_name_fetch(AppHandle app, std::string pier_path, uint16_t loopback_port);

// What was started: "version <pier>", "code <pier> <port>", "name <pier> <port>".
struct ChannelThreadCalls {
  std::mutex mu;
  std::vector<std::string> calls;
  // Cleared by tests that only want to see the calls.
  std::atomic<bool> start_threads{true};
  // Set by tests that look at the calls; off in the program, so the list does not grow for ever.
  std::atomic<bool> record_calls{false};
};
ChannelThreadCalls& channel_threads_recorder();
void record_channel_thread(std::string call);

}  // namespace hollin::commands
