#include "shell/main_thread.h"

#include <glib.h>

namespace hollin::shell {

namespace {

gboolean run_once(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (...) {
    // Nothing may unwind into the main loop.
  }
  return G_SOURCE_REMOVE;
}

void drop(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_main(std::function<void()> fn) {
  // Always queued (never run in place), so closures run in call order whatever the caller's thread
  // and whether or not the loop runs yet.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_once, new std::function<void()>(std::move(fn)), drop);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace hollin::shell
