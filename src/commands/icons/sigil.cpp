/*
 * Copies the arguments that are present over the renderer's defaults, so an absent one differs
 * from a present false or 0, and turns the renderer's error into its display text.
 */
#include "commands/icons/sigil.h"

#include "sigil/sigil.h"

namespace hollin::commands {

Result<std::string> render_sigil(const RenderSigilArgs& args) {
  sigil::SigilOptions options;
  if (args.icon) options.icon = *args.icon;
  if (args.size) options.size = *args.size;
  if (args.foreground) options.foreground = *args.foreground;
  if (args.background) options.background = *args.background;
  if (args.margin) options.margin = *args.margin;
  sigil::SigilResult r = sigil::sigil_with_options(args.patp, options);
  if (!r) return Err(r.error().display());
  return std::move(r).value();
}

}  // namespace hollin::commands
