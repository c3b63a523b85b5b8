#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "support/test_support.h"

namespace hollin::fs {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReadRegularFile, OnlyRegularFilesWithinTheCap) {
  TempDir dir;
  write_text(dir.sub("ok"), "hello");
  write_text(dir.sub("big"), std::string(101, 'x'));
  ASSERT_EQ(::mkfifo(dir.sub("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.sub("zero").c_str()), 0);
  ASSERT_EQ(::symlink(dir.sub("ok").c_str(), dir.sub("link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.sub("folder").c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::string want;  // the text, or the error
    bool ok;
  };
  const Case cases[] = {
      {"ok", "hello", true},
      {"link", "hello", true},  // a link to a regular file is read through
      {"big", "larger than 100 bytes", false},
      {"fifo", "not a regular file", false},  // no writer: an open that blocked would hang here
      {"zero", "not a regular file", false},  // endless
      {"folder", "not a regular file", false},
      {"missing", "No such file or directory (os error 2)", false},
  };
  for (const auto& c : cases) {
    auto r = read_regular_file(dir.sub(c.name), 100);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? r.value() : r.error(), c.want) << c.name;
  }
}

TEST(WriteFileAtomic, WritesThroughALinkAndNeverReplacesADanglingOne) {
  TempDir dir;
  std::string target = dir.sub("disk/ships.json");
  write_text(target, "old");
  ASSERT_EQ(::symlink(target.c_str(), dir.sub("data.json").c_str()), 0);
  ASSERT_TRUE(write_file_atomic(dir.sub("data.json"), "new", 0600).ok());
  struct stat st{};
  ASSERT_EQ(::lstat(dir.sub("data.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  EXPECT_EQ(read_text(target), "new");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The target's disk is gone (not mounted): the link and whatever it stood for are kept.
  ASSERT_EQ(::symlink("/nowhere/ships.json", dir.sub("gone.json").c_str()), 0);
  auto r = write_file_atomic(dir.sub("gone.json"), "lost?", 0600);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "refusing to replace " + dir.sub("gone.json") + ", a link to the missing /nowhere/ships.json");
  ASSERT_EQ(::lstat(dir.sub("gone.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"data.json", "disk", "gone.json"}));
  EXPECT_EQ(entries(dir.sub("disk")), (std::vector<std::string>{"ships.json"})) << "no temporary left";
}

TEST(RemoveStaleTemporaries, OnlyThoseNoSaveCanStillBeWriting) {
  TempDir dir;
  pid_t gone = test::gone_pid();
  ASSERT_GT(gone, 0);
  const std::string self = std::to_string(::getpid());
  const std::string dead = std::to_string(gone);
  for (const std::string& n : {"hollin_ships.json.tmp-" + dead + "-0", "hollin_schedules.json.tmp-" + self + "-3",
                               std::string("hollin_ships.json.tmp-1-0"),  // pid 1 lives: maybe mid-save
                               std::string("hollin_ships.json.tmp-1-7"),  // ... but not for an hour
                               std::string("hollin_ships.json"), std::string("notes.tmp-x-1"),
                               std::string("hollin_ships.json.tmp-") + dead})
    write_text(dir.sub(n), "x");
  struct timeval old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimes(dir.sub("hollin_ships.json.tmp-1-7").c_str(), old), 0);
  ASSERT_EQ(::mkdir(dir.sub("folder.tmp-" + dead + "-1").c_str(), 0700), 0);  // only files

  auto removed = remove_stale_temporaries(dir.path());
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"hollin_schedules.json.tmp-" + self + "-3",
                                               "hollin_ships.json.tmp-1-7", "hollin_ships.json.tmp-" + dead + "-0"}));
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{"folder.tmp-" + dead + "-1", "hollin_ships.json", "hollin_ships.json.tmp-1-0",
                                      "hollin_ships.json.tmp-" + dead, "notes.tmp-x-1"}));
  EXPECT_TRUE(remove_stale_temporaries(dir.sub("missing")).empty());
}

TEST(RemoveAll, NeverFollowsALink) {
  TempDir dir;
  write_text(dir.sub("outside/keep.txt"), "keep");
  write_text(dir.sub("tree/a/b/file"), "x");
  ASSERT_EQ(::symlink(dir.sub("outside").c_str(), dir.sub("tree/a/to-outside").c_str()), 0);
  ASSERT_EQ(::symlink(dir.sub("outside").c_str(), dir.sub("link").c_str()), 0);

  ASSERT_TRUE(remove_all(dir.sub("tree")).ok());
  EXPECT_FALSE(exists(dir.sub("tree")));
  // Named with a trailing "/", a link is still only a link.
  ASSERT_TRUE(remove_all(dir.sub("link") + "/").ok());
  struct stat st{};
  EXPECT_NE(::lstat(dir.sub("link").c_str(), &st), 0);
  EXPECT_EQ(read_text(dir.sub("outside/keep.txt")), "keep");
  EXPECT_TRUE(remove_all(dir.sub("missing")).ok());
}

}  // namespace
}  // namespace hollin::fs
