#include "platform/opener.h"

#include <cerrno>
#include <thread>

#include "platform/os_error.h"
#include "platform/process.h"

namespace hollin {

Status open_with_opener(const std::string& target) {
  SpawnOptions opts;
  opts.in = Stdio::Null;
  auto child = spawn({"xdg-open", target}, opts);
  if (!child) {
    // Missing, or there but not runnable: either way the user has no opener to fall back on.
    if (child.error() == os_error_text(ENOENT) || child.error() == os_error_text(EACCES))
      return Err("No program to open " + target + " was found (xdg-open)");
    return Err(child.error());
  }
  // Not watched, but reaped once it ends, so that no zombie is left behind per click.
  std::thread([c = std::move(child.value())]() mutable { (void)c.wait(); }).detach();
  return ok();
}

}  // namespace hollin
