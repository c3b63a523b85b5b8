#include "commands/channels/channel_threads.h"

namespace hollin::commands {

ChannelThreadCalls& channel_threads_recorder() {
  // Never destroyed: detached threads may still reach it while the process exits.
  static auto* calls = new ChannelThreadCalls;
  return *calls;
}

void record_channel_thread(std::string call) {
  auto& r = channel_threads_recorder();
  if (!r.record_calls) return;
  std::lock_guard<std::mutex> lock(r.mu);
  r.calls.push_back(std::move(call));
}

}  // namespace hollin::commands
