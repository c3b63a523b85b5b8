/*
 * Gives tests a recorder for application events, throwaway folders and mounts, a lowered
 * descriptor limit, captured stderr lines, and ways to plant, start and stop the fake runtime.
 * Emitted events are appended to one list under a mutex, and waiting tests are woken to look at it
 * again. The scoped helpers change process-wide state (TMPDIR, the descriptor limit, the stderr
 * sink) in their constructor and put it back in their destructor, so other threads notice them
 * too. enter_private_mount_namespace has to succeed before a TestMount mounts anything, since both
 * go by one status string.
 */
#include "support/test_support.h"

#include <dirent.h>
#include <elf.h>
#include <link.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "commands/channels/channel_threads.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/procs.h"

// The ELF header of this test program, as the linker maps it.
extern "C" const ElfW(Ehdr) __ehdr_start;

namespace hollin::test {

void RecordingApp::emit_text(std::string_view event, std::string payload_json) {
  emit_feed_text(event, {}, payload_json);
}

void RecordingApp::emit_feed_text(std::string_view event, std::string_view feed, std::string_view payload_json) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back({std::string(event), std::string(payload_json), std::string(feed)});
  // Wakes all waiters, not one: each may be waiting with a different predicate.
  cv_.notify_all();
}

std::vector<RecordedEvent> RecordingApp::events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

std::vector<RecordedEvent> RecordingApp::events_named(const std::string& name) const {
  std::vector<RecordedEvent> out;
  // Loops over the copy that events() returns, so the mutex is free again while names are
  // compared.
  for (auto& e : events())
    if (e.name == name) out.push_back(e);
  return out;
}

std::vector<std::string> RecordingApp::log_lines() const {
  std::vector<std::string> out;
  for (auto& e : events_named("ship-log")) out.push_back(e.json().at("line").get<std::string>());
  return out;
}

bool RecordingApp::wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // pred runs with mu_ held and must use the list it is given: calling events() or log_lines()
  // from it would lock the same mutex twice. Events recorded before the call count as well.
  return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
}

bool RecordingApp::wait_for_event(const std::string& name, std::chrono::milliseconds timeout) const {
  return wait_for(
      [&](const std::vector<RecordedEvent>& evs) {
        for (auto& e : evs)
          if (e.name == name) return true;
        return false;
      },
      timeout);
}

void RecordingApp::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  events_.clear();
}

TempDir::TempDir() {
  auto d = fs::make_private_temp_dir("hollin-test-");
  if (!d) throw std::runtime_error(d.error());
  path_ = d.value();
}
TempDir::~TempDir() { (void)fs::remove_all(path_); }
std::string TempDir::sub(const std::string& rel) const { return path::join(path_, rel); }

pid_t gone_pid() {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and stdio buffers inherited from the test program, which would
  // otherwise run or be flushed twice.
  if (pid == 0) ::_exit(0);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return pid;
}

void as_plain_user(const std::function<void()>& fn) {
  std::thread([&] {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &head, data), 0);
    // Capabilities 1 and 2 both lie in the first 32-bit word, so data[0] is enough: the masks are
    // 0x2 and 0x4. The raw capset call changes the calling thread alone, and the thread ends after
    // fn.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[0].effective &= ~(1u << cap);
    ASSERT_EQ(::syscall(SYS_capset, &head, data), 0);
    fn();
  }).join();
}

std::optional<pid_t> pier_holder(const std::string& pier) {
  // A holder that is not a positive pid is passed over, and the lock file's pid is tried next.
  if (auto holder = procs::vere_lock_holder(pier); holder && *holder > 0) return holder;
  if (auto pid = procs::read_lock_pid(pier)) return static_cast<pid_t>(*pid);
  return std::nullopt;
}

