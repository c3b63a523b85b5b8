#include "platform/appimage.h"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>

#include "platform/fs.h"

#include "support/appimage_layout.h"
#include "support/fuse_mount.h"
#include "support/test_support.h"

namespace hollin {
namespace {

using test::AppImageLayout;

// Sets or clears an environment variable for a scope, then puts back what was there.
struct EnvGuard {
  // The old value is copied into a string before setenv, because the pointer from getenv may not
  // outlive a change to the environment. An empty string and nullopt differ here: the first sets
  // the variable to nothing, the second removes it. The name is kept as a pointer, so it must
  // outlive the guard, as a literal does.
  EnvGuard(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // A guard declared after a layout, or after another guard of the same variable, is destroyed
  // first, so nested changes unwind in the right order.
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

// Follows links, as stat does. The mask 07777 keeps the setuid, setgid and sticky bits, so that
// 04751 is told from 0751. When stat fails, the test is marked failed and the zeroed struct gives
// 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// readlink writes no terminating zero, so the string is built from the returned length. A failure
// gives an empty string.
std::string link_target(const std::string& link) {
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// The full text is compared, so a change of wording in the refusals has to be made here too.
std::string refused(const std::string& path, const std::string& why) {
  return "refusing to install the update over " + path + ": " + why;
}

TEST(FixAppimagePermissions, AddsTheExecuteBits) {
  struct Case {
    mode_t before, after;
  };
  // Each mode gains 0111 and loses nothing: 0600 | 0111 is 0711, and 04640 | 0111 is 04751, with
  // the setuid bit still there. 0755 shows that a second run changes nothing.
  const Case cases[] = {{0644, 0755}, {0600, 0711}, {0755, 0755}, {04640, 04751}};
  AppImageLayout layout;
  for (auto c : cases) {
    ASSERT_EQ(::chmod(layout.appimage().c_str(), c.before), 0);
    ASSERT_TRUE(fix_appimage_permissions().ok());
    EXPECT_EQ(mode_of(layout.appimage()), c.after) << std::oct << c.before;
  }
}

TEST(FixAppimagePermissions, EmptyOrMissingPathFailsWithoutFallingBack) {
  AppImageLayout layout;
  // Without its execute bits, the program would show a wrong fallback by turning 0755.
  ASSERT_EQ(::chmod(layout.program().c_str(), 0644), 0);
  // An empty APPIMAGE counts as set. It must fail just as a path to a missing file does, and not
  // be treated like the unset variable, which leads to the running program.
  for (std::string value : {std::string(""), layout.sub("missing")}) {
    EnvGuard env("APPIMAGE", value);
    auto r = fix_appimage_permissions();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(mode_of(layout.program()), 0644u) << "fell back to the running program";
  }
}

TEST(FixAppimagePermissions, RunningProgramWhenUnset) {
  EnvGuard env("APPIMAGE", std::nullopt);
  EXPECT_TRUE(fix_appimage_permissions().ok());  // the test program is already executable
}

// What APPIMAGE may name besides this program's AppImage, inherited from an AppImage that started
// this program or set by hand, and each way the layout can fail to be this program's own. The file
// named keeps its mode; the running program gets the execute bits in its place, and a restart runs
// the running program.
struct NotOurs {
  const char* name;
  std::function<std::string(AppImageLayout&)> setup;  // gives what APPIMAGE names
};

// Each setup gets a fresh layout, changes it, and returns a path. The caller must still put that
// path into APPIMAGE, after the setup has run.
std::vector<NotOurs> not_ours_cases() {
  return {
      {"a notes file",
       [](AppImageLayout& l) {
         test::write_text(l.sub("notes.txt"), "my notes");
         return l.sub("notes.txt");
       }},
      {"another AppImage of this user",
       [](AppImageLayout& l) {
         test::write_text(l.sub("Terminal.AppImage"), test::fake_appimage("a terminal"));
         return l.sub("Terminal.AppImage");
       }},
      {"this AppImage, but the program was not started from it",
       [](AppImageLayout& l) {
         test::write_text(l.sub("usr/bin/hollin"), "installed from a package");
         l.set_running(l.sub("usr/bin/hollin"));
         return l.appimage();
       }},
      {"this AppImage, but APPDIR is not set",
       [](AppImageLayout& l) {
         ::unsetenv("APPDIR");
         return l.appimage();
       }},
      {"this AppImage, but its folder is no mount",
       [](AppImageLayout& l) {
         l.set_mounts({});
         return l.appimage();
       }},
  };
}

TEST(FixAppimagePermissions, OnlyThisProgramsAppImageElseTheRunningProgram) {
  for (const auto& c : not_ours_cases()) {
    // Both modes lack execute bits, so a file touched by mistake would show it: 0600 would become
    // 0711 and 0644 would become 0755.
    for (mode_t mode : {0600, 0644}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(mode));
      AppImageLayout layout;
      std::string named = c.setup(layout);
      ASSERT_EQ(::chmod(named.c_str(), mode), 0);
      // Read after the setup, since one case points the link at another program. The mode is
      // changed on the file behind the link, which is the one that should end as 0755.
      const std::string running_file = link_target(layout.proc().exe);
      ASSERT_EQ(::chmod(running_file.c_str(), 0644), 0);
      EnvGuard env("APPIMAGE", named);
      ASSERT_TRUE(fix_appimage_permissions().ok());
      EXPECT_EQ(mode_of(named), mode);
      EXPECT_EQ(mode_of(running_file), 0755u);
    }
  }
}

TEST(RestartImage, ThisProgramsAppImageElseTheRunningProgram) {
  {
    AppImageLayout layout;
    EXPECT_EQ(restart_image(), layout.appimage());
  }
  for (const auto& c : not_ours_cases()) {
    SCOPED_TRACE(c.name);
    AppImageLayout layout;
    EnvGuard env("APPIMAGE", c.setup(layout));
    // The answer is the path of the link itself, not the file it leads to.
    EXPECT_EQ(restart_image(), layout.proc().exe);
  }
  AppImageLayout layout;
  // Three values that name no usable file: empty, a byte that is not valid UTF-8, and unset.
  // Unlike the permission fix, which reports an empty path as an error, a restart falls back to
  // the running program for each of them.
  for (std::optional<std::string> unusable : {std::optional<std::string>(""), std::optional<std::string>("\xff"),
                                              std::optional<std::string>()}) {
    EnvGuard env("APPIMAGE", unusable);
    EXPECT_EQ(restart_image(), layout.proc().exe);
  }
  // Without a layout: the running program as the system shows it.
  EnvGuard env("APPIMAGE", std::nullopt);
  // Default ProcFiles replace the layout's paths, so the answer is the system's own link.
  set_proc_files(ProcFiles{});
  EXPECT_EQ(restart_image(), "/proc/self/exe");
}

TEST(UpdateTarget, OnlyAnAppImageFileOfThisUser) {
  AppImageLayout layout;
  const std::string app = layout.appimage();
  test::write_text(layout.sub("notes.txt"), "my notes");
  // The literal is split because a hex escape takes in as many hex digits as follow, and E is one.
  // The file ends after the four ELF magic bytes.
  test::write_text(layout.sub("short"), "\x7f" "ELF");
  // The length 11 is given because the text holds a zero byte at offset 7, where a plain C string
  // would end. The AppImage mark is in place at offsets 8 to 10, but the rest of the ELF header is
  // absent, so the mark alone must not be enough.
  test::write_text(layout.sub("marked"), std::string("\x7f" "ELF\x02\x01\x01\x00" "AI\x02", 11));
  test::write_text(layout.sub("Arm.AppImage"), test::fake_appimage_for(ELFCLASS64, ELFDATA2LSB, EM_AARCH64, "arm"));
  ASSERT_EQ(::symlink(app.c_str(), layout.sub("link").c_str()), 0);
  fs::create_dir_all(layout.sub("folder")).ok();
  struct Case {
    std::optional<std::string> env;
    std::string expect;  // the path, or the error text
    bool ok;
  };
  // The first case passes with the layout untouched. The refusals name what is wrong with the file
  // itself, although these files are not the mounted AppImage either, so the file has to be judged
  // before the mount. The link is refused even though its target is the AppImage that passes.
  std::vector<Case> cases = {
      {app, app, true},
      {layout.sub("link"), refused(layout.sub("link"), "it is a symbolic link, not an AppImage file"), false},
      {layout.sub("notes.txt"), refused(layout.sub("notes.txt"), "it is not an AppImage"), false},
      {layout.sub("short"), refused(layout.sub("short"), "it is not an AppImage"), false},
      {layout.sub("marked"), refused(layout.sub("marked"), "it is not an AppImage"), false},
      {layout.sub("Arm.AppImage"), refused(layout.sub("Arm.AppImage"), "it is an AppImage for another machine"), false},
      {layout.sub("folder"), refused(layout.sub("folder"), "it is not a regular file"), false},
      {std::nullopt, "self-update replaces the AppImage this program was started from, but APPIMAGE is not set", false},
      {layout.sub("missing"),
       "the AppImage " + layout.sub("missing") + " cannot be replaced: No such file or directory (os error 2)", false},
  };
  test::write_text(layout.sub("Theirs.AppImage"), test::fake_appimage("theirs"));
  if (::chown(layout.sub("Theirs.AppImage").c_str(), 65534, 65534) == 0)  // only where the test may
    cases.push_back(
        {layout.sub("Theirs.AppImage"), refused(layout.sub("Theirs.AppImage"), "it belongs to another user"), false});
  for (const auto& c : cases) {
    EnvGuard env("APPIMAGE", c.env);
    auto r = update_target();
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error());
    EXPECT_EQ(r.ok() ? *r : r.error(), c.expect);
  }
}

TEST(UpdateTarget, OnlyTheAppImageThisProcessRunsFrom) {
  using L = AppImageLayout;
  // Both functions take the layout because its paths differ from run to run. The reason is asked
  // for after the setup, so it sees the paths as the setup left them.
  struct Case {
    const char* name;
    std::function<void(L&)> setup;
    std::function<std::string(const L&)> why;  // empty: the AppImage passes
  };
  auto not_mount = [](const L& l) { return l.appdir() + " is not the mount point of an AppImage"; };
  auto other_file = [](const L& l) { return "the AppImage mounted at " + l.appdir() + " is another file"; };
  const std::string fuse = "/dev/fuse";
  const Case cases[] = {
      {"started from it", [](L&) {}, {}},
      {"its server not a child of this process (not seen)", [](L& l) { l.remove_process(L::kServer); }, {}},
      {"its server seen with another server of this process (the one before a restart)",
       [&](L& l) {
         test::write_text(l.sub("Old.AppImage"), test::fake_appimage("the release before"));
         // A second child of this process holds /dev/fuse but runs another file. It does no harm,
         // because the server that runs the right AppImage is seen as well; one match is enough.
         l.add_process(200, L::kSelf, l.sub("Old.AppImage"), {fuse});
       },
       {}},
      {"another user's FUSE server that is no child of this process",
       [&](L& l) {
         test::write_text(l.sub("Else.AppImage"), test::fake_appimage("else"));
         // Both servers get parent 1, so neither is a child of this process and neither is
         // evidence. Process 200 runs a different AppImage, yet the mount alone decides and the
         // check passes.
         l.add_process(L::kServer, 1, l.sub("running-image"), {fuse});
         l.add_process(200, 1, l.sub("Else.AppImage"), {fuse});
       },
       {}},
      {"a mount point with a blank in its name",
       [](L& l) {
         const std::string spaced = l.sub("mnt with blank");
         // A failed ASSERT inside a lambda leaves only the lambda, not the test, and needs a void
         // return type. The test then goes on with a failure already recorded.
         ASSERT_EQ(::rename(l.appdir().c_str(), spaced.c_str()), 0);
         ::setenv("APPDIR", spaced.c_str(), 1);
         // The running program has to move along with the folder, or the case would be refused for
         // running outside the mount and never reach the blank in the name.
         l.set_running(spaced + "/usr/bin/hollin");
         l.set_mounts({test::mountinfo_line(spaced, "fuse.Hollin.AppImage")});
       },
       {}},
      {"APPDIR given through a link",
       [](L& l) {
         // The mount table holds the real path, so APPDIR has to be resolved before it is looked
         // up there.
         ASSERT_EQ(::symlink(l.appdir().c_str(), l.sub("to-mnt").c_str()), 0);
         ::setenv("APPDIR", l.sub("to-mnt").c_str(), 1);
       },
       {}},
      {"APPDIR not set", [](L&) { ::unsetenv("APPDIR"); },
       [](const L&) { return std::string("APPDIR is not set, so this program does not run from an AppImage"); }},
      {"APPDIR empty", [](L&) { ::setenv("APPDIR", "", 1); },
       [](const L&) { return std::string("APPDIR is not set, so this program does not run from an AppImage"); }},
      {"APPDIR missing", [](L& l) { ::setenv("APPDIR", l.sub("gone").c_str(), 1); },
       [](const L& l) { return l.sub("gone") + " is not the mount point of an AppImage (No such file or directory (os error 2))"; }},
      {"nothing mounted there", [](L& l) { l.set_mounts({}); }, not_mount},
      {"a mount of another type", [](L& l) { l.set_mounts({test::mountinfo_line(l.appdir(), "tmpfs")}); }, not_mount},
      {"a fuseblk mount", [](L& l) { l.set_mounts({test::mountinfo_line(l.appdir(), "fuseblk")}); }, not_mount},
      {"a mount of another device than the folder shows",
       [](L& l) { l.set_mounts({test::mountinfo_line(l.appdir(), "fuse.Hollin.AppImage", makedev(0, 9999))}); },
       not_mount},
      {"FUSE covered by another mount on top",
       [](L& l) {
         // Two mounts at one point: the later line lies on top and hides the earlier one, so the
         // FUSE line must not be found.
         l.set_mounts({test::mountinfo_line(l.appdir(), "fuse.Hollin.AppImage"), test::mountinfo_line(l.appdir(), "tmpfs")});
       },
       not_mount},
      {"FUSE mounted inside the folder, not at it",
       [](L& l) { l.set_mounts({test::mountinfo_line(l.appdir() + "/usr", "fuse.Hollin.AppImage")}); }, not_mount},
      {"the program runs from outside the mount (installed otherwise)",
       [](L& l) {
         test::write_text(l.sub("usr/bin/hollin"), "installed from a package");
         l.set_running(l.sub("usr/bin/hollin"));
       },
       [](const L& l) {
         return "this program runs from " + l.sub("usr/bin/hollin") + ", not from the AppImage mounted at " + l.appdir();
       }},
      {"the program runs from a folder whose name begins like the mount's",
       [](L& l) {
         // Comparing only the beginnings of the paths would take mnt2 for a folder inside mnt. The
         // match has to end at a path separator.
         test::write_text(l.sub("mnt2/usr/bin/hollin"), "beside");
         l.set_running(l.sub("mnt2/usr/bin/hollin"));
       },
       [](const L& l) {
         return "this program runs from " + l.sub("mnt2/usr/bin/hollin") + ", not from the AppImage mounted at " +
                l.appdir();
       }},
      {"the mount is served by another AppImage",
       [&](L& l) {
         test::write_text(l.sub("Terminal.AppImage"), test::fake_appimage("a terminal"));
         // The process that serves the mount is still a child of this one and holds /dev/fuse, but
         // now runs another AppImage. With no matching server beside it, that is enough to refuse.
         l.add_process(L::kServer, L::kSelf, l.sub("Terminal.AppImage"), {fuse});
       },
       other_file},
      {"the AppImage file was replaced by hand since the start",
       [](L& l) {
         const std::string fresh = l.sub("fresh");
         test::write_text(fresh, test::fake_appimage("copied over"));
         // The rename puts a new file under the same name while the server still runs the old one.
         // The paths are equal, so only the identity of the file can tell them apart.
         ASSERT_EQ(::rename(fresh.c_str(), l.appimage().c_str()), 0);
       },
       other_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppImageLayout layout;
    c.setup(layout);
    auto r = update_target();
    if (!c.why) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, layout.appimage());
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error(), refused(layout.appimage(), c.why(layout)));
    }
  }
}

TEST(UpdateTarget, TheAppImageThatAnotherAppImageNames) {
  // Started from a terminal that is an AppImage: APPIMAGE and APPDIR name the terminal's, whose
  // mount this program does not run from.
  AppImageLayout layout;
  test::write_text(layout.sub("Terminal.AppImage"), test::fake_appimage("a terminal"));
  fs::create_dir_all(layout.sub("terminal-mnt")).ok();
  test::write_text(layout.sub("usr/bin/hollin"), "installed from a package");
  // The terminal's AppImage is well formed and its mount is a FUSE mount, so where this program
  // runs from is the one thing left to refuse it by.
  layout.set_running(layout.sub("usr/bin/hollin"));
  layout.set_mounts({test::mountinfo_line(layout.sub("terminal-mnt"), "fuse.Terminal.AppImage")});
  EnvGuard image("APPIMAGE", layout.sub("Terminal.AppImage"));
  EnvGuard dir("APPDIR", layout.sub("terminal-mnt"));
  auto r = update_target();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), refused(layout.sub("Terminal.AppImage"), "this program runs from " + layout.sub("usr/bin/hollin") +
                                                                    ", not from the AppImage mounted at " +
                                                                    layout.sub("terminal-mnt")));
}

