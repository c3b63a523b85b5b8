// How the web engine is set up for this program's one local page. Main thread, before the web
// view loads its page.
#pragma once

#include <webkit2/webkit2.h>

namespace hollin::shell {

// The web view's settings for our page.
void tune_web_settings(WebKitSettings* settings);

// What the engine's own processes take from the environment, which they inherit. First thing in
// main, before any thread starts; a person's own setting of the same name stays.
void tune_web_environment();

}  // namespace hollin::shell