FewDescriptors::FewDescriptors(int spare) {
  // dup returns the lowest free number, which shows where the next open would land; the probe is
  // closed again at once.
  int lowest_free = ::dup(0);
  EXPECT_GE(lowest_free, 0);
  if (lowest_free < 0) return;
  ::close(lowest_free);
  rlimit lim{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  old_soft_ = lim.rlim_cur;
  // The limit is one above the highest number allowed. With 7 as the lowest free and spare 2 it
  // becomes 9, so 7 and 8 can still be opened.
  lim.rlim_cur = static_cast<rlim_t>(lowest_free + spare);
  lowered_ = ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
  EXPECT_TRUE(lowered_);
}

FewDescriptors::~FewDescriptors() {
  if (!lowered_) return;
  // Read afresh so that the hard limit is passed back as it stands and only the soft one changes.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = static_cast<rlim_t>(old_soft_);
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
}

OwnElf own_elf() {
  return {__ehdr_start.e_ident[EI_CLASS], __ehdr_start.e_ident[EI_DATA], __ehdr_start.e_machine};
}

std::string fake_appimage_for(unsigned char elf_class, unsigned char order, uint16_t machine, const std::string& rest) {
  const bool wide = elf_class == ELFCLASS64;
  std::string head(wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr), '\0');
  // The length 11 is needed because the text holds zero bytes. The literal is split before "ELF"
  // and "AI" because E and A are hex digits and would be read as part of the escape.
  head.replace(0, 11, std::string("\x7f" "ELF\x00\x00\x01\x00" "AI\x02", 11));
  head[EI_CLASS] = static_cast<char>(elf_class);
  head[EI_DATA] = static_cast<char>(order);
  // Writes v in the target's byte order: 0x003E becomes 3E 00 for little-endian and 00 3E for
  // big-endian.
  auto put16 = [&](size_t at, uint16_t v) {
    head[at + (order == ELFDATA2LSB ? 0 : 1)] = static_cast<char>(v & 0xff);
    head[at + (order == ELFDATA2LSB ? 1 : 0)] = static_cast<char>(v >> 8);
  };
  // e_type, e_machine and e_version have the same offsets in both ELF classes; the layouts part
  // only at the address-sized fields after them, hence the choice for e_ehsize.
  put16(offsetof(Elf64_Ehdr, e_type), ET_EXEC);
  put16(offsetof(Elf64_Ehdr, e_machine), machine);
  // e_version has four bytes, so in big-endian order its low half starts two bytes further on: 00
  // 00 00 01.
  put16(offsetof(Elf64_Ehdr, e_version) + (order == ELFDATA2LSB ? 0 : 2), EV_CURRENT);
  put16(wide ? offsetof(Elf64_Ehdr, e_ehsize) : offsetof(Elf32_Ehdr, e_ehsize), static_cast<uint16_t>(head.size()));
  return head + rest;
}

std::string fake_appimage(const std::string& rest) {
  const OwnElf own = own_elf();
  return fake_appimage_for(own.elf_class, own.order, own.machine, rest);
}

namespace {
// Empty means mounting is allowed. It starts non-empty, so a TestMount made without the namespace
// step refuses and reports this text.
std::string g_private_mounts = "the test program did not enter a mount namespace of its own";
}  // namespace

std::string enter_private_mount_namespace() {
  // Done while the program has one thread, so that every later thread shares the namespace.
  g_private_mounts = [] {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    // A new namespace copies the propagation of the old mounts; without this step, mounts under a
    // shared one would spread back outside.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making the mounts private: ") + std::strerror(errno);
    return std::string();
  }();
  return g_private_mounts;
}

TestMount::TestMount(Kind kind, const std::string& target, const std::string& source) : target_(target) {
  if (!g_private_mounts.empty()) {
    error_ = g_private_mounts;
    return;
  }
  int r = kind == Kind::Tmpfs ? ::mount("hollin-test", target.c_str(), "tmpfs", 0, "size=1m")
                              : ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
  if (r != 0) error_ = std::string("mount: ") + std::strerror(errno);
}

TestMount::~TestMount() {
  // Unmounts only what this object mounted. MNT_DETACH takes the mount out of the tree even while
  // files on it are open.
  if (ok()) ::umount2(target_.c_str(), MNT_DETACH);
}

ScopedTmpDir::ScopedTmpDir() {
  // Copied before setenv replaces the value. An unset TMPDIR leaves old_ without a value, so the
  // destructor can tell it from an empty one.
  if (const char* old = std::getenv("TMPDIR")) old_ = old;
  ::setenv("TMPDIR", dir_.path().c_str(), 1);
}
ScopedTmpDir::~ScopedTmpDir() {
  if (old_)
    ::setenv("TMPDIR", old_->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}
std::vector<std::string> ScopedTmpDir::left() const {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir_.path().c_str());
  while (dirent* e = d ? ::readdir(d) : nullptr)
    if (std::string n = e->d_name; n != "." && n != "..") out.push_back(n);
  if (d) ::closedir(d);
  return out;
}

