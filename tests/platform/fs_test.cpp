/*
 * Exercises the file helpers against real files, links, fifos and mounts: capped reading, atomic
 * writing, clearing out temporaries of dead writers, and listing or removing folder trees. The
 * sandbox is made afresh for each test, and for each round of the mount and descriptor loops, so
 * no case sees another's files. Tests set the scene mostly with raw POSIX calls, run one helper,
 * then look at the disk again, often with lstat or a sorted directory listing, so that a link is
 * judged as a link. The mount tests skip themselves where mounting is not possible.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "support/test_support.h"

namespace hollin::fs {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// Gives the sorted names in a folder, since readdir promises no order and callers compare with
// fixed lists. A folder that cannot be opened gives the same empty list as an empty one.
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
  // One byte over the cap of 100 used below, the smallest size that must be refused.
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
    // Has to stop the test on a mismatch: the next line picks value() or error() by c.ok, which is
    // right only if the result agrees.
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
  // lstat looks at the link itself, while the stat further down follows it to the file whose
  // content and mode were to change.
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
  // The listing also covers the refused write: a temporary left beside either link would show up
  // as an extra name.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"data.json", "disk", "gone.json"}));
  EXPECT_EQ(entries(dir.sub("disk")), (std::vector<std::string>{"ships.json"})) << "no temporary left";
}

TEST(RemoveLeftoverTemporaries, OnlyExactNamesOfWritersThatAreGone) {
  TempDir dir;
  pid_t gone = test::gone_pid();
  ASSERT_GT(gone, 0);
  const std::string self = std::to_string(::getpid());
  const std::string dead = std::to_string(gone);
  const std::string stem = "hollin_ships.json.tmp-";
  struct Case {
    std::string name;
    bool removed;
  };
  // A name qualifies only as the stem, a dead writer's process id, a dash and a number, with
  // nothing before or after. Each false row breaks one part of that, or names a process that is
  // still running.
  const Case cases[] = {
      {stem + dead + "-0", true},
      {stem + dead + "-12", true},
      {stem + self + "-3", false},  // this process may be in the middle of that very save
      {stem + "1-0", false},        // so may a live one, however old its file
      {"hollin_schedules.json.tmp-" + dead + "-0", false},  // another file's
      {"x" + stem + dead + "-0", false},
      {stem + dead, false},
      {stem + dead + "-0.bak", false},
      {stem + dead + "-", false},
      {stem + "-" + dead + "-0", false},
      {stem + "0-0", false},
      {"hollin_ships.json", false},
      {"notes.tmp-x-1", false},
  };
  for (const auto& c : cases) write_text(dir.sub(c.name), "x");
  // Two hours back in both access and modification time, so that a cleanup going by age would
  // wrongly take process 1's file.
  struct timeval old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimes(dir.sub(stem + "1-0").c_str(), old), 0);
  // Only regular files of this user.
  ASSERT_EQ(::mkdir(dir.sub(stem + dead + "-1").c_str(), 0700), 0);
  // The link's name fits a dead writer exactly and its target is a regular file written above, so
  // a check that followed the link would accept it. Only looking at the entry itself keeps it.
  ASSERT_EQ(::symlink(dir.sub("hollin_ships.json").c_str(), dir.sub(stem + dead + "-2").c_str()), 0);
  write_text(dir.sub(stem + dead + "-3"), "theirs");
  // Giving a file away normally needs privilege. Where it fails, the file is still this user's and
  // must be removed like the others, so the expectations below depend on this result.
  bool chowned = ::chown(dir.sub(stem + dead + "-3").c_str(), 65534, 65534) == 0;

  // The result holds bare names in no promised order, so both lists are sorted before they are
  // compared.
  auto removed = remove_leftover_temporaries(dir.path(), stem);
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> want;
  for (const auto& c : cases)
    if (c.removed) want.push_back(c.name);
  if (!chowned) want.push_back(stem + dead + "-3");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  for (const auto& c : cases) EXPECT_EQ(exists(dir.sub(c.name)), !c.removed) << c.name;
  // Checked with lstat so that the link counts as present by itself, whatever its target.
  for (const char* n : {"-1", "-2"}) {
    struct stat st{};
    EXPECT_EQ(::lstat(dir.sub(stem + dead + n).c_str(), &st), 0) << n;
  }
  EXPECT_EQ(exists(dir.sub(stem + dead + "-3")), chowned);
  EXPECT_TRUE(remove_leftover_temporaries(dir.sub("missing"), stem).empty());
}

TEST(RemoveLeftoverTemporaries, OfSavesBesideALinkedFilesTarget) {
  TempDir dir;
  const std::string dead = std::to_string(test::gone_pid());
  write_text(dir.sub("elsewhere/ships.json"), "[]");
  ASSERT_TRUE(create_dir_all(dir.sub("data")).ok());
  ASSERT_EQ(::symlink(dir.sub("elsewhere/ships.json").c_str(), dir.sub("data/hollin_ships.json").c_str()), 0);
  write_text(dir.sub("elsewhere/ships.json.tmp-" + dead + "-0"), "[");
  write_text(dir.sub("data/hollin_ships.json.tmp-" + dead + "-1"), "[");  // the link's own name is never used
  // The link is resolved first, so both the folder searched and the stem come from the target:
  // ships.json in elsewhere. Unlike the cleanup by stem, this one returns full paths.
  EXPECT_EQ(remove_leftover_saves(dir.sub("data/hollin_ships.json")),
            std::vector<std::string>{dir.sub("elsewhere/ships.json.tmp-" + dead + "-0")});
  EXPECT_EQ(entries(dir.sub("elsewhere")), std::vector<std::string>{"ships.json"});
  EXPECT_TRUE(exists(dir.sub("data/hollin_ships.json.tmp-" + dead + "-1")));
}

TEST(RemoveAll, NeverEntersAFileSystemMountedInside) {
  // Both kinds matter: a tmpfs has a device number of its own, but a bind mount of a folder from
  // the same sandbox shares the tree's, so comparing devices alone would miss it.
  for (auto kind : {test::TestMount::Kind::Tmpfs, test::TestMount::Kind::Bind}) {
    TempDir dir;
    write_text(dir.sub("tree/a/file"), "x");
    write_text(dir.sub("outside/keep"), "keep");
    ASSERT_TRUE(create_dir_all(dir.sub("tree/m")).ok());
    test::TestMount mount(kind, dir.sub("tree/m"), dir.sub("outside"));
    // Skipping returns from the whole test, so if the first kind cannot be mounted the second is
    // not tried.
    if (!mount.ok()) GTEST_SKIP() << "cannot mount here: " << mount.error();
    // A new tmpfs is empty and needs its own file; the bind mount already shows outside/keep. The
    // last check can then read the same path for both.
    if (kind == test::TestMount::Kind::Tmpfs) write_text(dir.sub("tree/m/keep"), "keep");

    const TreeLimits unlimited{SIZE_MAX, SIZE_MAX};
    auto found = list_folder_tree(dir.sub("tree") + "/", unlimited);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(found.value().mount, std::optional<std::string>(dir.sub("tree/m")));
    auto none = list_folder_tree(dir.sub("tree/a"), unlimited);
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_EQ(none.value().mount, std::nullopt);

    // The removal must fail and name the mount. Whether tree/a is already gone by then is left
    // open here.
    auto r = remove_all(dir.sub("tree"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), mount_point_text(dir.sub("tree/m")));
    EXPECT_EQ(read_text(dir.sub("tree/m/keep")), "keep");
  }
}

// The folders of a tree by identity, as the descriptors opened downward reach them: never through
// a link, never into a mount, and cut short (and said so) at either limit.
TEST(ListFolderTree, ListsFoldersOnlyNeitherThroughLinksNorIntoMounts) {
  TempDir dir;
  const std::string t = dir.sub("tree");
  write_text(t + "/a/b/file", "x");
  write_text(dir.sub("outside/inner/keep"), "keep");
  ASSERT_TRUE(create_dir_all(t + "/c").ok());
  ASSERT_TRUE(create_dir_all(t + "/m").ok());
  ASSERT_EQ(::symlink(dir.sub("outside").c_str(), (t + "/a/to-outside").c_str()), 0);
  test::TestMount mount(test::TestMount::Kind::Bind, t + "/m", dir.sub("outside"));
  if (!mount.ok()) GTEST_SKIP() << "cannot mount here: " << mount.error();

  struct Case {
    TreeLimits limits;
    FolderTree::Cut cut;
    size_t listed;  // folders below the tree's own
  };
  // The limits are a number of folders, then a depth. Below the tree lie a, a/b and c: a limit of
  // 2 folders leaves one out, and a depth of 1 does not reach a/b.
  const Case cases[] = {
      {{100, 100}, FolderTree::Cut::None, 3},
      {{2, 100}, FolderTree::Cut::Folders, 2},
      {{100, 1}, FolderTree::Cut::Depth, 0},  // a/b lies two levels down
  };
  for (const auto& c : cases) {
    auto tree = list_folder_tree(t + "/", c.limits);
    ASSERT_TRUE(tree.ok()) << tree.error();
    EXPECT_EQ(tree.value().cut, c.cut);
    std::vector<std::string> paths;
    for (const auto& f : tree.value().folders) {
      // Ties the identity found through descriptors to the one worked out from the path.
      EXPECT_EQ(f.id, folder_id(f.path)) << f.path;
      paths.push_back(f.path);
    }
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), t);
    // After a depth cut only the cut and the first path are checked, so that row's count of 0 is
    // not compared.
    if (c.cut == FolderTree::Cut::Depth) continue;
    EXPECT_EQ(paths.size(), 1 + c.listed);
    // Which two folders a cut list holds depends on the order of the walk, so names are compared
    // only for the full list.
    if (c.cut != FolderTree::Cut::None) continue;
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{t, t + "/a", t + "/a/b", t + "/c"}));
    EXPECT_EQ(tree.value().mount, std::optional<std::string>(t + "/m"));
  }
  // A tree that is itself a mount point: nothing of it is listed.
  auto self = list_folder_tree(t + "/m", {100, 100});
  ASSERT_TRUE(self.ok()) << self.error();
  // The mounted folder contains inner, so a single entry shows that the walk did not go below the
  // mount point.
  EXPECT_EQ(self.value().folders.size(), 1u);
  EXPECT_EQ(self.value().mount, std::optional<std::string>(t + "/m"));
}

TEST(RemoveAll, NeverFollowsALink) {
  TempDir dir;
  write_text(dir.sub("outside/keep.txt"), "keep");
  write_text(dir.sub("tree/a/b/file"), "x");
  ASSERT_EQ(::symlink(dir.sub("outside").c_str(), dir.sub("tree/a/to-outside").c_str()), 0);
  ASSERT_EQ(::symlink(dir.sub("outside").c_str(), dir.sub("link").c_str()), 0);

  // The tree holds a link to outside, which has to go as an entry of its folder; the read of
  // keep.txt below shows that its target was left alone.
  ASSERT_TRUE(remove_all(dir.sub("tree")).ok());
  EXPECT_FALSE(exists(dir.sub("tree")));
  // Named with a trailing "/", a link is still only a link.
  ASSERT_TRUE(remove_all(dir.sub("link") + "/").ok());
  struct stat st{};
  EXPECT_NE(::lstat(dir.sub("link").c_str(), &st), 0);
  EXPECT_EQ(read_text(dir.sub("outside/keep.txt")), "keep");
  // Removing what is not there counts as success.
  EXPECT_TRUE(remove_all(dir.sub("missing")).ok());
}

// A walk that runs out of descriptors says so, whichever of its steps meets the limit first, and
// what it would have removed stays.
TEST(FolderWalks, OutOfDescriptorsSayTooManyOpenFiles) {
  struct Case {
    const char* name;
    std::function<Status(const std::string&)> walk;
  };
  const Case cases[] = {
      {"listing the folders", [](const std::string& p) -> Status {
         // Both limits are far above the 24 levels built below, so the walk runs out of
         // descriptors before it could be cut short.
         auto tree = list_folder_tree(p, {100000, 256});
         if (!tree) return Err(tree.error());
         return ok();
       }},
      {"removing the tree", [](const std::string& p) { return remove_all(p); }},
  };
  for (const auto& c : cases) {
    for (int spare : {4, 5, 6, 7, 8, 9}) {  // the limit met at each step of a level
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(spare) + " spare");
      TempDir dir;
      std::string at = dir.sub("tree");
      // Deeper than the largest number of spare descriptors, 9, so a walk that keeps descriptors
      // open on its way down cannot reach the bottom.
      for (int i = 0; i < 24; ++i) at += "/d";
      write_text(at + "/f", "x");
      Status r = ok();
      {
        // Confined to this block so that it is destroyed before the checks, which need to open the
        // file again.
        test::FewDescriptors few(spare);
        r = c.walk(dir.sub("tree"));
      }
      EXPECT_EQ(r.ok() ? "walked" : r.error(), "Too many open files (os error 24)");
      // The file lies at the very bottom, so its survival shows that the removal failed on the way
      // down.
      EXPECT_EQ(read_text(at + "/f"), "x");
    }
  }
}

}  // namespace
}  // namespace hollin::fs
