#include "commands/ships/ship_logs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/json_text.h"
#include "platform/log.h"
#include "platform/opener.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/siphash.h"
#include "platform/unicode.h"

namespace hollin::commands {
namespace {

constexpr int64_t kKeepSeconds = 14 * 24 * 60 * 60;  // 1,209,600
constexpr size_t kMaxLogName = 48;
constexpr const char* kLogFolder = "ship-logs";

std::string log_name(std::string_view pier_path) {
  size_t cut = pier_path.find_last_of("/\\");
  std::string last = unicode::lossy(cut == std::string_view::npos ? pier_path : pier_path.substr(cut + 1));
  std::string name;
  for (size_t i = 0; i < last.size() && name.size() < kMaxLogName;) {
    char32_t c = unicode::next_scalar(last, i);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    name.push_back(keep ? static_cast<char>(c) : '_');
  }
  return name.empty() ? "ship" : name;
}

bool is_permission_error(int e) { return e == EACCES || e == EPERM; }

}  // namespace

std::string ship_logs_folder(const std::string& app_data_dir) { return path::join(app_data_dir, kLogFolder); }

std::string ship_log_file_name(std::string_view pier_path) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash_text(pier_path)));
  return log_name(pier_path) + "-" + hex + ".log.txt";
}

namespace {

// Appends the line as the file holds it (see ship_log_file_line), straight onto what waits.
void append_file_line(std::string& out, std::string_view line, int64_t unix_seconds) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return;
  // A busy reader writes many lines a second: the stamp is made once for each.
  thread_local int64_t stamped = -1;
  thread_local char stamp[24];
  thread_local size_t stamp_size = 0;
  if (unix_seconds < 0) unix_seconds = 0;
  if (unix_seconds != stamped) {
    int n = std::snprintf(stamp, sizeof stamp, "[%lld] ", static_cast<long long>(unix_seconds));
    stamp_size = static_cast<size_t>(n);
    stamped = unix_seconds;
  }
  out.append(stamp, stamp_size);
  out.append(line);
  out.push_back('\n');
}

}  // namespace

std::string ship_log_file_line(std::string_view line, int64_t unix_seconds) {
  std::string text;
  append_file_line(text, line, unix_seconds);
  return text;
}

// The shared entry of one log file: `name` in the log folder of the data folder `data`. None of
// these change.
struct LogFile {
  LogFile(std::string data_in, std::string name_in, std::string pier_in)
      : data(std::move(data_in)),
        name(std::move(name_in)),
        folder(ship_logs_folder(data)),
        path(path::join(folder, name)),
        pier(std::move(pier_in)) {}
  const std::string data;
  const std::string name;
  const std::string folder;
  const std::string path;
  const std::string pier;  // the pier of the first writer, for the failure's line
  std::mutex mu;
  std::string waiting;  // under mu: lines not yet written, in the order of their events
  int users = 0;        // under the table's lock: everyone who has the entry in hand
};

namespace {

constexpr size_t kMostWaiting = 64 * 1024;

// Set once the program ends: from then on no line waits for its file.
std::atomic<bool> g_ending{false};

// Every log file someone is writing, by its path. An entry lives while it has users, so that all
// writers of a file share one entry (and one order) at any time.
class LogFiles {
 public:
  std::shared_ptr<LogFile> take(const std::string& data, const std::string& name, std::string_view pier) {
    std::string path = path::join(ship_logs_folder(data), name);
    std::lock_guard lock(mu_);
    auto& f = files_[path];
    if (!f) f = std::make_shared<LogFile>(data, name, std::string(pier));
    ++f->users;
    return f;
  }
  void give_back(const std::shared_ptr<LogFile>& f) {
    std::lock_guard lock(mu_);
    if (--f->users == 0) files_.erase(f->path);
  }
  // Runs fn() with the table locked, and the entry of `path` too when there is one, so that no
  // writer opens or writes the file meanwhile.
  template <class F>
  auto with_file(const std::string& path, F&& fn) {
    std::lock_guard lock(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return fn();
    std::lock_guard file_lock(it->second->mu);
    return fn();
  }
  // Runs fn(file) for every entry, each under its own lock.
  template <class F>
  void each(F&& fn) {
    std::lock_guard lock(mu_);
    for (auto& [path, f] : files_) {
      std::lock_guard file_lock(f->mu);
      fn(*f);
    }
  }

 private:
  std::mutex mu_;  // taken before an entry's, never after
  std::map<std::string, std::shared_ptr<LogFile>> files_;
};

LogFiles& log_files() {
  static auto* t = new LogFiles;  // used by detached threads up to exit
  return *t;
}

// The entry in hand for the length of a scope.
class Using {
 public:
  explicit Using(std::shared_ptr<LogFile> f) : f_(std::move(f)) {}
  ~Using() { log_files().give_back(f_); }
  Using(const Using&) = delete;
  Using& operator=(const Using&) = delete;
  LogFile& operator*() const { return *f_; }
  LogFile* operator->() const { return f_.get(); }

