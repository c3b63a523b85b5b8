#include "platform/folder_id.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "platform/fs.h"
#include "support/test_support.h"

namespace hollin::fs {
namespace {

FolderId stat_id(const std::string& p, std::string rest = {}) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), std::move(rest)};
}

// Every way to one folder is that folder; a folder that is not there yet is its nearest existing
// ancestor and the names below it.
TEST(FolderId, EveryWayToOneFolder) {
  test::TempDir dir;
  const std::string piers = dir.sub("piers"), zod = dir.sub("piers/zod");
  ASSERT_TRUE(create_dir_all(zod).ok() && create_dir_all(dir.sub("piers/sub")).ok() &&
              create_dir_all(dir.sub("piers/zod2")).ok());
  ASSERT_EQ(::symlink(piers.c_str(), dir.sub("link").c_str()), 0);
  ASSERT_EQ(::symlink(zod.c_str(), dir.sub("zodlink").c_str()), 0);
  const FolderId id = folder_id(zod);
  EXPECT_EQ(id, stat_id(zod));
  struct Case { std::string p; bool same; };
  for (const Case& c : std::vector<Case>{{piers + "/./zod", true},
                                         {piers + "//zod", true},
                                         {zod + "/", true},
                                         {zod + "/.", true},
                                         {piers + "/sub/../zod", true},
                                         {dir.sub("link/zod"), true},
                                         {dir.sub("link/zod/"), true},
                                         {dir.sub("zodlink"), true},
                                         {dir.sub("zodlink/../zod"), true},
                                         {piers + "/zod2", false},
                                         {zod + "/x", false},
                                         {piers, false},
                                         {std::string("/"), false}}) {
    EXPECT_EQ(folder_id(c.p) == id, c.same) << c.p;
  }

  struct Missing { std::string p; FolderId want; };
  for (const Missing& m : std::vector<Missing>{
           {dir.sub("link/new//one/"), stat_id(piers, "new/one")},
           {dir.sub("gone/./x"), stat_id(dir.path(), "gone/x")},
           {zod + "/.urb/lock", stat_id(zod, ".urb/lock")},
           // Where the kernel would not go, the text keeps its "..".
           {dir.sub("gone/../piers/zod"), stat_id(dir.path(), "gone/../piers/zod")},
       })
    EXPECT_EQ(folder_id(m.p), m.want) << m.p;
  // Two spellings of one folder still to be made are one.
  EXPECT_EQ(folder_id(dir.sub("link/new")), folder_id(piers + "/new/"));
  EXPECT_NE(folder_id(dir.sub("link/new")), folder_id(piers + "/new2"));

  // Relative: against the working folder.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(folder_id("no-such-pier-here/"), stat_id(cwd, "no-such-pier-here"));
  EXPECT_EQ(folder_id("."), stat_id(cwd));
  // No path at all: an identity of its own, the same only for the same text.
  const std::string nul = zod + std::string(1, '\0') + "x";
  EXPECT_NE(folder_id(nul), id);
  EXPECT_EQ(folder_id(nul), folder_id(nul));
  EXPECT_NE(folder_id(nul), folder_id(zod + std::string(1, '\0') + "y"));
}

