// The sigil command: a ship name to the SVG text of its sigil.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/result.h"

namespace hollin::commands {

struct RenderSigilArgs {
  std::string patp;
  std::optional<bool> icon;
  std::optional<uint32_t> size;
  std::optional<std::string> foreground;
  std::optional<std::string> background;
  std::optional<bool> margin;
};

// The SVG text for `patp` exactly as given (the caller trims), with the default options replaced
// by each argument that is present; the error is the renderer's message. Changes no state.
Result<std::string> render_sigil(const RenderSigilArgs& args);

}  // namespace hollin::commands
