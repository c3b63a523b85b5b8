#include "commands/ships/download.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/fs.h"
#include "platform/http.h"
#include "platform/numbers.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/unicode.h"

namespace hollin::commands {
namespace {

// download-progress keeps its record's key order and a 32-bit percent, printed shortest.
using ProgressJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t,
                                          std::uint64_t, float>;

std::mutex source_mu;
DownloadSource& current_source() {
  static DownloadSource s = default_download_source();
  return s;
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "archive read error";
}

}  // namespace

DownloadSource download_source_at(std::string_view host) {
  DownloadSource s;
  s.url = std::string(host) + "/install/linux-x86_64/latest";
  return s;
}

DownloadSource default_download_source() { return download_source_at(HOLLIN_DOWNLOAD_HOST); }

DownloadSource download_source() {
  std::lock_guard<std::mutex> lock(source_mu);
  return current_source();
}

void set_download_source(DownloadSource source) {
  std::lock_guard<std::mutex> lock(source_mu);
  current_source() = std::move(source);
}

std::vector<std::string> remove_leftover_downloads(const std::string& dest_dir) {
  return fs::remove_leftover_temporaries(dest_dir, kDownloadTempStem);
}

bool is_runtime_entry_name(std::string_view n) {
  return n == "urbit" || n == "urbit.exe" || n.substr(0, 6) == "urbit-" || n.substr(0, 5) == "vere-";
}

Result<Fd> fetch_runtime_archive(const DownloadSource& src, const std::function<std::string(int)>& status_error,
                                 const std::function<void(uint64_t, uint64_t)>& on_chunk) {
  http::Request req;
  req.url = src.url;
  req.ca_file = src.ca_file;
  req.stall_timeout = src.stall_timeout;
  req.schemes = http::Schemes::HttpsOnly;

  auto file = fs::anonymous_temp_file();
  if (!file) return std::move(file).take_error();
  Fd fd = std::move(file.value());
  const std::string too_large = "The runtime download is larger than " + size_cap_text(src.max_download_bytes);
  uint64_t total = 0, downloaded = 0;
  auto st = http::stream(
      req,
      [&](const http::Head& head) -> Status {
        if (head.status < 200 || head.status > 299) return Err(status_error(head.status));
        total = head.content_length.value_or(0);
        if (total > src.max_download_bytes) return Err(too_large);
        return ok();
      },
      [&](std::string_view chunk) -> Status {
        downloaded += chunk.size();
        if (downloaded > src.max_download_bytes) return Err(too_large);
        HOLLIN_TRY(write_all(fd.get(), chunk));
        if (on_chunk) on_chunk(downloaded, total);
        return ok();
      });
  if (!st) return std::move(st).take_error();
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return Err(last_os_error());
  return fd;
}

Result<std::string> download_urbit(const AppHandle& app, const std::string& dest_dir) {
  DownloadSource src = download_source();
  auto archive = fetch_runtime_archive(
      src, [](int status) { return "HTTP " + http::status_text(status); },
      [&](uint64_t downloaded, uint64_t total) {
        float percent = 0.0f;
        if (total != 0) percent = static_cast<float>(downloaded) / static_cast<float>(total) * 100.0f;
        ProgressJson p;
        p["percent"] = percent;
        p["downloaded"] = downloaded;
        p["total"] = total;
        app->emit("download-progress", p);
      });
  if (!archive) return std::move(archive).take_error();
  return extract_urbit_file(archive->get(), dest_dir, src.max_runtime_bytes);
}

namespace {

// What the tar headers and padding of a runtime archive may add to the unpacked cap: a runtime of
// exactly the cap still fits, and a stream of headers alone cannot unpack without end.
constexpr uint64_t kArchiveHeaderAllowance = 1 << 20;

// Walks the opened archive to the runtime entry and unpacks it beside the old runtime.
Result<std::string> unpack_runtime(archive* a, const std::string& dest_dir, uint64_t max_bytes) {
  std::string target = path::join(dest_dir, "urbit");
  // Only gzip data is accepted, not a bare tar that the reader would also take.
  if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) return Err("invalid gzip header");