TEST(TopMountAt, TheLastLineMountedThere) {
  // The number of fields before the dash varies: two for .mount_Hollin, none for the lines after
  // it. The type must therefore be read from behind the dash. Mount points are escaped in octal,
  // so \040, \011 and \134 stand for a blank, a tab and a backslash. The last line has no newline
  // and must still count.
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "30 22 0:40 / /tmp/.mount_Hollin rw,nosuid,nodev shared:5 master:2 - fuse.Hollin.AppImage Hollin.AppImage ro\n"
      "31 22 0:41 / /tmp/a\\040b\\011c\\134d rw - fuse x rw\n"
      "32 22 0:42 / /tmp/stacked rw - fuse.first x rw\n"
      "33 22 0:43 / /tmp/stacked rw - tmpfs tmpfs rw\n"
      "34 22 0:44 / /tmp/broken rw no-dash-here\n"
      "35 22 x:44 / /tmp/baddev rw - fuse x rw\n"
      "36 22 0:45 / /tmp/last rw - fuse.y x rw";  // no final newline
  struct Case {
    const char* point;
    std::optional<std::pair<dev_t, std::string>> mount;
  };
  // Stacked mounts give the later line, 0:43 with tmpfs. A line without the dash or with an
  // unreadable device gives nothing, and the point must match whole: /tmp is not found although
  // mounts lie below it.
  const Case cases[] = {
      {"/tmp/.mount_Hollin", std::pair{makedev(0, 40), std::string("fuse.Hollin.AppImage")}},
      {"/tmp/a b\tc\\d", std::pair{makedev(0, 41), std::string("fuse")}},
      {"/tmp/stacked", std::pair{makedev(0, 43), std::string("tmpfs")}},
      {"/", std::pair{makedev(8, 1), std::string("ext4")}},
      {"/tmp/last", std::pair{makedev(0, 45), std::string("fuse.y")}},
      {"/tmp/broken", std::nullopt},
      {"/tmp/baddev", std::nullopt},
      {"/tmp", std::nullopt},
      {"/tmp/.mount_Hollin/usr", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = top_mount_at(table, c.point);
    ASSERT_EQ(m.has_value(), c.mount.has_value()) << c.point;
    // Both sides are known to agree by now, so an empty result was the expected one.
    if (!m) continue;
    EXPECT_EQ(m->dev, c.mount->first) << c.point;
    EXPECT_EQ(m->fstype, c.mount->second) << c.point;
    // The point comes back decoded, as the caller wrote it, not as the table spells it.
    EXPECT_EQ(m->point, c.point);
  }
}

TEST(TopMountAt, ReadsTheSystemsMountTable) {
  test::TempDir dir;
  // A blank and a backslash are both escaped by the kernel, so this checks the decoding against
  // real output.
  const std::string point = dir.sub("a mount\\here");
  fs::create_dir_all(point).ok();
  test::TestMount mount(test::TestMount::Kind::Tmpfs, point);
  if (!mount.ok()) GTEST_SKIP() << "no mount possible here: " << mount.error();
  auto table = fs::read_regular_file("/proc/self/mountinfo", 8 << 20);
  ASSERT_TRUE(table.ok()) << table.error();
  auto m = top_mount_at(*table, point);
  ASSERT_TRUE(m.has_value()) << *table;
  EXPECT_EQ(m->fstype, "tmpfs");
  struct stat st {};
  ASSERT_EQ(::stat(point.c_str(), &st), 0);
  // The device from the table must equal the one stat gives for the folder; the check of a mount
  // against its folder rests on this.
  EXPECT_EQ(m->dev, st.st_dev);
  // A tmpfs at APPDIR is no AppImage's mount.
  AppImageLayout layout;
  // Only the mount table is the system's; the process table and the running program stay the
  // layout's.
  ProcFiles files = layout.proc();
  files.mountinfo = "/proc/self/mountinfo";
  auto r = check_runs_from(layout.appimage(), point, files);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), refused(layout.appimage(), point + " is not the mount point of an AppImage"));
}

