// The one way onto the GTK main thread. The closure is owned by the main loop until it has run
// (or the loop drops it), so callers hand over owners, never `this`.
#pragma once

#include <functional>

namespace hollin::shell {

// Runs `fn` on the main thread, queued behind what is already posted, in call order. Thread-safe.
void post_to_main(std::function<void()> fn);

}  // namespace hollin::shell
