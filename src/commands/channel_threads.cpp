/*
 * Keeps one process-wide list of channel thread calls, and appends to it under the list's own
 * mutex.
 */
#include "commands/channel_threads.h"

namespace hollin::commands {

ChannelThreadCalls& channel_threads_recorder() {
  static ChannelThreadCalls calls;
  return calls;
}

void record_channel_thread(std::string call) {
  auto& r = channel_threads_recorder();
  std::lock_guard<std::mutex> lock(r.mu);
  r.calls.push_back(std::move(call));
}

}  // namespace hollin::commands
