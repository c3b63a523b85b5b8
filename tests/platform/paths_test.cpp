/*
 * Tables of inputs and expected results for the path helpers, which work on text. They pin down
 * the edge cases: repeated and trailing slashes, "." and "..", the root and the empty path.
 */
#include "platform/paths.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/test_support.h"

namespace hollin::path {
namespace {

using O = std::optional<std::string>;

// An absolute second part replaces the base. Otherwise one slash is added unless the base is empty
// or already ends in one; slashes already there are kept, so "/p//" and "x" give "/p//x".
TEST(Paths, Join) {
  struct Case { const char* base; const char* rel; const char* want; };
  for (const Case& c : {Case{"/home/u", "zod", "/home/u/zod"}, Case{"/home/u/", "zod", "/home/u/zod"},
                        Case{"/home/u", "/abs/zod", "/abs/zod"}, Case{"", "zod", "zod"},
                        Case{"/", "zod", "/zod"}, Case{"/p", ".urb/lock", "/p/.urb/lock"},
                        Case{"/p//", "x", "/p//x"}})
    EXPECT_EQ(join(c.base, c.rel), c.want) << c.base << " + " << c.rel;
}

// Trailing slashes and "." parts are passed over, so "/a/." gives "a", but a path ending in ".."
// has no name.
TEST(Paths, FileName) {
  struct Case { const char* p; O want; };
  for (const Case& c : {Case{"/home/u/zod", "zod"}, Case{"/home/u/zod/", "zod"}, Case{"/home/u/zod//", "zod"},
                        Case{"zod", "zod"}, Case{"/", std::nullopt}, Case{"", std::nullopt},
                        Case{"/a/..", std::nullopt}, Case{"/a/.", "a"}, Case{".", std::nullopt},
                        Case{"/a/./b", "b"}, Case{"my comet.old", "my comet.old"}})
    EXPECT_EQ(file_name(c.p), c.want) << c.p;
}

// An empty parent differs from none: "zod" gives "", while "/" gives nullopt.
TEST(Paths, Parent) {
  struct Case { const char* p; O want; };
  for (const Case& c : {Case{"/home/u/zod", "/home/u"}, Case{"/home/u/zod/", "/home/u"}, Case{"/zod", "/"},
                        Case{"/zod/", "/"}, Case{"zod", ""}, Case{"a/b", "a"}, Case{"/", std::nullopt},
                        Case{"", std::nullopt}, Case{"/a//b", "/a"}, Case{"/a/./b", "/a"}, Case{"./zod", "."}})
    EXPECT_EQ(parent(c.p), c.want) << c.p;
}

// The cut is at the last dot, so "a.b.key" gives "a.b"; a name whose only dot comes first, as
// ".key", stays whole.
TEST(Paths, FileStem) {
  struct Case { const char* p; O want; };
  for (const Case& c : {Case{"/k/sampel-palnet.key", "sampel-palnet"}, Case{"/k/a.b.key", "a.b"},
                        Case{"/k/.key", ".key"}, Case{"/k/noext", "noext"}, Case{"/k/zod.key/", "zod"},
                        Case{"/", std::nullopt}, Case{"/k/..", std::nullopt}, Case{"/k/trail.", "trail"}})
    EXPECT_EQ(file_stem(c.p), c.want) << c.p;
}

// ".." is kept, because dropping "a/.." could lead elsewhere if "a" is a symbolic link.
// "//piers/.//zod/./" loses its extra slashes and "." parts and becomes "/piers/zod", yet "."
// alone stays.
TEST(Paths, LexicallyNormal) {
  struct Case { const char* p; const char* want; };
  for (const Case& c : {Case{"/piers/zod", "/piers/zod"}, Case{"/piers/./zod", "/piers/zod"},
                        Case{"/piers//zod", "/piers/zod"}, Case{"/piers/zod/", "/piers/zod"},
                        Case{"//piers/.//zod/./", "/piers/zod"}, Case{"/", "/"}, Case{"//", "/"},
                        Case{"/./", "/"}, Case{"./zod", "zod"}, Case{".", "."}, Case{"zod/", "zod"},
                        Case{"", ""}, Case{"/a/../b", "/a/../b"}, Case{"/s/zod2", "/s/zod2"}})
    EXPECT_EQ(lexically_normal(c.p), c.want) << c.p;
}

}  // namespace
}  // namespace hollin::path
