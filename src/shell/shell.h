// The desktop shell: one window with one web view showing the embedded interface, the page
// bridge, events to the page and the shell's own commands. Everything here runs on the GTK main
// thread unless a function says otherwise.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/config.h"
#include "platform/instance.h"
#include "state/ship_state.h"

namespace hollin::shell {

struct Options {
  bool automation = false;       // allow WebKit automation (end-to-end tests)
  std::vector<std::string> argv;  // for the restart
  // The hold on the data folder, which the restart hands to the new image. Lives for the whole
  // run.
  const instance::Hold* hold = nullptr;
};

// Creates the window, calls the set-up hook and runs the event loop until the window closes.
// Gives the process exit status.
int run(std::shared_ptr<const app::AppContext> ctx, std::shared_ptr<ShipState> state, Options options);

// Any thread: another start on this data folder asks for the window. Before the window is up that
// start hears that it is on its way; while it is up the window comes to the front and takes the
// focus, with the asking start's startup notification id as the desktop expects; once it has
// closed, that this program is ending.
void show_window_for(std::shared_ptr<instance::ShowRequest> request);

}  // namespace hollin::shell
