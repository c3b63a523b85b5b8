#include "platform/appimage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/fs.h"

#include "support/test_support.h"

namespace hollin {
namespace {

struct EnvGuard {
  ~EnvGuard() { ::unsetenv("APPIMAGE"); }
};

TEST(FixAppimagePermissions, AddsTheExecuteBits) {
  struct Case {
    mode_t before, after;
  };
  const Case cases[] = {{0644, 0755}, {0600, 0711}, {0755, 0755}, {04640, 04751}};
  test::TempDir dir;
  EnvGuard guard;
  for (auto c : cases) {
    std::string f = dir.sub("Hollin.AppImage");
    test::write_text(f, "x");
    ASSERT_EQ(::chmod(f.c_str(), c.before), 0);
    ::setenv("APPIMAGE", f.c_str(), 1);
    ASSERT_TRUE(fix_appimage_permissions().ok());
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
  }
}

TEST(FixAppimagePermissions, EmptyOrMissingPathFailsWithoutFallingBack) {
  test::TempDir dir;
  EnvGuard guard;
  for (std::string value : {std::string(""), dir.sub("missing")}) {
    ::setenv("APPIMAGE", value.c_str(), 1);
    auto r = fix_appimage_permissions();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  }
}

TEST(FixAppimagePermissions, RunningProgramWhenUnset) {
  ::unsetenv("APPIMAGE");
  EXPECT_TRUE(fix_appimage_permissions().ok());  // the test program is already executable
}

TEST(RestartImage, TheAppImageFileWhenNamedElseTheRunningProgram) {
  EnvGuard guard;
  ::setenv("APPIMAGE", "/home/u/Hollin.AppImage", 1);
  EXPECT_EQ(restart_image(), "/home/u/Hollin.AppImage");
  for (const char* unusable : {"", "\xff"}) {
    ::setenv("APPIMAGE", unusable, 1);
    EXPECT_EQ(restart_image(), "/proc/self/exe");
  }
  ::unsetenv("APPIMAGE");
  EXPECT_EQ(restart_image(), "/proc/self/exe");
}

TEST(UpdateTarget, OnlyAnAppImageFileOfThisUser) {
  test::TempDir dir;
  EnvGuard guard;
  const std::string app = dir.sub("Hollin.AppImage");
  test::write_text(app, test::fake_appimage("old"));
  test::write_text(dir.sub("notes.txt"), "my notes");
  test::write_text(dir.sub("short"), "\x7f" "ELF");
  ASSERT_EQ(::symlink(app.c_str(), dir.sub("link").c_str()), 0);
  fs::create_dir_all(dir.sub("folder")).ok();
  auto refused = [](const std::string& p, const std::string& why) {
    return "refusing to install the update over " + p + ": " + why;
  };
  struct Case {
    std::optional<std::string> env;
    std::string expect;  // the path, or the error text
    bool ok;
  };
  std::vector<Case> cases = {
      {app, app, true},
      {dir.sub("link"), refused(dir.sub("link"), "it is a symbolic link, not an AppImage file"), false},
      {dir.sub("notes.txt"), refused(dir.sub("notes.txt"), "it is not an AppImage"), false},
      {dir.sub("short"), refused(dir.sub("short"), "it is not an AppImage"), false},
      {dir.sub("folder"), refused(dir.sub("folder"), "it is not a regular file"), false},
      {std::nullopt, "self-update replaces the AppImage this program was started from, but APPIMAGE is not set", false},
      {dir.sub("missing"), "the AppImage " + dir.sub("missing") + " cannot be replaced: No such file or directory (os error 2)",
       false},
  };
  test::write_text(dir.sub("Theirs.AppImage"), test::fake_appimage("theirs"));
  if (::chown(dir.sub("Theirs.AppImage").c_str(), 65534, 65534) == 0)  // only where the test may
    cases.push_back({dir.sub("Theirs.AppImage"), refused(dir.sub("Theirs.AppImage"), "it belongs to another user"), false});
  for (const auto& c : cases) {
    if (c.env) ::setenv("APPIMAGE", c.env->c_str(), 1);
    else ::unsetenv("APPIMAGE");
    auto r = update_target();
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error());
    EXPECT_EQ(r.ok() ? *r : r.error(), c.expect);
  }
}

TEST(ReplaceProgramFile, RenamesACompleteExecutableOverTheOld) {
  test::TempDir dir;
  const std::string f = dir.sub("Hollin.AppImage");
  test::write_text(f, "old program");
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  struct stat before {};
  ASSERT_EQ(::stat(f.c_str(), &before), 0);
  ASSERT_TRUE(replace_program_file(f, "new program").ok());
  struct stat after {};
  ASSERT_EQ(::stat(f.c_str(), &after), 0);
  EXPECT_EQ(test::read_text(f), "new program");
  EXPECT_EQ(after.st_mode & 07777, 0755u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed in place, not the old one rewritten
  EXPECT_TRUE(fs::remove_all(f).ok());
  EXPECT_EQ(::rmdir(dir.path().c_str()), 0) << "a temporary file was left behind";
  fs::create_dir_all(dir.path()).ok();

  // A failed rename leaves the folder as it was.
  fs::create_dir_all(dir.sub("taken")).ok();
  auto r = replace_program_file(dir.sub("taken"), "new program");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("failed to install the update over " + dir.sub("taken") + ": ", 0), 0u) << r.error();
  EXPECT_EQ(::rmdir(dir.sub("taken").c_str()), 0);
  EXPECT_EQ(::rmdir(dir.path().c_str()), 0) << "a temporary file was left behind";
  fs::create_dir_all(dir.path()).ok();
}

TEST(ReplaceProgramFile, RemovesWhatKilledInstallsLeftFirst) {
  test::TempDir dir;
  const std::string f = dir.sub("Hollin.AppImage");
  test::write_text(f, test::fake_appimage("old"));
  const std::string gone = std::to_string(test::gone_pid());
  const std::string self = std::to_string(::getpid());
  // The temporary of an install that was killed, those of installs that may still be writing (this
  // process, a live one), and files that only look alike.
  const std::vector<std::string> kept = {"Hollin.AppImage.tmp-" + self + "-9", "Hollin.AppImage.tmp-1-0",
                                         "Hollin.AppImage.tmp-" + gone, "Other.AppImage.tmp-" + gone + "-0",
                                         "Hollin.AppImage.tmp-" + gone + "-0.keep"};
  test::write_text(dir.sub("Hollin.AppImage.tmp-" + gone + "-0"), "partial");
  for (const auto& n : kept) test::write_text(dir.sub(n), "x");
  ASSERT_TRUE(replace_program_file(f, "new program").ok());
  EXPECT_EQ(test::read_text(f), "new program");
  EXPECT_FALSE(fs::exists(dir.sub("Hollin.AppImage.tmp-" + gone + "-0")));
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir.sub(n))) << n;
}

}  // namespace
}  // namespace hollin