// A copy of a real program whose header is marked as a type-2 AppImage (the kernel reads none of
// those bytes), so that it can run as a mount's server.
std::string runnable_appimage(const std::string& dest) {
  // Three bytes are overwritten and none inserted, so all offsets in the ELF file still hold and
  // the copy runs. The length is given for both strings, which keeps the replacement at exactly
  // three bytes.
  std::string program = test::read_text("/bin/sleep");
  program.replace(8, 3, std::string("AI\x02", 3));
  test::write_text(dest, program);
  ::chmod(dest.c_str(), 0755);
  return dest;
}

// A child of this process that holds /dev/fuse open and runs `program` (a runnable AppImage), as
// an AppImage runtime's server does; killed when the object goes. No child (pid -1) where
// /dev/fuse cannot be opened.
class FuseHolder {
 public:
  // The device is opened without O_CLOEXEC, so the child still holds it after exec. That open
  // descriptor and the program the child runs are what the process check looks for.
  explicit FuseHolder(const std::string& program) {
    Fd fuse(::open("/dev/fuse", O_RDWR));  // inherited by the child on purpose
    if (!fuse.valid()) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(program.c_str(), "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until exec has replaced this program in the child.
    (void)test::wait_until([&] {
      // Until exec, the child's exe link leads to this test program. Comparing inode and device
      // shows when it has changed; a check made earlier could take the child for a server running
      // another file.
      struct stat a {}, b {};
      return ::stat(("/proc/" + std::to_string(pid_) + "/exe").c_str(), &a) == 0 && ::stat(program.c_str(), &b) == 0 &&
             a.st_ino == b.st_ino && a.st_dev == b.st_dev;
    });
  }
  ~FuseHolder() { end(); }
  FuseHolder(const FuseHolder&) = delete;
  FuseHolder& operator=(const FuseHolder&) = delete;
  bool running() const { return pid_ > 0; }
  // May be called more than once: the pid is set to -1, so the destructor sends no signal to a
  // number the system may have given to another process. waitpid also reaps the child, so it is
  // gone from /proc when this returns.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(CheckRunsFrom, SeesTheServerAmongTheSystemsProcesses) {
  // The real process table; the rest of the layout stands in for the mount.
  AppImageLayout layout;
  const std::string served = runnable_appimage(layout.sub("Served.AppImage"));
  const std::string other = runnable_appimage(layout.sub("Other.AppImage"));
  FuseHolder server(served);
  if (!server.running()) GTEST_SKIP() << "/dev/fuse cannot be opened here";
  ProcFiles files = layout.proc();
  // Only the process table is real. The mount and the running program come from the layout, so the
  // two files differ in nothing but whether the child runs them.
  files.processes = "/proc";
  EXPECT_TRUE(check_runs_from(served, layout.appdir(), files).ok());
  auto r = check_runs_from(other, layout.appdir(), files);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), refused(other, "the AppImage mounted at " + layout.appdir() + " is another file"));
  server.end();
  // With the server gone nothing is seen, and the mount alone decides.
  EXPECT_TRUE(check_runs_from(other, layout.appdir(), files).ok());
}

