// The desktop shell: one window with one web view showing the embedded interface, the page
// bridge, events to the page and the shell's own commands. Everything here runs on the GTK main
// thread unless a function says otherwise.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/config.h"
#include "state/ship_state.h"

namespace hollin::shell {

struct Options {
  bool automation = false;       // allow WebKit automation (end-to-end tests)
  std::vector<std::string> argv;  // for the restart
};

// Creates the window, calls the set-up hook and runs the event loop until the window closes.
// Gives the process exit status.
int run(std::shared_ptr<const app::AppContext> ctx, std::shared_ptr<ShipState> state, Options options);

}  // namespace hollin::shell
