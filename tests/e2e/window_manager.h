// What the desktop's window manager does for a person, for the end-to-end tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace hollin::e2e {

// Asks each shown top-level window of process `pid` to close, as a window's close button does (the
// WM_DELETE_WINDOW request). How many windows were asked.
int ask_windows_to_close(pid_t pid);

// Takes each shown top-level window of process `pid` off the screen, as minimising it does with
// no window manager to keep an icon; the windows taken.
std::vector<unsigned long> take_windows_off_screen(pid_t pid);
// Shows those windows again.
void put_windows_back(const std::vector<unsigned long>& windows);

// How many top-level windows of process `pid` are shown.
int shown_windows(pid_t pid);
// The shown top-level windows of process `pid`.
std::vector<unsigned long> windows_of(pid_t pid);
// The class of window `w` (the second part of its WM_CLASS), which a desktop entry's
// StartupWMClass names; empty when it has none.
std::string window_class(unsigned long w);

// Another program's window over the whole screen, with the focus, as a person's other work is;
// gone with the object.
class Cover {
 public:
  Cover();
  ~Cover();
  Cover(const Cover&) = delete;
  Cover& operator=(const Cover&) = delete;
  bool ok() const { return window_ != 0; }

 private:
  unsigned long window_ = 0;
};

// The process of the top-level window in front of all others, and of the window with the focus
// (by their _NET_WM_PID); 0 when it has none.
pid_t front_window_process();
pid_t focused_window_process();

}  // namespace hollin::e2e