  // Everything the walk unpacks counts against the cap: the entries read past on the way (a small
  // archive can hold a huge one that only compresses well), their headers, and the runtime. Each
  // entry is measured by the size its header gives, before any of it is read.
  const uint64_t budget = max_bytes + kArchiveHeaderAllowance;
  const std::string unpacks_too_large = "The runtime archive unpacks to more than " + size_cap_text(max_bytes);
  auto entry_size = [](archive_entry* e) {
    return archive_entry_size_is_set(e) ? static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0)) : 0;
  };
  auto over_budget = [&](uint64_t size) {
    la_int64_t so_far = archive_filter_bytes(a, 0);
    uint64_t unpacked = so_far > 0 ? static_cast<uint64_t>(so_far) : 0;
    return unpacked > budget || size > budget - unpacked;
  };

  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return Err("urbit binary not found in archive");
    if (r < ARCHIVE_WARN) return Err(archive_text(a));
    const char* p = archive_entry_pathname(entry);
    if (!p) return Err("archive entry without a readable path");
    auto name = path::file_name(p);
    if (!name || !unicode::is_valid_utf8(*name) || !is_runtime_entry_name(*name)) {
      if (over_budget(entry_size(entry))) return Err(unpacks_too_large);
      continue;
    }
    break;
  }
  // A link or a device under the runtime's name would be written as something else than a program.
  if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr)
    return Err(std::string("the runtime entry in the archive is not a regular file: ") + archive_entry_pathname(entry));
  const std::string too_large = "The runtime in the archive is larger than " + size_cap_text(max_bytes);
  if (!archive_entry_size_is_set(entry)) return Err("The runtime entry in the archive has no size");
  const uint64_t size = entry_size(entry);
  if (size > max_bytes) return Err(too_large);
  if (over_budget(size)) return Err(unpacks_too_large);

  // Written beside the old runtime and renamed over it, so a running old runtime keeps its file.
  // A download killed while it unpacked left its temporary here.
  (void)remove_leftover_downloads(dest_dir);
  auto made = fs::create_temporary(path::join(dest_dir, kDownloadTempStem), 0600);
  if (!made) return std::move(made).take_error();
  Fd fd = std::move(made.value().fd);
  const std::string tmp = std::move(made.value().path);
  auto fail = [&](std::string text) -> Result<std::string> {
    fd.reset();
    ::unlink(tmp.c_str());
    return Err(std::move(text));
  };
  uint64_t written = 0;
  char buf[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) return fail(archive_text(a));
    if (n == 0) break;
    written += static_cast<uint64_t>(n);
    if (written > max_bytes) return fail(too_large);
    if (auto w = write_all(fd.get(), std::string_view(buf, static_cast<size_t>(n))); !w) return fail(w.error());
  }
  // Holes at the end of a sparse entry, or data the reader never delivered, would leave a runtime
  // that is shorter than the archive says.
  if (written != size)
    return fail("The runtime in the archive is incomplete: " + std::to_string(written) + " of " + std::to_string(size) +
                " bytes");
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
  if (::fchmod(fd.get(), 0755) != 0) return fail(last_os_error());
  if (::fsync(fd.get()) != 0) return fail(last_os_error());
  fd.reset();
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    std::string e = last_os_error();
    ::unlink(tmp.c_str());
    return Err(e);
  }
  return unicode::lossy(target);
}

std::unique_ptr<archive, ArchiveDeleter> gzip_tar_reader() {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (a) {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  return a;
}

}  // namespace

Result<std::string> extract_urbit_file(int archive_fd, const std::string& dest_dir, uint64_t max_bytes) {
  auto a = gzip_tar_reader();
  if (!a) return Err("could not create an archive reader");
  if (archive_read_open_fd(a.get(), archive_fd, 65536) != ARCHIVE_OK) return Err(archive_text(a.get()));
  return unpack_runtime(a.get(), dest_dir, max_bytes);
}

Result<std::string> extract_urbit(std::string_view data, const std::string& dest_dir, uint64_t max_bytes) {
  auto a = gzip_tar_reader();
  if (!a) return Err("could not create an archive reader");
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) return Err(archive_text(a.get()));
  return unpack_runtime(a.get(), dest_dir, max_bytes);
}

}  // namespace hollin::commands