// This test program, run again from inside a real FUSE mount with HOLLIN_APPIMAGE_PROBE naming a
// file, writes there what update_target and restart_image answer, and ends before any test runs.
// With HOLLIN_APPIMAGE_PROBE_SERVER it does so while a FuseHolder of that program runs.
[[maybe_unused]] const bool kProbe = [] {
  const char* out = std::getenv("HOLLIN_APPIMAGE_PROBE");
  // In an ordinary run the variable is unset, and the tests follow as usual.
  if (out == nullptr) return false;
  const char* program = std::getenv("HOLLIN_APPIMAGE_PROBE_SERVER");
  // Declared out here so that the child lives through both questions below.
  std::optional<FuseHolder> server;
  if (program != nullptr) server.emplace(program);
  auto target = update_target();
  test::write_text(out, (target.ok() ? "ok " + *target : "error " + target.error()) + "\n" + restart_image());
  // _exit runs no destructors, so the child has to be ended by hand or it would outlive the probe.
  server.reset();
  ::_exit(0);
}();

TEST(CheckRunsFrom, AProgramRunFromARealFuseMount) {
  test::TempDir dir;
  char real[PATH_MAX];
  // The temporary folder may be reached through a link. The mount table and the error texts use
  // the resolved path, so the mount point is built from that.
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  const std::string point = std::string(real) + "/mnt";
  ASSERT_TRUE(fs::create_dir_all(point).ok());
  const std::string served = runnable_appimage(dir.sub("Hollin.AppImage"));
  const std::string other = runnable_appimage(dir.sub("Other.AppImage"));
  // The mount offers this test program under the name hollin. Run from there, its own exe link
  // leads into the mount, as it does for a program started from an AppImage.
  test::FuseMount mount(point, {{"hollin", link_target("/proc/self/exe")}});
  if (!mount.ok()) GTEST_SKIP() << "no FUSE mount possible here: " << mount.error();
  struct Case {
    const char* name;
    std::string appdir;
    std::optional<std::string> server;  // what the probe's FUSE-holding child runs
    std::string expect;                 // what update_target answers
    std::string restart;                // what restart_image answers
  };
  const std::string another = "error " + refused(served, "the AppImage mounted at " + point + " is another file");
  // With no server seen the mount alone decides. Where update_target refuses, restart_image must
  // turn to the running program, so both answers change together.
  const Case cases[] = {
      {"no server seen", point, std::nullopt, "ok " + served, served},
      {"served by the AppImage", point, served, "ok " + served, served},
      {"served by another AppImage", point, other, another, "/proc/self/exe"},
      {"APPDIR not the mount", dir.path(), std::nullopt,
       "error " + refused(served, dir.path() + " is not the mount point of an AppImage"), "/proc/self/exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old answer is removed before each run, so a probe that writes nothing cannot pass with
    // the answer of the case before.
    const std::string out = dir.sub("probe.txt");
    ::unlink(out.c_str());
    std::vector<std::string> env_text;
    // The inherited APPIMAGE and APPDIR are left out, so that the values added below are the only
    // ones and not second entries of the same name.
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string_view v(*e); !v.starts_with("APPIMAGE=") && !v.starts_with("APPDIR=")) env_text.emplace_back(v);
    env_text.push_back("APPIMAGE=" + served);
    env_text.push_back("APPDIR=" + c.appdir);
    env_text.push_back("HOLLIN_APPIMAGE_PROBE=" + out);
    if (c.server) env_text.push_back("HOLLIN_APPIMAGE_PROBE_SERVER=" + *c.server);
    // These pointers lead into the strings of env_text, which must not change from here on. All of
    // it is made before the fork, so the child has nothing to do but call execve, or _exit with
    // 127 if that fails.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string program = point + "/hollin";
    char* argv[] = {const_cast<char*>("hollin"), nullptr};
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(test::read_text(out), c.expect + "\n" + c.restart);
  }
}

