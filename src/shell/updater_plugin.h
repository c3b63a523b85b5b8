// The self-update component's commands for the page.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "shell/shell_internal.h"

namespace hollin::shell {

// Adds plugin:updater|check, |download, |install and |download_and_install. Each runs on a
// worker thread of its own and answers through the responder; the download commands send their
// progress messages to the page as events named by the call's `channel` ("updater-progress-...").
void add_updater_plugins(std::map<std::string, Plugin, std::less<>>& plugins);

}  // namespace hollin::shell
