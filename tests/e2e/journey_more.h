// Steps shared by the journeys of the three ships and of the output flood (beside those of
// journey_steps.h): a registered ship whose pier carries its own fake runtime, what its card
// shows, and its restart.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/test_support.h"
#include "window.h"

namespace hollin::e2e::journey {

using namespace std::chrono_literals;

// A registered ship of the sandbox folder `folder`, a pier (it holds `.urb`) with `script` as its
// own runtime. The record says it ran when the program last ended, as a registry does after a
// normal exit.
inline ShipInfo ship_with_runtime(const AppWindow& w, const std::string& folder, const std::string& script) {
  ShipInfo s;
  s.name = folder;  // a restart boots "<parent>/<name>"
  s.azimuthName = "~" + folder;
  s.pierPath = w.pier(folder);
  s.binaryPath = w.pier(folder) + "/.run";
  s.status = "running";
  test::install_fake_urbit(s.pierPath + "/.run", script);
  (void)fs::create_dir_all(s.pierPath + "/.urb");
  return s;
}

// Whether the card of the ship shown as `name` is there and shows `text`.
inline bool card_shows(AppWindow& w, const std::string& name, const std::string& text) {
  auto c = w.find_role("article", name);
  return c.ok() && w.find_text(text, *c).ok();
}

// "Restart" on the card of a stopped ship, with its loom choice left as it is.
inline Status restart_from_card(AppWindow& w, const std::string& name) {
  auto c = w.find_role("article", name);
  if (!c.ok()) return std::move(c).take_error();
  return w.click_button("Restart", *c);
}

}  // namespace hollin::e2e::journey
