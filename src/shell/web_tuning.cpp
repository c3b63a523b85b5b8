#include "shell/web_tuning.h"

#include <cstdlib>

#include "platform/process.h"

namespace hollin::shell {

// Measured with bench/window (start to a painted page, memory 5 s later), one setting at a time;
// only what paid off is here. The page draws no 3D, video or canvas, so it needs no GPU
// compositing: without it the web process neither sets up GL nor keeps its buffers, which made
// the start about twice as quick and the web process less than half the size. A smaller cache
// model, no page cache and earlier memory-pressure limits changed neither figure beyond the noise
// (one document, no navigation), so they are left at the engine's defaults.
void tune_web_settings(WebKitSettings* settings) {
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

// The page's script engine marks its heap with one thread instead of one for each core. The heap
// is small; on a busy machine a collection with helpers waits for the last of them to get a core,
// and the frame waits with it: with 30 busy loops on 16 cores the worst gap between a flood's
// frames went from 1.6x to 0.9x a page that collects nothing, at the same CPU.
// The program's own children (runtimes, the opener and what it starts) are not told.
void tune_web_environment() {
  static constexpr const char* kMarkers = "JSC_numberOfGCMarkers";
  if (std::getenv(kMarkers) != nullptr) return;
  ::setenv(kMarkers, "1", 1);
  keep_variable_from_children(kMarkers);
}

}  // namespace hollin::shell