TEST(ReplaceProgramFile, RenamesACompleteExecutableOverTheOld) {
  test::TempDir dir;
  const std::string f = dir.sub("Hollin.AppImage");
  test::write_text(f, "old program");
  // The old mode lacks execute bits and is closed to others, so the 0755 expected below cannot
  // have been carried over from it.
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
  // rmdir succeeds only on an empty folder, which makes it the check for leftovers. The folder is
  // then made again for the second half.
  EXPECT_EQ(::rmdir(dir.path().c_str()), 0) << "a temporary file was left behind";
  fs::create_dir_all(dir.path()).ok();

  // A failed rename leaves the folder as it was.
  fs::create_dir_all(dir.sub("taken")).ok();
  // A file cannot be renamed over a folder, so this reaches the failure after the temporary file
  // has been written.
  auto r = replace_program_file(dir.sub("taken"), "new program");
  ASSERT_FALSE(r.ok());
  // rfind from position 0 asks whether the text begins so; the system's reason after it is left
  // open.
  EXPECT_EQ(r.error().rfind("failed to install the update over " + dir.sub("taken") + ": ", 0), 0u) << r.error();
  EXPECT_EQ(::rmdir(dir.sub("taken").c_str()), 0);
  EXPECT_EQ(::rmdir(dir.path().c_str()), 0) << "a temporary file was left behind";
  fs::create_dir_all(dir.path()).ok();
}