// Whether a path still leads to the folder it led to earlier: the same folder however it is
// reached, never one put in its place; a folder made since at the place it named is that folder.
TEST(FolderId, StillLeadsTo) {
  struct Row {
    const char* name;
    std::string then;                    // read at first (relative to the sandbox)
    std::function<void(const std::string&)> change;  // given the sandbox
    std::string now;
    bool same;
  };
  auto relink = [](const std::string& target, const std::string& link) {
    ASSERT_EQ(::symlink(target.c_str(), (link + ".next").c_str()), 0);
    ASSERT_EQ(::rename((link + ".next").c_str(), link.c_str()), 0);
  };
  const std::vector<Row> rows = {
      {"unchanged, another spelling", "a", [](const std::string&) {}, "cur/./", true},
      {"a link re-pointed", "cur", [&](const std::string& d) { relink("b", d + "/cur"); }, "cur", false},
      {"another folder renamed into its place", "a",
       [](const std::string& d) {
         ASSERT_EQ(::rename((d + "/a").c_str(), (d + "/a.old").c_str()), 0);
         ASSERT_EQ(::rename((d + "/b").c_str(), (d + "/a").c_str()), 0);
       },
       "a", false},
      {"made since at its place", "a/new", [](const std::string& d) { (void)create_dir_all(d + "/a/new"); }, "a/new",
       true},
      {"made since, reached through a link", "a/new", [](const std::string& d) { (void)create_dir_all(d + "/a/new"); },
       "cur/new", true},
      {"made since behind a re-pointed link", "cur/new",
       [&](const std::string& d) {
         relink("b", d + "/cur");
         (void)create_dir_all(d + "/b/new");
       },
       "cur/new", false},
      {"not made yet", "a/new/one", [](const std::string&) {}, "a/new/one", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    ASSERT_TRUE(create_dir_all(dir.sub("a")).ok() && create_dir_all(dir.sub("b")).ok());
    ASSERT_EQ(::symlink("a", dir.sub("cur").c_str()), 0);
    const FolderId then = folder_id(dir.sub(row.then));
    row.change(dir.path());
    EXPECT_EQ(still_leads_to(dir.sub(row.now), then), row.same);
  }
}

TEST(FolderId, FolderAndAncestors) {
  test::TempDir dir;
  const std::string zod = dir.sub("piers/zod");
  ASSERT_TRUE(create_dir_all(zod).ok());
  test::write_text(zod + "/file", "x");
  ASSERT_EQ(::symlink(dir.sub("piers").c_str(), dir.sub("link").c_str()), 0);
  const FolderId root = stat_id("/");

  auto chain = folder_and_ancestors(dir.sub("link/zod"));
  ASSERT_GE(chain.size(), 4u);
  EXPECT_EQ(chain[0], stat_id(zod));
  EXPECT_EQ(chain[1], stat_id(dir.sub("piers")));  // the link's target's folder, not the link's
  EXPECT_EQ(chain[2], stat_id(dir.path()));
  EXPECT_EQ(chain.back(), root);
  EXPECT_EQ(std::count(chain.begin(), chain.end(), root), 1);

  // Not there: the missing names, then the nearest folder that is there and upward.
  auto missing = folder_and_ancestors(zod + "/new/one");
  ASSERT_GE(missing.size(), 3u);
  EXPECT_EQ(missing[0], stat_id(zod, "new/one"));
  EXPECT_EQ(missing[1], stat_id(zod));
  EXPECT_EQ(missing[2], stat_id(dir.sub("piers")));
  // A file: its own identity, then its folder.
  auto file = folder_and_ancestors(zod + "/file");
  ASSERT_GE(file.size(), 2u);
  EXPECT_EQ(file[1], stat_id(zod));

  EXPECT_EQ(folder_and_ancestors("/"), std::vector<FolderId>{root});
}

// A bind mount of a folder is that folder; what it leads to below is what the folder holds.
TEST(FolderId, ABindMountIsTheFolder) {
  test::TempDir dir;
  const std::string zod = dir.sub("piers/zod"), bound = dir.sub("bound");
  ASSERT_TRUE(create_dir_all(zod + "/.urb").ok() && create_dir_all(bound).ok());
  test::TestMount mount(test::TestMount::Kind::Bind, bound, zod);
  if (!mount.ok()) GTEST_SKIP() << "cannot bind-mount here: " << mount.error();
  struct Case { std::string p; std::string same_as; };
  for (const Case& c : std::vector<Case>{{bound, zod},
                                         {bound + "/", zod},
                                         {bound + "/.urb", zod + "/.urb"},
                                         {bound + "/new", zod + "/new"},
                                         {bound + "/.urb/../new/", zod + "/new"}})
    EXPECT_EQ(folder_id(c.p), folder_id(c.same_as)) << c.p;
  EXPECT_NE(folder_id(bound), folder_id(dir.sub("piers")));
  // Above the mount, ".." is the folder it is mounted in.
  auto chain = folder_and_ancestors(bound);
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain[0], folder_id(zod));
  EXPECT_EQ(chain[1], folder_id(dir.path()));
}

}  // namespace
}  // namespace hollin::fs
