#include "platform/appimage.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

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

}  // namespace
}  // namespace hollin
