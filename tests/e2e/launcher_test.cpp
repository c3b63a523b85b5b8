// End to end: what an install puts in place for the desktop. Its menu entry passes the desktop's
// own check and starts the installed program, whose window the desktop knows as the entry's (so a
// second click shows that window rather than a new one), and the entry's icon is in the theme.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "support/test_support.h"
#include "window.h"
#include "window_manager.h"

namespace hollin::e2e {
namespace {

using namespace std::chrono_literals;

// The keys of a desktop entry's main group.
std::map<std::string, std::string> entry_keys(const std::string& text) {
  std::map<std::string, std::string> keys;
  std::istringstream lines(text);
  bool main_group = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[")) main_group = line == "[Desktop Entry]";
    auto eq = line.find('=');
    if (main_group && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

TEST(Launcher, TheInstalledEntryStartsTheProgramAndNamesItsWindow) {
  test::TempDir prefix;
  RunOptions slow;
  slow.timeout = 300s;
  auto installed = run_capture({CMAKE_PROGRAM, "--install", HOLLIN_BUILD_DIR, "--prefix", prefix.path()}, slow);
  ASSERT_TRUE(installed.ok()) << installed.error();
  ASSERT_TRUE(installed->status.success()) << installed->out << installed->err;

  const std::string entry = prefix.sub("share/applications/hollin.desktop");
  auto checked = run_capture({DESKTOP_FILE_VALIDATE, entry});
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_TRUE(checked->status.success()) << checked->out << checked->err;
  EXPECT_EQ(checked->out + checked->err, "") << "no warnings or hints either";

  auto keys = entry_keys(test::read_text(entry));
  const std::string program = prefix.sub("bin/hollin");
  EXPECT_EQ(keys["Exec"], "\"" + program + "\"") << "the installed program, wherever the install put it";
  EXPECT_EQ(keys["StartupNotify"], "true");
  EXPECT_EQ(keys["Icon"], "hollin");
  EXPECT_EQ(::access(prefix.sub("share/icons/hicolor/scalable/apps/hollin.svg").c_str(), R_OK), 0);
  ASSERT_FALSE(keys["StartupWMClass"].empty());

  // Started as the menu starts it: the entry's program, with a startup notification id.
  auto sandbox = AppWindow::start();
  ASSERT_TRUE(sandbox.ok()) << sandbox.error();
  auto started = (*sandbox)->start_again(program, {{"DESKTOP_STARTUP_ID", "launcher-test_TIME0"}});
  ASSERT_TRUE(started.ok()) << started.error();
  Child& child = *started;
  Fd err = child.take_stderr();
  ::fcntl(err.get(), F_SETFL, O_NONBLOCK);
  std::string said;
  auto drain = [&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(err.get(), buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  };
  std::vector<unsigned long> windows;
  EXPECT_TRUE(test::wait_until(
      [&] {
        drain();
        windows = windows_of(child.pid());
        return !windows.empty();
      },
      60s))
      << said;
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(window_class(windows.front()), keys["StartupWMClass"]);

  EXPECT_EQ(ask_windows_to_close(child.pid()), 1);
  std::optional<ExitStatus> ended;
  EXPECT_TRUE(test::wait_until(
      [&] {
        drain();
        auto s = child.try_wait();
        if (s.ok() && s->has_value()) ended = **s;
        return ended.has_value();
      },
      60s));
  if (!ended) {
    (void)child.kill();
    (void)child.wait();
  }
  EXPECT_TRUE(ended && ended->success()) << said;
}

}  // namespace
}  // namespace hollin::e2e