StderrCapture::StderrCapture() : store_(std::make_shared<std::pair<std::mutex, std::vector<std::string>>>()) {
  // The sink holds its own share of the store and does not refer to this object.
  auto store = store_;
  set_stderr_sink([store](std::string_view line) {
    std::lock_guard<std::mutex> lock(store->first);
    store->second.emplace_back(line);
  });
}
StderrCapture::~StderrCapture() { set_stderr_sink(nullptr); }
std::vector<std::string> StderrCapture::lines() const {
  std::lock_guard<std::mutex> lock(store_->first);
  return store_->second;
}

void record_channel_threads_only() {
  commands::channel_threads_recorder().start_threads = false;
  commands::channel_threads_recorder().record_calls = true;
}

size_t end_all_runs(ShipState& state) {
  size_t runs = 0;
  {
    // This lock is released at the end of the block, before the stdin_senders lock is taken, so
    // the two are never held together here.
    auto running = state.running.lock();
    for (auto& p : *running) {
      (void)p.child.kill();
      (void)p.child.wait();
      ++runs;
    }
    running->clear();
  }
  state.stdin_senders.lock()->clear();
  return runs;
}

bool wait_for_count(const RecordingApp& app, const std::string& name, size_t n, std::chrono::milliseconds timeout) {
  return app.wait_for(
      [&](const std::vector<RecordedEvent>& evs) {
        size_t k = 0;
        for (auto& e : evs) k += e.name == name;
        return k >= n;
      },
      timeout);
}

std::string fake_urbit_binary() { return FAKE_URBIT_PATH; }

void install_fake_urbit(const std::string& dest, const std::string& script) {
  if (auto par = path::parent(dest); par && !par->empty()) (void)fs::create_dir_all(*par);
  ::unlink(dest.c_str());
  // symlink fails when the name exists, hence the unlink before it.
  if (::symlink(fake_urbit_binary().c_str(), dest.c_str()) != 0) throw std::runtime_error("symlink " + dest);
  if (!script.empty()) write_text(dest + ".script", script);
}

void copy_fake_urbit(const std::string& dest, const std::string& script) {
  auto bytes = fs::read_file(fake_urbit_binary());
  if (!bytes || !fs::write_file_atomic(dest, bytes.value(), 0755)) throw std::runtime_error("copy to " + dest);
  if (!script.empty()) write_text(dest + ".script", script);
}

void start_by_hand(const std::vector<std::string>& argv, const std::string& cwd) {
  // The last "sh" becomes $0 and argv becomes $1 onward; the quoted "$@" keeps each argument
  // whole, even with spaces. The final & lets the shell exit without waiting.
  std::vector<std::string> sh{"/bin/sh", "-c", "\"$@\" </dev/null >/dev/null 2>&1 &", "sh"};
  sh.insert(sh.end(), argv.begin(), argv.end());
  SpawnOptions opts;
  opts.in = opts.out = opts.err = Stdio::Null;
  if (!cwd.empty()) opts.cwd = cwd;
  auto shell = spawn(sh, opts);
  // Reports only a shell that could not be started, not a failure of the program it launches.
  if (!shell) throw std::runtime_error("start " + argv[0] + ": " + shell.error());
  (void)shell->wait();
}

void end_started_by_hand(pid_t pid, const std::string& argv0) {
  // The pid may meanwhile belong to another process, so the command line is compared first; an
  // empty one means no signal.
  auto argv = procs::cmdline_of(pid);
  if (!argv.empty() && argv[0] == argv0) ::kill(pid, SIGKILL);
}

void write_text(const std::string& path, const std::string& text) {
  if (auto par = path::parent(path); par && !par->empty()) (void)fs::create_dir_all(*par);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened gives an empty string.
  ss << f.rdbuf();
  return ss.str();
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check, for a condition met during the final sleep; it also means a zero timeout still
  // tests pred once.
  return pred();
}

}  // namespace hollin::test