TEST(ReplaceProgramFile, ALinkSwappedInAfterTheCheckIsReplacedNotWrittenThrough) {
  AppImageLayout layout;
  ASSERT_TRUE(update_target().ok());
  test::write_text(layout.sub("notes.txt"), "my notes");
  ASSERT_EQ(::unlink(layout.appimage().c_str()), 0);
  // The path passed the check a moment ago and now leads to the notes. Opening it for writing
  // would overwrite them, while a rename replaces the link itself.
  ASSERT_EQ(::symlink(layout.sub("notes.txt").c_str(), layout.appimage().c_str()), 0);
  ASSERT_TRUE(replace_program_file(layout.appimage(), "new program").ok());
  EXPECT_EQ(test::read_text(layout.sub("notes.txt")), "my notes");
  struct stat st {};
  // lstat does not follow links, so a link left in place would show here.
  ASSERT_EQ(::lstat(layout.appimage().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(test::read_text(layout.appimage()), "new program");
}

TEST(ReplaceProgramFile, TheInstalledReleaseStandsForTheRunningAppImageUntilTheRestart) {
  // The mount's server still runs the file that was replaced; the release that this process put in
  // its place is what a restart runs and what gets its execute bits.
  AppImageLayout layout;
  // The new file is not the one the mount's server runs, which would otherwise rule it out. It is
  // accepted because this process installed it.
  ASSERT_TRUE(replace_program_file(layout.appimage(), test::fake_appimage("the new release")).ok());
  ASSERT_EQ(::chmod(layout.appimage().c_str(), 0644), 0);
  EXPECT_EQ(restart_image(), layout.appimage());
  ASSERT_TRUE(fix_appimage_permissions().ok());
  EXPECT_EQ(mode_of(layout.appimage()), 0755u);
  // Not a file put there by someone else afterwards.
  const std::string fresh = layout.sub("fresh");
  test::write_text(fresh, test::fake_appimage("copied over"));
  // The path is the same but the file is not the one installed above, so the exception no longer
  // holds and the restart goes back to the running program.
  ASSERT_EQ(::rename(fresh.c_str(), layout.appimage().c_str()), 0);
  EXPECT_EQ(restart_image(), layout.proc().exe);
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
  // The one file that meets every condition: the right target, a process that is gone, and a
  // number at the end.
  test::write_text(dir.sub("Hollin.AppImage.tmp-" + gone + "-0"), "partial");
  for (const auto& n : kept) test::write_text(dir.sub(n), "x");
  ASSERT_TRUE(replace_program_file(f, "new program").ok());
  EXPECT_EQ(test::read_text(f), "new program");
  EXPECT_FALSE(fs::exists(dir.sub("Hollin.AppImage.tmp-" + gone + "-0")));
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir.sub(n))) << n;
}

}  // namespace
}  // namespace hollin
