/*
 * Pins three things the bridge relies on to refuse a page's request: the command grant table with
 * its lookup, the scheme check for opening URLs, and the glob matcher. The table is checked as
 * data, by size, order and totals, and then through the lookup with small lists of inputs and
 * verdicts. Refusal messages are compared in full, so a reworded text fails here just as a changed
 * rule does.
 */
#include "bridge/acl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace hollin::bridge {
namespace {

TEST(GrantTable, SizeOrderAndDialogOpen) {
  auto t = grant_table();
  EXPECT_EQ(t.size(), 102u);
  // Equal neighbours pass this check, because is_sorted objects only to an element that is less
  // than the one before it.
  EXPECT_TRUE(std::is_sorted(t.begin(), t.end(), [](auto& a, auto& b) { return a.command < b.command; }));
  int total = 0;
  for (auto& g : t) total += g.grants;
  // One more grant than the 102 rows, so at least one command holds more than one; the row count
  // alone would not notice if that extra grant were lost.
  EXPECT_EQ(total, 103);
  EXPECT_EQ(std::count_if(t.begin(), t.end(), [](auto& g) { return g.command.starts_with("plugin:window|"); }), 28);
  EXPECT_EQ(std::count_if(t.begin(), t.end(), [](auto& g) { return g.command.starts_with("plugin:menu|"); }), 22);
}

TEST(GrantTable, Checks) {
  struct Case {
    const char* key;
    const char* window;
    bool local;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:app|version", "main", true, true},
      {"plugin:app|name", "main", true, true},
      {"plugin:process|restart", "main", true, true},
      {"plugin:process|exit", "main", true, false},
      {"plugin:dialog|open", "main", true, true},
      {"plugin:dialog|message", "main", true, true},
      {"plugin:dialog|save", "main", true, true},
      {"plugin:opener|open_url", "main", true, true},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:app|version", "other", true, false},
      {"plugin:app|version", "main", false, false},
      {"plugin:app|versio", "main", true, false},
  };
  // Key, window and origin must all fit: plugin:app|version passes from the local main window, but
  // fails from another window or a non-local origin. The cut-off plugin:app|versio shows that a
  // prefix of a granted key is not enough.
  for (auto& c : cases) EXPECT_EQ(is_granted(c.key, c.window, c.local), c.allowed) << c.key << " " << c.window;
  EXPECT_EQ(not_allowed_by_acl("plugin:process|exit"), "Command plugin:process|exit not allowed by ACL");
}

TEST(OpenerScope, AllowsTheFourSchemesOnly) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://urbit.org", true},        {"http://localhost:8080", true}, {"mailto:a@b.c", true},
      {"tel:+123", true},                 {"file:///etc/passwd", false},   {"javascript:alert(1)", false},
      {"HTTP://x", false},                {"ftp://x", false},              {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(check_open_url(c.url, std::nullopt).ok(), c.allowed) << c.url;
  EXPECT_EQ(check_open_url("file:///x", std::nullopt).error(), "Not allowed to open url file:///x");
  EXPECT_EQ(check_open_url("file:///x", std::string("firefox")).error(), "Not allowed to open url file:///x with firefox");
}

TEST(Glob, Patterns) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  // The first star takes XX and the second Y; the next line drops the final c and fails, since the
  // pattern must account for the whole text.
  EXPECT_TRUE(glob_match("a*b*c", "aXXbYc"));
  EXPECT_FALSE(glob_match("a*b*c", "aXXbY"));
  EXPECT_TRUE(glob_match("?x", "yx"));
  EXPECT_TRUE(glob_match("*", ""));
}

}  // namespace
}  // namespace hollin::bridge
