// End to end: the program started with a low soft limit of open files raises its own to the hard
// one, and the runtime of a ship it boots gets the limit it was started with.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>
#include <string>

#include "journey_more.h"
#include "window.h"

namespace hollin::e2e {
namespace {

using nlohmann::json;

// "soft hard" of the limit of open files of a process, from /proc.
std::string open_files_limit(pid_t pid) {
  std::istringstream in(test::read_text("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

TEST(DescriptorLimit, TheProgramRaisesItsOwnAndItsRuntimesGetTheOneItWasStartedWith) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max <= 512) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  const std::string hard = std::to_string(mine.rlim_max);
  // The driver starts the program, which inherits the driver's limit.
  rlimit low{512, mine.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto started = AppWindow::start();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_TRUE(started.ok()) << started.error();
  auto w = std::move(started).value();
  w->write_registry({journey::ship_with_runtime(*w, "zod", "mkpier\nlock\nout urbit 3.1\nwait-stdin\n")});
  ASSERT_TRUE(w->open().ok());
  ASSERT_GT(w->program(), 0);
  EXPECT_EQ(open_files_limit(w->program()), hard + " " + hard);

  json r = w->invoke("restart_ship", {{"pierPath", w->pier("zod")}, {"loomSize", "none"}});
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  pid_t runtime = 0;
  ASSERT_TRUE(test::wait_until([&] {
    json ships = w->invoke("get_running_ships");
    if (ships.value("ok", false) != true || ships["value"].empty() || !ships["value"][0]["pid"].is_number()) return false;
    runtime = ships["value"][0]["pid"].get<pid_t>();
    return true;
  }));
  EXPECT_EQ(open_files_limit(runtime), "512 " + hard);
  ::kill(runtime, SIGKILL);  // the program's reader reaps it
}

}  // namespace
}  // namespace hollin::e2e
