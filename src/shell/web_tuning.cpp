#include "shell/web_tuning.h"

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

}  // namespace hollin::shell
