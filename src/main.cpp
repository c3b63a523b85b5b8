// The desktop program. It reads one option, --automation, which lets WebKit's automation drive
// the window (end-to-end tests); everything else on the command line is ignored.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/startup.h"
#include "bridge/assets.h"
#include "commands/ships/ship_logs.h"
#include "platform/instance.h"
#include "platform/log.h"
#include "platform/process.h"
#include "shell/shell.h"
#include "shell/start_refusal.h"
#include "shell/web_tuning.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  bool automation = false;
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--automation") automation = true;
  // Without automation no inspector server may be opened, whatever the environment says.
  if (!automation) ::unsetenv("WEBKIT_INSPECTOR_SERVER");
  hollin::shell::tune_web_environment();
  ::signal(SIGPIPE, SIG_IGN);

  using namespace hollin;
  // Each running ship holds descriptors of the program's own: the usual soft limit is too few.
  if (auto raised = raise_descriptor_limit(); !raised.ok())
    eprintln("[hollin] Could not raise the limit of open files: " + raised.error());
  auto dirs = app::data_dirs();
  // Before anything of the data folder is read: the one program on it, or another start that only
  // asks that program for its window.
  auto claim = app::claim_data_folder(dirs, app::startup_id());
  if (!claim.go_on) {
    // Standard error has said it; a start from a launcher shows no standard error.
    if (!claim.refusal.empty()) shell::show_start_refusal(app::WindowSettings{}.title, claim.refusal + ".");
    std::fflush(nullptr);
    std::_Exit(claim.exit_status);
  }
  const instance::Hold* hold = &*claim.hold;
  if (auto listening = instance::listen(*hold, shell::show_window_for); !listening)
    eprintln("[hollin] Other starts cannot ask for the window: " + listening.error());
  auto state = app::prepare_state(dirs);
  int status = app::with_context([] { return app::build_context(&bridge::embedded_assets()); },
                                 [&](std::shared_ptr<const app::AppContext> ctx) {
                                   return shell::run(std::move(ctx), state, {automation, args, hold});
                                 });
  // What the ships' readers hold for their log files is written before the process goes.
  commands::write_waiting_ship_logs();
  // Background threads may still run: end without static destructors.
  std::fflush(nullptr);
  std::_Exit(status);
}
