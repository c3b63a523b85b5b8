#include "platform/opener.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/test_support.h"

namespace hollin {
namespace {

// PATH is only this folder while alive.
class OnlyPath {
 public:
  explicit OnlyPath(const std::string& folder) {
    const char* old = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    saved_ = old ? old : "";
    ::setenv("PATH", folder.c_str(), 1);
  }
  ~OnlyPath() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

TEST(Opener, WithoutAProgramToStartSaysSoAndNamesTheTarget) {
  struct Case {
    const char* what;
    const char* opener;  // the file named xdg-open on PATH, if any
    mode_t mode;
  };
  const Case cases[] = {
      {"none on PATH", nullptr, 0},
      {"one that may not be run", "#!/bin/sh\nexit 0\n", 0644},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    if (c.opener) {
      test::write_text(dir.sub("xdg-open"), c.opener);
      ASSERT_EQ(::chmod(dir.sub("xdg-open").c_str(), c.mode), 0);
    }
    for (const std::string& target : {std::string("/home/u/.local/share/hollin/ship_logs"),
                                     std::string("http://localhost:8080")}) {
      OnlyPath path(dir.path());
      Status r = open_with_opener(target);
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), "No program to open " + target + " was found (xdg-open)") << c.what;
    }
  }
}

TEST(Opener, StartsTheProgramWithTheTargetAsItsOnlyArgument) {
  test::TempDir dir;
  const std::string seen = dir.sub("seen");
  // The script ends each argument with "|", so a target split at its space would read
  // "...?a=1|b|". Renaming the finished file keeps the wait below from seeing it half written.
  test::write_text(dir.sub("xdg-open"), "#!/bin/sh\nprintf '%s|' \"$@\" > " + seen + ".tmp\nmv " + seen + ".tmp " + seen + "\n");
  ASSERT_EQ(::chmod(dir.sub("xdg-open").c_str(), 0755), 0);
  Status r = [&] {
    // The script needs mv from the system folders; the temporary folder comes first so that its
    // xdg-open wins.
    OnlyPath path(dir.path() + ":/usr/bin:/bin");
    return open_with_opener("http://localhost:8080/?a=1 b");
  }();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(seen); }));
  EXPECT_EQ(test::read_text(seen), "http://localhost:8080/?a=1 b|");
}

}  // namespace
}  // namespace hollin