 private:
  std::shared_ptr<LogFile> f_;
};

std::shared_ptr<LogFile> take_log_file(const ShipState& state, std::string_view pier_path) {
  return log_files().take(state.app_data_dir(), ship_log_file_name(pier_path), pier_path);
}

// The log folder opened from the open data folder without following a link, so that a link put in
// its place never leads a line or a deletion elsewhere.
Fd open_log_folder(int data_fd) {
  return Fd(::openat(data_fd, kLogFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Why open_log_folder failed with `e`: a link there is "the log folder {folder} is not a folder".
std::string log_folder_error(int data_fd, const std::string& folder, int e) {
  struct stat st {};
  if ((e == ELOOP || e == ENOTDIR) && ::fstatat(data_fd, kLogFolder, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return "the log folder " + folder + " is not a folder";
  return os_error_text(e);
}

// Under f.mu: appends the waiting lines in one write, opening the file (and creating its folder)
// for it and closing it again, so that a file moved or deleted meanwhile is never written. The
// lines of a failed write are dropped.
//
// The way from the data folder is followed by no link: the log folder and the file are each
// opened below the one before it, and only a regular file of one name is written, so that a link
// or a second hard link never carries a ship's lines to a file elsewhere. The open does not wait,
// so that a FIFO there cannot hold the ship's output thread.
Status write_waiting(LogFile& f) {
  if (f.waiting.empty()) return ok();
  std::string text = std::move(f.waiting);
  f.waiting.clear();
  // The folders are made only when missing: a running ship writes many times a second.
  Fd data = fs::open_folder(f.data);
  if (!data.valid() && errno == ENOENT) {
    HOLLIN_TRY(fs::create_dir_all(f.data));
    data = fs::open_folder(f.data);
  }
  if (!data.valid()) return Err(last_os_error());
  Fd folder = open_log_folder(data.get());
  if (!folder.valid() && errno == ENOENT) {
    if (::mkdirat(data.get(), kLogFolder, 0700) != 0 && errno != EEXIST) return Err(last_os_error());
    folder = open_log_folder(data.get());
  }
  if (!folder.valid()) return Err(log_folder_error(data.get(), f.folder, errno));
  const int dir = folder.get();
  const std::string not_regular = "the log file " + f.path + " is not a regular file";
  Fd fd(::openat(dir, f.name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                 0600));
  if (!fd.valid()) {
    // A link (ELOOP) or a FIFO without a reader (ENXIO) in the file's place: say what is there.
    const int e = errno;
    struct stat st {};
    if ((e == ELOOP || e == ENXIO) && ::fstatat(dir, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(st.st_mode))
      return Err(not_regular);
    return Err(os_error_text(e));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err(last_os_error());
  if (!S_ISREG(st.st_mode)) return Err(not_regular);
  if (st.st_nlink > 1) return Err("the log file " + f.path + " has more than one hard link");
  return write_all(fd.get(), text);
}

void report(const Status& written, const std::string& pier_path) {
  static std::atomic<bool> reported{false};
  if (!written.ok() && !reported.exchange(true))
    eprintln("[hollin] Failed to write the ship log of " + pier_path + ": " + written.error());
}

// ",\"pier_path\":...}": the ship-log payload after its line; keys in ascending order.
std::string payload_tail(const std::string& pier_path) {
  std::string tail = ",\"pier_path\":";
  append_json_string(tail, pier_path);
  tail += '}';
  return tail;
}

// The payload into `text`, in place of what it held: a reader makes every line's in one buffer.
void put_payload(std::string& text, std::string_view line, const std::string& tail) {
  text.clear();
  text += "{\"line\":";
  append_json_string(text, line);
  text += tail;
}

bool is_line_break(char c) { return c == '\n' || c == '\r'; }

// The line with each of its line breaks, and the blanks around it, made one space; none before
// punctuation that went on after the break, and none at either end.
std::string one_line(std::string_view line) {
  if (line.find_first_of("\r\n") == std::string_view::npos) return std::string(line);
  std::string out;
  out.reserve(line.size());
  bool broken = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (is_line_break(c)) {
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      broken = !out.empty();
      while (i + 1 < line.size() && (is_line_break(line[i + 1]) || line[i + 1] == ' ' || line[i + 1] == '\t')) ++i;
      continue;
    }
    if (broken && std::string_view(";,.:)").find(c) == std::string_view::npos) out.push_back(' ');
    broken = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

Status append_ship_log_line(const ShipState& state, const std::string& pier_path, std::string_view line) {
  std::string text = ship_log_file_line(line, unix_now());
  if (text.empty()) return ok();
  Using f(take_log_file(state, pier_path));
  std::lock_guard lock(f->mu);
  f->waiting += text;
  return write_waiting(*f);
}

void emit_ship_log(App& app, const std::string& pier_path, std::string_view text) {
  // A message of the program's own may carry an error text of several lines (a script's output).
  const std::string line = one_line(text);
  Using f(take_log_file(app.state(), pier_path));
  std::lock_guard lock(f->mu);
  append_file_line(f->waiting, line, unix_now());
  std::string payload;
  put_payload(payload, line, payload_tail(pier_path));
  app.emit_feed_text("ship-log", pier_path, payload);
  report(write_waiting(*f), pier_path);
}

void emit_ship_log(const AppHandle& app, const std::string& pier_path, std::string_view line) {
  if (app) emit_ship_log(*app, pier_path, line);
}

ShipLog::ShipLog(AppHandle app, std::string pier_path)
    : app_(std::move(app)), pier_(std::move(pier_path)), payload_tail_(payload_tail(pier_)) {
  if (app_) file_ = take_log_file(app_->state(), pier_);
}

ShipLog::~ShipLog() {
  if (!file_) return;
  {
    std::lock_guard lock(file_->mu);
    report(write_waiting(*file_), pier_);
  }
  log_files().give_back(file_);
}

void ShipLog::emit(std::string_view line) {
  if (!file_) return;
  std::lock_guard lock(file_->mu);
  append_file_line(file_->waiting, line, unix_now());
  put_payload(payload_, line, payload_tail_);
  app_->emit_feed_text("ship-log", pier_, payload_);
  if (!waiting_since_) waiting_since_ = std::chrono::steady_clock::now();
  if (file_->waiting.size() > kMostWaiting || g_ending.load(std::memory_order_relaxed)) {
    report(write_waiting(*file_), pier_);
    waiting_since_.reset();
  }
}

void ShipLog::flush() {
  if (!file_) return;
  std::lock_guard lock(file_->mu);
  report(write_waiting(*file_), pier_);
  waiting_since_.reset();
}

std::optional<std::string> ShipLog::next_line(LineReader& reader) {
  if (waiting_since_ && !reader.line_ready() && std::chrono::steady_clock::now() - *waiting_since_ >= kLogFileWait)
    flush();
  return reader.next(flush_);
}

void write_waiting_ship_logs() {
  g_ending = true;
  log_files().each([](LogFile& f) { report(write_waiting(f), f.pier); });
}

Status open_ship_logs_folder(const ShipState& state) {
  std::string folder = ship_logs_folder(state.app_data_dir());
  HOLLIN_TRY(fs::create_dir_all(folder, 0700));
  return open_with_opener(folder);
}

Status prune_ship_log_files(const std::string& app_data_dir) {
  std::string folder = ship_logs_folder(app_data_dir);
  if (!fs::exists(folder)) return ok();
  int64_t now = unix_now();
  // Opened as the writes open it: a link in the folder's place is no log folder to delete from.
  Fd data = fs::open_folder(app_data_dir);
  if (!data.valid()) return Err(last_os_error());
  Fd logs = open_log_folder(data.get());
  if (!logs.valid()) return Err(log_folder_error(data.get(), folder, errno));
  auto listing = fs::list_open_folder(logs.get());
  if (!listing.ok()) return std::move(listing).take_error();
  DIR* dir = listing->get();
  Status result = ok();
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0 && !is_permission_error(errno)) result = Err(last_os_error());
      break;
    }
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat target{};
    if (::fstatat(logs.get(), n.c_str(), &target, 0) != 0 || !S_ISREG(target.st_mode)) continue;
    std::string file = path::join(folder, n);
    // Under the file's entry, so that no line of a ship is written into the file as it goes.
    int failed = log_files().with_file(file, [&] {
      struct stat own{};
      if (::fstatat(logs.get(), n.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0)
        return is_permission_error(errno) ? 0 : errno;
      int64_t age = now - static_cast<int64_t>(own.st_mtim.tv_sec);
      if (age > kKeepSeconds) (void)::unlinkat(logs.get(), n.c_str(), 0);
      return 0;
    });
    if (failed != 0) {
      result = Err(os_error_text(failed));
      break;
    }
  }
  return result;
}

}  // namespace hollin::commands
